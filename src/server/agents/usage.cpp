/*
 * Reads how much of the Codex and Claude subscriptions is left and brings both answers into one
 * shape of buckets and windows. `Read` answers from the cache, joins a reading already under way,
 * or calls `fetch`, which asks the agent and hands its raw answer to `codexUsage` or
 * `claudeUsage`. Both build their windows through `usageWindow`, so percentages and reset times
 * follow the same rules for either agent. The cache and the table of running readings are shared
 * between callers and are used with the app lock held, which may be released while an agent
 * answers.
 */
#include "server/agents/usage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/sync.h"
#include "server/agents/codex.h"
#include "server/agents/texts.h"
#include "server/core/provider.h"

namespace brevant {
namespace {

// The first instant of the year 10000 in Unix milliseconds: no calendar text holds a later
// one.
constexpr double kYear10000Millis = 253402300800000.0;

std::string numberText(double d) { return stringify(Value(d)); }

// The week is matched before the hour division, which would otherwise name 10080 minutes as 168
// hours. Whole hours are shown as hours (1440 gives "24시간"), other lengths as minutes (90 gives
// "90분"), and a missing, non-finite or non-positive length gets the general limit label.
std::string codexWindowLabel(const Value& minutes) {
  if (!minutes.isNumber()) return std::string(kUsageLimit);
  double m = minutes.asNumber();
  if (!std::isfinite(m) || m <= 0) return std::string(kUsageLimit);
  if (m == 300) return std::string(kUsageFiveHours);
  if (m == 10080) return std::string(kUsageWeekly);
  if (std::fmod(m, 60) != 0) return numberText(m) + std::string(kUsageMinutes);
  return numberText(m / 60) + std::string(kUsageHours);
}

// The non-empty texts among the row's model and surface display names, joined by " · ".
std::string claudeScopeName(const Value& row) {
  Value scope = obj(row, "scope");
  std::string out;
  for (const char* part : {"model", "surface"}) {
    const std::string& name = str(obj(scope, part), "display_name");
    if (name.empty()) continue;
    if (!out.empty()) out += " · ";
    out += name;
  }
  return out;
}

// The kind decides before the group, so a session or weekly_all row ignores its scope. A weekly
// row scoped to Opus becomes "주간 · Opus"; outside the weekly group the scope name stands alone.
std::string claudeRowLabel(const Value& row) {
  const std::string& kind = str(row, "kind");
  const std::string& group = str(row, "group");
  std::string scope = claudeScopeName(row);
  if (kind == "session") return std::string(kUsageFiveHours);
  if (kind == "weekly_all") return std::string(kUsageWeekly);
  if (group == "weekly") {
    return scope.empty() ? std::string(kUsageWeeklySeparate) : std::string(kUsageWeeklyOf) + scope;
  }
  return scope.empty() ? std::string(kUsageLimit) : scope;
}

// Keeps one cached reading and at most one registered running reading per provider text. Both maps
// belong to the app lock, so code that releases it must look its entries up again afterwards.
class Meters : public SubscriptionUsage {
 public:
  Meters(App& app, Codex& codex, ReadClaudeUsage readClaude, UsageOptions options)
      : app_(app), codex_(codex), readClaude_(std::move(readClaude)), opts_(options) {}

  Result<Value> Read(Locked& lock, const std::string& provider) override {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = cache_.find(provider); it != cache_.end() && now - it->second.at < opts_.keep) {
      return it->second.value;
    }
    if (auto it = pending_.find(provider); it != pending_.end()) {
      // The waiter keeps the record it found.
      std::shared_ptr<Wait> wait = it->second;
      // The lock is given up during the wait because the call doing the reading needs it back to
      // store its result and fire the signal.
      app_.unlocked(lock, [&] { wait->done.wait(); });
      return answer(*wait);
    }
    auto wait = std::make_shared<Wait>();
    // Registered before the fetch, since the fetch may release the lock and other callers must
    // then find this record.
    pending_[provider] = wait;
    auto read = fetch(lock, provider);
    if (read) {
      wait->value = *read;
      // The age counts from the end of the fetch, so a slow agent does not shorten the time a
      // reading is kept. Failures are not stored, and the next call after one asks again.
      cache_.insert_or_assign(provider, Cached{std::chrono::steady_clock::now(), *read});
    } else {
      wait->err = read.error();
    }
    // Removes the entry only if it is still this call's own record.
    if (auto it = pending_.find(provider); it != pending_.end() && it->second == wait) {
      pending_.erase(it);
    }
    // Fired after the result is in the record, because waiters read it as soon as they wake.
    wait->done.fire();
    return answer(*wait);
  }

 private:
  struct Cached {
    std::chrono::steady_clock::time_point at;
    Value value;
  };
  // The result of one running reading, held by shared pointer so that waiters can still read it
  // after it has left `pending_`. A set `err` means failure, and `value` is then not used.
  struct Wait {
    Signal done;
    Value value;
    std::optional<Problem> err;
  };

  static Result<Value> answer(const Wait& wait) {
    if (wait.err) return std::unexpected(*wait.err);
    return wait.value;
  }

  // One reading without the cache.
  Result<Value> fetch(Locked& lock, const std::string& provider) {
    Value buckets;
    if (parseProvider(provider) == Provider::Codex) {
      if (auto r = codex_.ready(lock); !r) return std::unexpected(r.error());
      if (auto r = codex_.subscribed(lock); !r) {
        // Only the missing subscription is reworded for the usage display; other errors pass
        // through unchanged.
        if (r.error().Message == kNotSubscribed) return fail(std::string(kUsageCodexSignIn));
        return std::unexpected(r.error());
      }
      auto limits = codex_.call(lock, "account/rateLimits/read");
      if (!limits) return std::unexpected(limits.error());
      buckets = codexUsage(*limits);
    } else if (parseProvider(provider) == Provider::Claude) {
      // The reader may be empty, as when only Codex is wired up; Claude requests then fail as not
      // available.
      if (!readClaude_) return std::unexpected(notAvailable());
      auto read = readClaude_(lock);
      if (!read) return std::unexpected(read.error());
      buckets = claudeUsage(*read);
    } else {
      return fail(std::string(kUsageChooseAgent));
    }
    // `checkedAt` is cached with the buckets, so a repeated answer shows when the agent was read,
    // not when the page asked.
    return Value::object({{"provider", provider}, {"buckets", buckets}, {"checkedAt", nowISO()}});
  }

  App& app_;
  Codex& codex_;
  ReadClaudeUsage readClaude_;
  UsageOptions opts_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<Wait>, std::less<>> pending_;
};

}  // namespace

std::unique_ptr<SubscriptionUsage> newSubscriptionUsage(App& app, Codex& codex,
                                                        ReadClaudeUsage readClaude,
                                                        UsageOptions options) {
  return std::make_unique<Meters>(app, codex, std::move(readClaude), options);
}

Value usageWindow(const std::string& id, const std::string& label, const Value& used,
                  const Value& reset) {
  Value remaining;
  if (used.isNumber() && std::isfinite(used.asNumber())) {
    double part = std::clamp(used.asNumber(), 0.0, 100.0);
    // Rounds to a tenth with halves away from zero: 37.25 used leaves 62.75, which becomes 627.5,
    // then 628, then 62.8.
    remaining = Value(std::round((100 - part) * 10) / 10);
  }
  std::optional<double> millis;
  if (reset.isNumber()) {
    millis = reset.asNumber() * 1000;
  } else if (reset.isString()) {
    // A text that does not parse leaves `millis` empty, and the reset time stays null.
    if (auto at = parseISO(reset.asString())) millis = static_cast<double>(unixMillis(*at));
  }
  Value resetsAt;
  // A non-finite or huge number names no instant a calendar holds.
  if (millis && std::isfinite(*millis) && *millis > 0 && *millis < kYear10000Millis) {
    // The bounds just checked also keep the cast within the range of int64_t.
    resetsAt = Value(isoMillis(static_cast<int64_t>(*millis)));
  }
  return Value::object(
      {{"id", id}, {"label", label}, {"remainingPercent", remaining}, {"resetsAt", resetsAt}});
}

// The map of limits wins over the single `rateLimits`, which is read only when the map is not an
// object. A limit with neither window yields no bucket, but an empty window object still counts
// and shows an unknown percentage.
Value codexUsage(const Value& result) {
  std::vector<Value> limits;
  if (Value byId = result.get("rateLimitsByLimitId"); byId.isObject()) {
    for (const auto& [key, limit] : byId.asObject()) {  // keys in byte order
      if (limit.isObject()) limits.push_back(limit);
    }
  } else if (Value one = result.get("rateLimits"); one.isObject()) {
    limits.push_back(one);
  }
  Value buckets = Value::array();
  for (size_t i = 0; i < limits.size(); ++i) {
    const Value& limit = limits[i];
    Value limitId = limit.get("limitId");
    // Without an id the limit takes its position among the object entries, so a lone one becomes
    // "0".
    std::string id = truthy(limitId) ? valueText(limitId) : std::to_string(i);
    std::string label;
    if (Value name = limit.get("limitName"); truthy(name)) {
      label = valueText(name);
    } else if (!limitId.isString() || limitId.asString().empty() || limitId.asString() == "codex") {
      label = "Codex";
    } else {
      label = limitId.asString();
    }
    Value windows = Value::array();
    for (const char* which : {"primary", "secondary"}) {
      Value w = obj(limit, which);
      if (!w.isObject()) continue;
      windows.push(usageWindow(which, codexWindowLabel(w.get("windowDurationMins")),
                               w.get("usedPercent"), w.get("resetsAt")));
    }
    if (windows.size() == 0) continue;
    buckets.push(Value::object({{"id", id}, {"label", label}, {"windows", windows}}));
  }
  return buckets;
}

// Anything but a boolean true in `available` gives no buckets. A `limits` array inside the limits
// is preferred, even when empty; the named members are read only without one.
Value claudeUsage(const Value& usage) {
  Value limits = usage.get("limits");
  Value available = usage.get("available");
  if (!(available.isBool() && available.asBool()) || !limits.isObject()) return Value::array();
  Value windows = Value::array();
  if (Value rows = limits.get("limits"); rows.isArray()) {
    size_t i = 0;
    for (const Value& row : rows.asArray()) {
      // The number advances for unusable rows too, so an id equals the row's position in the
      // answer.
      std::string id = std::to_string(i++);
      if (!row.isObject()) {
        windows.push(usageWindow(id, std::string(kUsageLimit), Value(), Value()));
        continue;
      }
      windows.push(usageWindow(id, claudeRowLabel(row), row.get("percent"), row.get("resets_at")));
    }
  } else {
    // This table fixes the order of the windows whatever the order in the answer, and members not
    // named here are ignored.
    const std::pair<const char*, std::string_view> members[] = {
        {"five_hour", kUsageFiveHours},
        {"seven_day", kUsageWeekly},
        {"seven_day_opus", kUsageWeeklyOpus},
        {"seven_day_sonnet", kUsageWeeklySonnet},
    };
    for (const auto& [member, label] : members) {
      Value w = obj(limits, member);
      if (!w.isObject()) continue;
      windows.push(
          usageWindow(member, std::string(label), w.get("utilization"), w.get("resets_at")));
    }
  }
  if (windows.size() == 0) return Value::array();
  return Value::array(
      {Value::object({{"id", "claude"}, {"label", "Claude"}, {"windows", windows}})});
}

}  // namespace brevant
