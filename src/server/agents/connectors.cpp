/*
 * Lists the tool servers of a conversation's agent and applies the user's on/off choices to them.
 * Settings picks the driver by provider and joins its listing with the conversation's stored
 * names. For Claude the listing comes from the running agent, the folder's stored listing or a
 * one-off run, whose reader passes answers through a mutex-guarded queue to the waiting caller.
 * That wait happens with the application lock released, so what the run needs is gathered
 * beforehand. For Codex the names are read from the agent server's configuration.
 */
#include "server/agents/connectors.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/line_process.h"
#include "base/process.h"
#include "base/text.h"
#include "server/agents/browser_tools.h"
#include "server/agents/claude.h"
#include "server/agents/claude_account.h"
#include "server/agents/codex.h"
#include "server/agents/texts.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

using Steady = std::chrono::steady_clock;

// The answers of one listing run, handed from the run's reader to the waiting caller. At
// most eight wait; a ninth is dropped.
struct ListingAnswers {
  static constexpr size_t kPlaces = 8;

  // Called from the run's reader. When the queue is full the new answer is the one dropped, so the
  // reader never blocks on a slow caller.
  void offer(Value response) {
    std::lock_guard<std::mutex> g(mu);
    if (queue.size() >= kPlaces) return;
    queue.push_back(std::move(response));
    cv.notify_all();
  }
  // Leaves the queue alone: the caller takes answers that arrived before the end first and looks
  // at ended only when none is left.
  void end() {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Value> queue;
  bool ended = false;
};

// Each request gets a fresh id. The listing loop does not match answers by id; it recognizes a
// status answer by its mcpServers key.
Value controlRequest(const Value& request) {
  return Value::object({{"type", "control_request"}, {"request_id", uuid()}, {"request", request}});
}

// Expects an array, which claudeServerEntries always returns. An empty one has nothing pending and
// so counts as settled.
bool anyPending(const Value& servers) {
  for (const Value& s : servers.asArray()) {
    if (str(s, "status") == "pending") return true;
  }
  return false;
}

class Settings : public ConnectorSettings {
 public:
  Settings(App& app, Claude& claude, Codex& codex) : app_(app), claude_(claude), codex_(codex) {}

  Result<Value> Connectors(Locked& lock, const Value& conversation) override {
    auto servers = providerOf(conversation) == Provider::Codex
                       ? codex_.Connectors(lock)
                       : claude_.Connectors(lock, conversation);
    if (!servers) return std::unexpected(servers.error());
    std::vector<std::string> off;
    // A stored value that is not a list switches nothing off, and entries that are not text are
    // skipped.
    if (Value list = Conversation(conversation).connectorsOff(); list.isArray()) {
      for (const Value& name : list.asArray()) {
        if (name.isString()) off.push_back(name.asString());
      }
    }
    Value connectors = Value::array();
    for (const Value& entry : servers->asArray()) {
      Value name = entry.get("name");
      std::string text = name.isString() ? name.asString() : "";
      // A server is on unless its exact name is in the stored list, so a newly added server starts
      // switched on. Codex entries come without a status.
      connectors.push(
          Value::object({{"name", text},
                         {"status", entry.get("status")},
                         {"on", std::find(off.begin(), off.end(), text) == off.end()}}));
    }
    return Value::object({{"connectors", connectors}});
  }

  // The list stores what is off, hence the negation. The change is published before the agent is
  // told, so a failing agent does not hold it back.
  Result<> SetConnector(Locked& lock, const Value& conversation, const std::string& name,
                        bool on) override {
    setConnectorOff(conversation, name, !on);
    app_.changed(lock);
    // The Codex agent takes the choice with the next message, which reloads the thread.
    if (providerOf(conversation) == Provider::Codex) return {};
    return claude_.applyConnectors(lock, conversation);
  }

 private:
  App& app_;
  Claude& claude_;
  Codex& codex_;
};

}  // namespace

// Input that is no list gives an empty array, not null. askClaudeConnectors depends on this: a
// null last there means that no list was seen at all.
Value claudeServerEntries(const Value& servers) {
  Value out = Value::array();
  if (!servers.isArray()) return out;
  for (const Value& s : servers.asArray()) {
    Value name = s.get("name");
    if (!name.isString() || name.asString().empty() || name.asString() == "brevant") continue;
    out.push(Value::object({{"name", name}, {"status", s.get("status")}}));
  }
  return out;
}

Result<Value> askClaudeConnectors(const std::string& program, const std::string& folder,
                                  const std::string& config, const ConnectorTimes& times) {
  // Shared with the callbacks, which may outlive this call.
  auto answers = std::make_shared<ListingAnswers>();
  auto started = startControlRun(
      program, folder, {"--mcp-config", config},
      [answers](const Value& response) { answers->offer(response); },
      [answers] { answers->end(); });
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<LineProcess> proc = *started;
  // Declared after proc, so it is destroyed first, while the process object is still held, on
  // every way out of the function.
  ControlRunEnd end{*proc};

  auto write = [&](std::string_view subtype, bool hooks) {
    Value request = Value::object({{"subtype", std::string(subtype)}});
    if (hooks) request.set("hooks", Value::object());
    return proc->writeJSON(controlRequest(request));
  };
  // A write fails only when the run's input is gone, that is when the run is ending: it
  // gets the listing's own failure, not the system's English text.
  if (auto w = write("initialize", true); !w) return fail(std::string(kConnectorsFailed));

  // The clock starts once initialize is written. With the default times the first status request
  // goes out after about 500 ms, a settled list is answered from 1500 ms on, and waiting ends at
  // 6000 ms.
  const Steady::time_point start = Steady::now();
  const Steady::time_point giveUp = start + times.giveUp;
  Steady::time_point tick = start + times.poll;
  Value last;  // the last list of servers seen
  std::unique_lock<std::mutex> held(answers->mu);
  for (;;) {
    // Sleeps until an answer, the end of the run, the next request or the give-up, whichever comes
    // first. The wait releases the mutex, which lets offer and end in.
    answers->cv.wait_until(held, std::min(giveUp, tick),
                           [&] { return !answers->queue.empty() || answers->ended; });
    if (!answers->queue.empty()) {
      Value response = std::move(answers->queue.front());
      answers->queue.pop_front();
      Value inner = obj(response, "response");
      // Answers without mcpServers, such as one to initialize, are passed over.
      if (inner.isObject() && inner.asObject().contains("mcpServers")) {
        last = claudeServerEntries(inner.get("mcpServers"));
        // A settled list that comes too early is only remembered, since servers may still be
        // added. With the default times, lists at 600 and 1100 ms are kept in last and one at 1600
        // ms is returned.
        if (!anyPending(last) && Steady::now() - start >= times.settle) return last;
      }
    } else if (answers->ended) {
      break;
    }
    // Checked after every answer too, so an agent that never stops answering still meets
    // the give-up.
    const Steady::time_point now = Steady::now();
    if (now >= giveUp) {
      // At the give-up a list with pending servers is better than none; only a run that never gave
      // a list fails here.
      if (!last.isNull()) return last;
      break;
    }
    if (now >= tick) {
      // Counted from now rather than from the old tick, so a delay does not cause a burst of
      // overdue requests.
      tick = now + times.poll;
      // Released during the write, so the reader can still deliver answers if writing blocks.
      held.unlock();
      auto w = write("mcp_status", false);
      held.lock();
      if (!w) break;
    }
  }
  return fail(std::string(kConnectorsFailed));
}

std::unique_ptr<ConnectorSettings> newConnectorSettings(App& app, Claude& claude, Codex& codex) {
  return std::make_unique<Settings>(app, claude, codex);
}

// ---- the drivers' listings ----

void Claude::storeListing(const std::string& folder, const Value& servers) {
  const Steady::time_point now = Steady::now();
  // Listings past their reuse go when a new one is stored, so folders do not pile up.
  std::erase_if(
      listed_, [&](const auto& kept) { return now - kept.second.at >= opts_.connectorTimes.keep; });
  listed_.insert_or_assign(folder, ConnectorListing{now, servers});
}

// Tries the sources from freshest to costliest. The running agent's answer and the one-off run's
// are both stored for the folder, so other conversations in the same folder can reuse them.
Result<Value> Claude::Connectors(Locked& lock, const Value& conversation) {
  const std::string folder = Conversation(conversation).cwd();
  if (auto it = runs.find(Conversation(conversation).id()); it != runs.end()) {
    std::shared_ptr<ClaudeRun> run = it->second;
    if (run->ready && live(conversation, *run)) {
      // A failed status request of the running agent falls back to the listings below.
      if (auto status = control(lock, run, Value::object({{"subtype", "mcp_status"}}))) {
        Value servers = claudeServerEntries(status->get("mcpServers"));
        storeListing(folder, servers);
        return servers;
      }
    }
  }
  if (auto it = listed_.find(folder);
      it != listed_.end() && Steady::now() - it->second.at < opts_.connectorTimes.keep) {
    return it->second.servers;
  }
  // Checked before a process is started, so an account problem reaches the user as itself and not
  // as a failed listing.
  if (auto account = claudeAccount(app_, lock, folder); !account) {
    return std::unexpected(account.error());
  }
  // Collected while the lock is held, because the lambda below runs without it.
  const std::string config = claudeMCPConfig(app_, folder, false);
  const std::string program = app_.programPaths().claude;
  const ConnectorTimes times = opts_.connectorTimes;
  auto servers =
      app_.unlocked(lock, [&] { return askClaudeConnectors(program, folder, config, times); });
  if (!servers) return std::unexpected(servers.error());
  storeListing(folder, *servers);
  return *servers;
}

Result<Value> Codex::Connectors(Locked& lock) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  auto read = call(lock, "config/read", Value::object({{"includeLayers", false}}));
  if (!read) return std::unexpected(read.error());
  Value servers = obj(obj(*read, "config"), "mcp_servers");
  notePersonalServers(lock, servers);
  std::vector<std::string> names;
  if (servers.isObject()) {
    for (const auto& [name, entry] : servers.asObject()) {
      // Only an explicit false leaves a server out; an entry without enabled counts as on.
      Value enabled = entry.get("enabled");
      if (enabled.isBool() && !enabled.asBool()) continue;
      names.push_back(name);
    }
  }
  Value browser = opts_.hooks.browserConfig ? opts_.hooks.browserConfig(lock, personalBrowser_)
                                            : Value::object();
  // A non-empty configuration from the hook adds one name, whatever the configuration holds. It
  // goes in before the sort, so it lands in its alphabetical place.
  if (browser.isObject() && browser.size() > 0) names.emplace_back("playwright");
  std::sort(names.begin(), names.end());
  Value out = Value::array();
  for (const std::string& name : names) out.push(Value::object({{"name", name}}));
  return out;
}

}  // namespace brevant
