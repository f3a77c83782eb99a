#include "base/instance.h"

#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/proc.h"
#include "base/value.h"

namespace brevant {
namespace {

// How much later than its running.json a server's process may seem to have started: the
// process table gives start times to about a second.
constexpr std::chrono::seconds kStartSlack{2};
constexpr size_t kRecordLimit = 1 << 16;

// A whole number of the record; 0 when it is missing or no whole number.
int64_t wholeNumber(const Value& record, std::string_view key) {
  Value n = record.get(std::string(key));
  if (!n.isNumber()) return 0;
  double d = n.asNumber();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<RunningRecord> readRunningRecord(const std::string& path) {
  auto text = readFile(path, kRecordLimit, true);
  if (!text) return std::nullopt;
  Value record = parseObj(*text);
  std::optional<int64_t> ms = modifiedMillis(path);
  return RunningRecord{wholeNumber(record, "pid"), wholeNumber(record, "port"),
                       ms ? fromMillis(*ms) : clock().now()};
}

bool instanceRunning(int64_t pid, TimePoint writtenAt, std::string_view program) {
  if (!processAlive(pid)) return false;
  // A process that took over the id of a crashed server started after its record.
  if (auto started = processStarted(pid); started && *started > writtenAt + kStartSlack) {
    return false;
  }
  if (program.empty()) return true;
  // Another program under a reused id.
  if (auto file = processProgram(pid)) {
    if (programName(*file) != program) return false;
  }
  return true;
}

std::optional<RunningRecord> runningInstance(const std::string& path, std::string_view program) {
  auto record = readRunningRecord(path);
  if (!record || record->pid == 0 || !instanceRunning(record->pid, record->writtenAt, program)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace brevant
