// The Claude control session: a throw-away Claude process in its stream-json mode, with no
// tools servers and no stored session, asked the initialize control request and then the
// caller's follow-up requests one at a time; the answer of the last request is the result,
// and the process is ended on every path. Two readers are built on it: the model catalog
// (`claudeCatalog`, which also yields the slash commands of a folder) and the subscription
// usage (`readClaudeUsage`).
//
// Every entry point is called with the application lock held; the lock is released during
// the sign-in check and while the session waits for answers, so callers re-check their
// state afterwards. Sessions are independent of each other and of the conversations' runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/agents/texts.h"
#include "server/core/lock.h"
#include "server/core/runtime.h"

namespace brevant {

class App;

// How long one session may take, from the first request written to the last answer read.
inline constexpr Duration kClaudeControlDeadline = std::chrono::seconds(30);

// The three texts a session fails with, chosen by its caller.
struct ClaudeControlMessages {
  std::string_view timeout;  // no final answer before the deadline
  std::string_view closed;   // the process ended before the final answer
  std::string_view failed;   // an answer whose subtype is not "success"
};

// Where a session runs: the Claude program, how the application lock is given up around the
// waits, and the deadline of the exchange (tests shorten it).
struct ClaudeControlHost {
  std::string program;
  Unlocked unlocked;
  Duration deadline = kClaudeControlDeadline;
};
// The App's host: its configured Claude program, its lock (held by the caller) released
// through `unlocked`, the given deadline.
ClaudeControlHost claudeControlHost(App& app, Locked& lock,
                                    Duration deadline = kClaudeControlDeadline);

// The arguments of a control session's command line after the settings arguments of every
// one-shot run (claudeSettings): no tools servers, stream-json both ways, no stored session.
std::vector<std::string> claudeControlArgs();

// Runs one session in folder (empty: the server's own): checks the Claude sign-in (its error
// is returned and nothing is started), starts the program, asks initialize and then each
// follow-up request after the previous one was answered with "success". Returns the
// "response" of the last answer, or null when that is no object. Fails with the caller's
// texts on the deadline, on the end of the process and on a refused request; with the
// error of a failed start or write otherwise. Called with the application lock held.
Result<Value> claudeControl(const ClaudeControlHost& host, const std::string& folder,
                            const std::vector<Value>& followUps,
                            const ClaudeControlMessages& messages);
Result<Value> claudeControl(App& app, Locked& lock, const std::string& folder,
                            const std::vector<Value>& followUps,
                            const ClaudeControlMessages& messages);

// The Claude model catalog of folder (empty: the server's own): {"models": [{"value",
// "label", "resolvedModel", "efforts", "description"}], "commands": [...], "defaultModel":
// "default"}, read from the initialize answer. Fails when the answer lists no models.
Result<Value> claudeCatalog(const ClaudeControlHost& host, const std::string& folder);
Result<Value> claudeCatalog(App& app, Locked& lock, const std::string& folder);

// The catalog view made from an initialize answer (what claudeCatalog does after the
// session).
Result<Value> claudeCatalogView(const Value& answer);

// The Claude subscription usage, asked in the server's own folder: {"available": bool,
// "limits": the agent's rate-limit object or null}.
Result<Value> readClaudeUsage(const ClaudeControlHost& host);
Result<Value> readClaudeUsage(App& app, Locked& lock);

// The usage view made from a get_usage answer (what readClaudeUsage does after the
// session).
Value claudeUsageView(const Value& answer);

}  // namespace brevant
