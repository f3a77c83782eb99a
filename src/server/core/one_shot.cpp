#include "server/core/one_shot.h"

#include "server/core/app.h"
#include "server/core/runtime.h"

namespace brevant {

Result<OneShotResult> runOneShot(const OneShotRun& /*run*/) {
  return std::unexpected(notAvailable());
}

std::vector<std::string> oneShotClaudeArgs(std::string_view /*model*/,
                                           std::string_view /*systemPrompt*/) {
  return claudeSettings();
}

Result<std::string> askClaude(App& /*app*/, const std::string& /*folder*/,
                              const std::string& /*model*/, const std::string& /*systemPrompt*/,
                              const std::string& /*prompt*/, Duration /*limit*/,
                              std::stop_token /*cancel*/) {
  return std::unexpected(notAvailable());
}

}  // namespace brevant
