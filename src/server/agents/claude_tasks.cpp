#include <map>
#include <string>
#include <vector>

#include "server/agents/claude.h"
#include "server/core/tasks.h"

namespace brevant {

Value claudeTaskOutputs(App& app, Locked& lock, const Value& conversation,
                        const std::vector<std::string>& itemIds) {
  const std::string folder = claudeOutputFolder();
  std::map<std::string, std::string> files = claudeOutputFiles(conversation, itemIds, folder);
  return app.unlocked(lock, [&] { return claudeBackgroundOutputs(files, folder); });
}

}  // namespace brevant
