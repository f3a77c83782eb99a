/*
 * Puts a single question to the Claude program and turns the outcome into an answer or a problem.
 * The sign-in check and the program path need the application lock; the run itself, which can last
 * up to the limit, starts after it is released. The class adds no state of its own and passes its
 * calls on to the free functions.
 */
#include "server/agents/claude_questions.h"

#include <utility>

#include "base/text.h"
#include "server/agents/texts.h"
#include "server/core/app.h"
#include "server/core/runtime.h"

namespace brevant {

std::vector<std::string> claudeSettings() {
  return {"--setting-sources", "user", "--settings", "{\"disableAllHooks\":true}"};
}

std::vector<std::string> oneShotClaudeArgs(std::string_view model, std::string_view systemPrompt) {
  std::vector<std::string> args = claudeSettings();
  args.insert(args.end(),
              {"--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}", "--tools", "",
               "--model", std::string(model), "--no-session-persistence", "--system-prompt",
               std::string(systemPrompt), "--print", "--output-format", "text"});
  return args;
}

Result<std::string> askClaude(App& app, const std::string& folder, const std::string& model,
                              const std::string& systemPrompt, const std::string& prompt,
                              Duration limit, std::stop_token cancel) {
  OneShotRun run;
  {
    Locked lock = app.lock();
    // A Claude driver without the sign-in ability gives "not available" before anything is
    // started.
    auto* signIn = app.drivers().ability<AgentSignIn>(Provider::Claude);
    if (!signIn) return std::unexpected(notAvailable());
    if (auto signedIn = signIn->checkSignIn(lock, folder); !signedIn) {
      return std::unexpected(signedIn.error());
    }
    run.program = app.programPaths().claude;
  }
  run.args = oneShotClaudeArgs(model, systemPrompt);
  run.folder = folder;
  // The run gets a prepared environment without the vendor's API key and base address, so it uses
  // the account whose sign-in was just checked.
  run.env = subscriptionEnv();
  run.input = prompt;
  run.limit = limit;
  run.cancel = std::move(cancel);
  auto ran = runOneShot(run);
  if (!ran) return fail(std::string(kClaudeNoAnswer));
  // Tested before `ok()`, so a run stopped at its limit is reported as late even if it also failed
  // or printed nothing.
  if (ran->timedOut) return fail(std::string(kClaudeLate));
  if (!ran->ok() || blank(ran->out)) return fail(std::string(kClaudeNoAnswer));
  return std::move(ran->out);
}

std::vector<std::string> ClaudeQuestionRuns::args(std::string_view model,
                                                  std::string_view systemPrompt) const {
  return oneShotClaudeArgs(model, systemPrompt);
}

Result<std::string> ClaudeQuestionRuns::ask(const std::string& folder, const std::string& model,
                                            const std::string& systemPrompt,
                                            const std::string& prompt, Duration limit,
                                            std::stop_token cancel) {
  return askClaude(app_, folder, model, systemPrompt, prompt, limit, std::move(cancel));
}

}  // namespace brevant
