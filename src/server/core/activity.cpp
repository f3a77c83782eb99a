/*
 * Reduces what the server is doing to a yes or no and a time, and rewrites a JSON file when either
 * changes. noteActivity recomputes both from the application's state on each call, under the
 * caller's lock, and compares them with the pair it last wrote. A call that finds both unchanged
 * ends before it touches the disk.
 */
#include "server/core/activity.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/files.h"
#include "server/core/accounts.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kRunning = "running";
constexpr int64_t kBackgroundAllowance = 3600;  // seconds a background task may run
constexpr std::string_view kWriteSuffix = ".next";

}  // namespace

Result<Value> requestDesktopPermission(App&, Locked&) {
  return fail(std::string(kPermissionNotNeeded));
}

int64_t backgroundUntil(const Array& conversations) {
  int64_t until = 0;
  for (const Value& conversation : conversations) {
    for (const Value& task : Conversation(conversation).backgroundTasks()) {
      if (str(task, "state") != kRunning) continue;
      auto started = parseISO(str(task, "startedAt"));
      if (!started) continue;
      // Rounded down to whole seconds: a start at 10:00:00.999 counts as 10:00:00.
      int64_t seconds =
          std::chrono::floor<std::chrono::seconds>(started->time_since_epoch()).count();
      until = std::max(until, seconds + kBackgroundAllowance);
    }
  }
  return until;
}

int64_t ActivityFile::backgroundUntil(Locked&) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return brevant::backgroundUntil(app_.store().Sessions);
}

bool ActivityFile::working(Locked& lock) {
  if (app_.anyHeld(lock)) return true;
  for (Provider p : kProviders) {
    if (app_.drivers().signingIn(lock, p)) return true;
  }
  if (upkeepRunning(app_, lock)) return true;
  for (const Value& record : app_.store().Sessions) {
    Conversation conversation(record);
    if (!conversation.idle()) return true;
    Value queue = conversation.queueList();
    if (queue.isArray() && queue.size() > 0) return true;
  }
  return false;
}

void ActivityFile::noteActivity(Locked& lock) {
  bool isWorking = working(lock);
  // This comes from start times and not from the clock, so time passing causes no rewrite while
  // the same tasks run.
  int64_t until = backgroundUntil(lock);
  // known_ is tested first because the initial pair, false and 0, equals that of an idle server,
  // whose first write would otherwise be skipped.
  if (known_ && isWorking == lastWorking_ && until == lastBackgroundUntil_) return;
  std::string path = joinPath(app_.cfg().DataDir, kActivityFile);
  std::string text = stringify(Value::object({
      {"at", nowISO()},
      {"backgroundUntil", until},
      {"working", isWorking},
  }));
  // Only this writer uses the ".next" name, and only under the application lock: one left
  // behind by a crash is stale and would otherwise refuse every later write.
  (void)removeFile(path + std::string(kWriteSuffix));
  if (!replaceFile(path, text, kWriteSuffix)) return;
  known_ = true;
  lastWorking_ = isWorking;
  lastBackgroundUntil_ = until;
}

}  // namespace brevant
