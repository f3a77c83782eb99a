#include "server/agents/claude_control.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/line_process.h"
#include "server/core/app.h"

namespace brevant {
namespace {

// Answers that may wait in a session's queue; further ones are dropped.
constexpr size_t kAnswerRoom = 4;

// What the process's output task hands the waiting session: the answers to the session's
// requests, and its end. Shared with the callbacks, which may outlive the session (the
// waiter reports the end of a killed process after the session has returned).
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Value> answers;
  bool ended = false;

  // Offers an answer without waiting; drops it when the queue is full.
  void offer(Value answer) {
    std::lock_guard lk(mu);
    if (answers.size() >= kAnswerRoom) return;
    answers.push_back(std::move(answer));
    cv.notify_all();
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
};

// One control request line (keys sorted when written).
Value requestLine(const std::string& id, const Value& request) {
  return Value::object({{"type", "control_request"}, {"request_id", id}, {"request", request}});
}

// The line handler: the "response" object of a control response to one of the session's
// requests goes to the queue; every other line is ignored.
void readLine(Exchange& exchange, const std::set<std::string, std::less<>>& ids,
              const std::string& line) {
  Value v = parseObj(line);
  if (str(v, "type") != "control_response") return;
  Value response = obj(v, "response");
  if (!response.isObject()) return;
  Value id = response["request_id"];
  if (!id.isString() || !ids.contains(id.asString())) return;
  exchange.offer(response);
}

}  // namespace

ClaudeControlHost claudeControlHost(App& app, Locked& lock, Duration deadline) {
  return ClaudeControlHost{
      app.cfg.ClaudePath,
      [&app, &lock](const std::function<void()>& work) { app.unlocked(lock, work); },
      deadline,
  };
}

std::vector<std::string> claudeControlArgs() {
  return {"--strict-mcp-config", "--mcp-config",    "{\"mcpServers\":{}}",
          "--print",             "--verbose",       "--input-format",
          "stream-json",         "--output-format", "stream-json",
          "--no-session-persistence"};
}

Result<Value> claudeControl(const ClaudeControlHost& host, const std::string& folder,
                            const std::vector<Value>& followUps,
                            const ClaudeControlMessages& messages) {
  // The sign-in first; a signed-out user gets its error and no process.
  if (auto account = claudeAccount(host.program, folder, host.unlocked); !account) {
    return std::unexpected(account.error());
  }

  std::vector<Value> requests;
  requests.reserve(followUps.size() + 1);
  requests.push_back(Value::object({{"subtype", "initialize"}, {"hooks", Value::object()}}));
  for (const Value& r : followUps) requests.push_back(r);
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) ids.push_back(uuid());

  auto exchange = std::make_shared<Exchange>();
  auto known = std::make_shared<const std::set<std::string, std::less<>>>(ids.begin(), ids.end());
  std::vector<std::string> args = claudeSettings();
  for (std::string& a : claudeControlArgs()) args.push_back(std::move(a));
  Command cmd = command({}, host.program, std::move(args), folder, subscriptionEnv());
  auto started = startLineProcess(
      std::move(cmd),
      [exchange, known](std::string line) { readLine(*exchange, *known, line); },
      nullptr,  // standard error is drained and discarded
      [exchange](int) { exchange->end(); });
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<LineProcess> proc = *started;

  // Every path from here ends the process: input closed, then killed.
  struct End {
    LineProcess& proc;
    ~End() {
      proc.closeInput();
      proc.kill();
    }
  } end{*proc};

  // A short line into the fresh, empty pipe: this write cannot block.
  if (auto w = proc->writeJSON(requestLine(ids[0], requests[0])); !w) {
    return std::unexpected(w.error());
  }

  Result<Value> result = Value();
  host.unlocked([&] {
    const Deadline until = std::chrono::steady_clock::now() + host.deadline;
    size_t current = 0;
    std::unique_lock lk(exchange->mu);
    for (;;) {
      bool woke = exchange->cv.wait_until(
          lk, until, [&] { return !exchange->answers.empty() || exchange->ended; });
      if (!woke) {
        result = fail(std::string(messages.timeout));
        return;
      }
      // An answer that arrived before the end still counts: the output is read to its
      // end before the end is reported.
      if (exchange->answers.empty()) {
        result = fail(std::string(messages.closed));
        return;
      }
      Value answer = std::move(exchange->answers.front());
      exchange->answers.pop_front();
      if (str(answer, "request_id") != ids[current]) continue;  // a stale or early answer
      if (str(answer, "subtype") != "success") {
        result = fail(std::string(messages.failed));
        return;
      }
      if (current + 1 == requests.size()) {
        Value response = answer["response"];
        result = response.isObject() ? response : Value();
        return;
      }
      ++current;
      lk.unlock();
      auto w = proc->writeJSON(requestLine(ids[current], requests[current]));
      lk.lock();
      if (!w) {
        result = std::unexpected(w.error());
        return;
      }
    }
  });
  return result;
}

Result<Value> claudeControl(App& app, Locked& lock, const std::string& folder,
                            const std::vector<Value>& followUps,
                            const ClaudeControlMessages& messages) {
  return claudeControl(claudeControlHost(app, lock), folder, followUps, messages);
}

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
      host, folder, {}, {kClaudeCatalogTimeout, kClaudeCatalogClosed, kClaudeCatalogFailed});
  if (!answer) return std::unexpected(answer.error());
  return claudeCatalogView(*answer);
}

Result<Value> claudeCatalog(App& app, Locked& lock, const std::string& folder) {
  return claudeCatalog(claudeControlHost(app, lock), folder);
}

Value claudeUsageView(const Value& answer) {
  Value available = answer["rate_limits_available"];
  Value limits = answer["rate_limits"];
  return Value::object({
      {"available", available.isBool() && available.asBool()},
      {"limits", truthy(limits) ? limits : Value()},
  });
}

Result<Value> readClaudeUsage(const ClaudeControlHost& host) {
  auto answer = claudeControl(
      host, "", {Value::object({{"subtype", "get_usage"}, {"skip_behaviors", true}})},
      {kClaudeUsageTimeout, kClaudeUsageClosed, kClaudeUsageFailed});
  if (!answer) return std::unexpected(answer.error());
  return claudeUsageView(*answer);
}

Result<Value> readClaudeUsage(App& app, Locked& lock) {
  return readClaudeUsage(claudeControlHost(app, lock));
}

}  // namespace brevant
