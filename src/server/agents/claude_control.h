// The control requests of Claude processes, and the Claude control session.
//
// A control request goes to the process as a control_request line under a fresh request id;
// its answer is the control_response carrying that id. ControlRequests matches the two for
// one process and lets the asker wait; it serves both a conversation's long-running run and
// the control session below.
//
// The control session: a throw-away Claude process in its stream-json mode, with no
// tools servers and no stored session, asked the initialize control request and then the
// caller's follow-up requests one at a time; the answer of the last request is the result,
// and the process is ended on every path. Two readers are built on it: the model catalog
// (`claudeCatalog`, which also yields the slash commands of a folder) and the subscription
// usage (`readClaudeUsage`).
//
// The session's entry points are called with the application lock held; the lock is
// released during the sign-in check and while the session waits for answers, so callers
// re-check their state afterwards. Sessions are independent of each other and of the
// conversations' runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_process.h"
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

// The texts a control request fails with, chosen by its caller.
struct ControlTexts {
  std::string_view timeout;  // no answer before the deadline
  std::string_view closed;  // the process ended before the answer
  std::string_view refused;  // an answer whose subtype is not "success"
  // A refusal that carries an error of the agent fails with that error instead of `refused`.
  bool agentError;
};

// One control request line (keys sorted when written).
Value controlRequestLine(const std::string& id, const Value& request);

// The control requests asked of one Claude process, each waiting for its answer. The output
// reader hands every control response to `take`, and the process's end to `end`. Safe to
// use from any thread; its own lock is never held while calling out.
class ControlRequests {
 public:
  // Writes one line to the process (or queues it for the process's writer).
  using SendLine = std::function<Result<>(const Value& line)>;

  // Sends the request under a fresh id and waits for its answer until the deadline, inside
  // `unlocked` (so the application lock can be given up around the wait; empty: waits right
  // here). Gives the answer's "response" (null when that is no object) for a "success"
  // answer; the send's error when the line could not be sent; else fails with the texts.
  Result<Value> ask(const Value& request, const SendLine& send, Deadline until,
                    const Unlocked& unlocked, const ControlTexts& texts);

  // Takes the "response" object of a control response: true when its request id is one a
  // request here still waits under. Only the first answer to a request counts; a second
  // one is taken and dropped.
  bool take(const Value& response);

  // The process has ended: every waiting request, and any asked later, gets no answer.
  void end();

  // How many requests wait for their answer now.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<Value>, std::less<>> open_;  // id -> its answer
  bool ended_ = false;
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

// Starts a control-only Claude run in `folder` that reads and writes JSON lines: `mcpArgs`
// (its tool-server flags) come before the stream flags. The response object of each
// control_response line goes to onResponse and the run's end to onEnd; both may be called
// after the caller has returned, so they own what they reach. Standard error is drained and
// discarded.
Result<std::shared_ptr<LineProcess>> startControlRun(const std::string& program,
                                                     const std::string& folder,
                                                     std::vector<std::string> mcpArgs,
                                                     std::function<void(const Value&)> onResponse,
                                                     std::function<void()> onEnd);

// Ends a control run when it goes out of scope, on every path: input closed, then killed.
struct ControlRunEnd {
  LineProcess& proc;
  ~ControlRunEnd() {
    proc.closeInput();
    proc.kill();
  }
};

// Runs one session in folder (empty: the server's own): checks the Claude sign-in (its error
// is returned and nothing is started), starts the program, asks initialize and then each
// follow-up request after the previous one was answered with "success". Returns the
// "response" of the last answer, or null when that is no object. Fails with the caller's
// texts on the deadline, on the end of the process and on a refused request; with the
// error of a failed start or write otherwise. Called with the application lock held.
Result<Value> claudeControl(const ClaudeControlHost& host, const std::string& folder,
                            const std::vector<Value>& followUps, const ControlTexts& texts);
Result<Value> claudeControl(App& app, Locked& lock, const std::string& folder,
                            const std::vector<Value>& followUps, const ControlTexts& texts);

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
