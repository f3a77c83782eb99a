// The subscription usage meters (`SubscriptionUsage`): how much of each time window of the
// agents' subscription sign-ins is left, in one shape for both agents, as buckets of
// windows {id, label, remainingPercent, resetsAt}. A reading is kept 60 seconds, and while
// one reading of an agent runs, further requests for that agent wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

class Codex;

// The subscription usage meters of the agents.
class SubscriptionUsage {
 public:
  virtual ~SubscriptionUsage() = default;
  // {"provider", "buckets", "checkedAt"}; may release the lock while the agent answers.
  virtual Result<Value> Read(Locked& lock, const std::string& provider) = 0;
};

// Reads the Claude agent's usage ({available, limits}); lock held, released while it waits.
using ReadClaudeUsage = std::function<Result<Value>(Locked& lock)>;

struct UsageOptions {
  std::chrono::milliseconds keep{60000};  // how long a reading is answered from the cache
};

// The meters reading the Codex agent through `codex` and the Claude agent through
// readClaude (`readClaudeUsage` of the Claude driver).
std::unique_ptr<SubscriptionUsage> newSubscriptionUsage(App& app, Codex& codex,
                                                        ReadClaudeUsage readClaude,
                                                        UsageOptions options = {});

// The buckets of a Codex `account/rateLimits/read` answer.
Value codexUsage(const Value& result);
// The buckets of a Claude usage reading {available, limits}.
Value claudeUsage(const Value& usage);
// One window: the used percentage (a finite number, else null) as the part left, rounded
// to a tenth; the reset value (Unix seconds, or an RFC 3339 text) as a UTC time text, null
// unless it falls after 1970 and before the year 10000.
Value usageWindow(const std::string& id, const std::string& label, const Value& used,
                  const Value& reset);

}  // namespace brevant
