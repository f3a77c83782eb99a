#include "server/core/one_shot.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "server/core/app.h"
#include "server/core/runtime.h"
#include "server/core/texts.h"

namespace brevant {

Result<OneShotResult> runOneShot(const OneShotRun& run) {
  Context ctx{run.cancel};
  if (run.limit > Duration::zero()) ctx = Context::withTimeout(run.limit, run.cancel);
  Command cmd = command(std::move(ctx), run.program, run.args, run.folder, run.env);
  RunOptions opts = runOptions(cmd);
  opts.input = run.input;
  opts.outputCap = run.outputCap;
  auto ran = brevant::run(opts);
  if (!ran) return std::unexpected(ran.error());
  OneShotResult result;
  result.status = ran->status;
  result.out = std::move(ran->out);
  result.overCap = ran->outTruncated;
  result.timedOut = ran->timedOut;
  result.cancelled = ran->stopped;
  return result;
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
    auto* signIn = app.drivers.ability<AgentSignIn>(Provider::Claude);
    if (!signIn) return std::unexpected(notAvailable());
    if (auto signedIn = signIn->checkSignIn(lock, folder); !signedIn) {
      return std::unexpected(signedIn.error());
    }
    run.program = app.programPaths.claude;
  }
  run.args = oneShotClaudeArgs(model, systemPrompt);
  run.folder = folder;
  run.env = subscriptionEnv();
  run.input = prompt;
  run.limit = limit;
  run.cancel = std::move(cancel);
  auto ran = runOneShot(run);
  if (!ran) return fail(std::string(kClaudeNoAnswer));
  if (ran->timedOut) return fail(std::string(kClaudeLate));
  if (!ran->ok() || blank(ran->out)) return fail(std::string(kClaudeNoAnswer));
  return std::move(ran->out);
}

}  // namespace brevant
