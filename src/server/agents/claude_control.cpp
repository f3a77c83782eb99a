/*
 * Asks the Claude program questions over its JSON control channel and turns the answers into the
 * catalog and usage views. ControlRequests joins two sides: ask() opens a slot under a new id,
 * sends the request and waits, while the process's output callback fills the slot through take()
 * and end() wakes the waiters once the output is over. claudeControl() builds a short session on
 * this: sign-in check, process start, "initialize", then the follow-ups one by one. The
 * application lock is released while it waits.
 */
#include "server/agents/claude_control.h"

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/line_process.h"
#include "server/agents/claude_account.h"
#include "server/agents/claude_questions.h"
#include "server/core/app.h"

namespace brevant {

Value controlRequestLine(const std::string& id, const Value& request) {
  return Value::object({{"type", "control_request"}, {"request_id", id}, {"request", request}});
}

Result<Value> ControlRequests::ask(const Value& request, const SendLine& send, Deadline until,
                                   const Unlocked& unlocked, const ControlTexts& texts) {
  std::string id = uuid();
  {
    std::lock_guard lk(mu_);
    // The slot must exist before the request is sent: the answer can arrive on another thread
    // before send returns, and take() drops answers whose id is not open.
    open_.emplace(id, std::nullopt);
  }
  // Closes the slot on every way out, a failed send included. An answer that comes after a timeout
  // then finds no slot, and take() returns false for it.
  struct Close {
    ControlRequests& requests;
    const std::string& id;
    ~Close() {
      std::lock_guard lk(requests.mu_);
      requests.open_.erase(id);
    }
  } close{*this, id};

  if (auto w = send(controlRequestLine(id, request)); !w) return std::unexpected(w.error());
  std::optional<Value> answer;
  bool ended = false;
  auto wait = [&] {
    std::unique_lock lk(mu_);
    auto& slot = open_.at(id);
    // notify_all wakes every waiting ask, so each checks its own slot. If the output has already
    // ended, this returns at once instead of waiting for the deadline.
    cv_.wait_until(lk, until, [&] { return slot.has_value() || ended_; });
    // An answer that arrived before the end still counts: the output is read to its end
    // before the end is reported.
    answer = slot;
    ended = ended_;
  };
  // The wait runs through the caller's wrapper so that the application lock can be released
  // meanwhile. A caller that has already released it passes null.
  if (unlocked) {
    unlocked(wait);
  } else {
    wait();
  }

  if (!answer) return fail(std::string(ended ? texts.closed : texts.timeout));
  if (str(*answer, "subtype") == "success") {
    Value response = answer->get("response");
    // A success without an object as its response is still a success; it gives a null value.
    return response.isObject() ? response : Value();
  }
  // The agent's own error is passed on only if the caller asked for it and it is not empty. An
  // error that is no string is given as its JSON text; otherwise the fixed refusal text is used.
  if (texts.agentError) {
    if (Value error = answer->get("error"); truthy(error)) {
      return fail(error.isString() ? error.asString() : stringify(error));
    }
  }
  return fail(std::string(texts.refused));
}

// Returns whether the id is open, not whether the answer was stored: a repeated answer returns
// true, but the first one is kept.
bool ControlRequests::take(const Value& response) {
  std::lock_guard lk(mu_);
  auto it = open_.find(str(response, "request_id"));
  if (it == open_.end()) return false;
  if (!it->second) {
    it->second = response;
    cv_.notify_all();
  }
  return true;
}

size_t ControlRequests::waiting() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

void ControlRequests::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

// The returned host refers to app and lock, so it must not outlive either of them.
ClaudeControlHost claudeControlHost(App& app, Locked& lock, Duration deadline) {
  return ClaudeControlHost{
      app.programPaths().claude,
      [&app, &lock](const std::function<void()>& work) { app.unlocked(lock, work); },
      deadline,
  };
}

Result<std::shared_ptr<LineProcess>> startControlRun(const std::string& program,
                                                     const std::string& folder,
                                                     std::vector<std::string> mcpArgs,
                                                     std::function<void(const Value&)> onResponse,
                                                     std::function<void()> onEnd) {
  std::vector<std::string> args = claudeSettings();
  for (std::string& a : mcpArgs) args.push_back(std::move(a));
  for (const char* a : {"--print", "--verbose", "--input-format", "stream-json", "--output-format",
                        "stream-json", "--no-session-persistence"}) {
    args.emplace_back(a);
  }
  Command cmd = command({}, program, std::move(args), folder, subscriptionEnv());
  return startLineProcess(
      std::move(cmd),
      [onResponse = std::move(onResponse)](std::string line) {
        Value v = parseObj(line);
        if (str(v, "type") == "control_response" && v.get("response").isObject()) {
          onResponse(v.get("response"));
        }
      },
      nullptr, [onEnd = std::move(onEnd)](int) { onEnd(); });
}

Result<Value> claudeControl(const ClaudeControlHost& host, const std::string& folder,
                            const std::vector<Value>& followUps, const ControlTexts& texts) {
  // The sign-in first; a signed-out user gets its error and no process.
  if (auto account = claudeAccount(host.program, folder, host.unlocked); !account) {
    return std::unexpected(account.error());
  }

  std::vector<Value> requests;
  requests.reserve(followUps.size() + 1);
  // Always the first request, even without follow-ups. The session returns the last answer, so
  // with an empty list the caller gets the answer to "initialize".
  requests.push_back(Value::object({{"subtype", "initialize"}, {"hooks", Value::object()}}));
  for (const Value& r : followUps) requests.push_back(r);

  // Shared with the callbacks, which may outlive the session (the waiter reports the end of
  // a killed process after the session has returned). Every other line is ignored.
  auto controls = std::make_shared<ControlRequests>();
  auto started = startControlRun(
      host.program, folder, {"--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}"},
      [controls](const Value& response) { controls->take(response); },
      [controls] { controls->end(); });
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<LineProcess> proc = *started;
  ControlRunEnd end{*proc};

  // Each request is written once the one before it was answered, into a pipe the process
  // has just read empty, with the application lock released.
  auto send = [&](const Value& line) { return proc->writeJSON(line); };
  Result<Value> result = Value();
  host.unlocked([&] {
    // One deadline covers all requests together. With 20 s, an "initialize" that takes 15 s leaves
    // 5 s for the follow-ups. Sign-in and process start are not counted.
    const Deadline until = std::chrono::steady_clock::now() + host.deadline;
    for (const Value& request : requests) {
      // The wrapper is null because this already runs with the lock released. The first failure
      // ends the session, and its error becomes the result.
      result = controls->ask(request, send, until, nullptr, texts);
      if (!result) return;
    }
  });
  return result;
}

Result<Value> claudeControl(App& app, Locked& lock, const std::string& folder,
                            const std::vector<Value>& followUps, const ControlTexts& texts) {
  return claudeControl(claudeControlHost(app, lock), folder, followUps, texts);
}

// A missing or empty model list is an error, while missing commands or effort levels become empty
// arrays. Entries that are not objects are skipped.
Result<Value> claudeCatalogView(const Value& answer) {
  Value models = answer["models"];
  if (!models.isArray() || models.size() == 0) {
    return fail(std::string(kClaudeCatalogFailed));
  }
  Value entries = Value::array();
  for (const Value& m : models.asArray()) {
    if (!m.isObject()) continue;
    Value efforts = m["supportedEffortLevels"];
    entries.push(Value::object({
        {"value", m["value"]},
        {"label", m["displayName"]},
        {"resolvedModel", m["resolvedModel"]},
        {"efforts", efforts.isNull() ? Value::array() : efforts},
        {"description", m["description"]},
    }));
  }
  Value commands = answer["commands"];
  return Value::object({
      {"models", entries},
      {"commands", commands.isNull() ? Value::array() : commands},
      {"defaultModel", "default"},
  });
}

Result<Value> claudeCatalog(const ClaudeControlHost& host, const std::string& folder) {
  auto answer = claudeControl(
      host, folder, {}, {kClaudeCatalogTimeout, kClaudeCatalogClosed, kClaudeCatalogFailed, false});
  if (!answer) return std::unexpected(answer.error());
  return claudeCatalogView(*answer);
}

Result<Value> claudeCatalog(App& app, Locked& lock, const std::string& folder) {
  return claudeCatalog(claudeControlHost(app, lock), folder);
}

Value claudeUsageView(const Value& answer) {
  Value available = answer["rate_limits_available"];
  // Limits that are missing or otherwise falsy become null, and "available" is true only for a
  // real boolean true, so a 1 or "true" counts as false.
  Value limits = answer["rate_limits"];
  return Value::object({
      {"available", available.isBool() && available.asBool()},
      {"limits", truthy(limits) ? limits : Value()},
  });
}

Result<Value> readClaudeUsage(const ClaudeControlHost& host) {
  // Two requests go out, "initialize" and then "get_usage"; the answer returned is that of the
  // second.
  auto answer =
      claudeControl(host, "", {Value::object({{"subtype", "get_usage"}, {"skip_behaviors", true}})},
                    {kClaudeUsageTimeout, kClaudeUsageClosed, kClaudeUsageFailed, false});
  if (!answer) return std::unexpected(answer.error());
  return claudeUsageView(*answer);
}

Result<Value> readClaudeUsage(App& app, Locked& lock) {
  return readClaudeUsage(claudeControlHost(app, lock));
}

}  // namespace brevant
