/*
 * Keeps the version that was rolled back in a small JSON file in the data folder and tells whether
 * an announced version is no newer than it.
 */
#include "shell/updater/failed_version.h"

#include "base/files.h"
#include "base/value.h"
#include "shell/updater/version.h"

namespace brevant::shell {
namespace {

constexpr size_t kMaxNote = 4096;

}  // namespace

Result<> rememberFailedVersion(const std::string& dataDir, const std::string& version) {
  Value note = Value::object({{"version", Value(version)}});
  return replaceFile(joinPath(dataDir, kFailedUpdateFile), stringify(note));
}

std::optional<std::string> failedVersion(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, kFailedUpdateFile), kMaxNote);
  if (!text) return std::nullopt;
  Value note = parseObj(*text);
  Value version = note.isObject() ? note.get("version") : Value();
  // A note whose text does not parse as a version counts as no note, so it blocks no update.
  if (!version.isString() || !parseVersion(version.asString())) return std::nullopt;
  return version.asString();
}

bool passedOver(const std::string& dataDir, std::string_view announced) {
  auto failed = failedVersion(dataDir);
  if (!failed) return false;
  auto a = parseVersion(announced);
  auto f = parseVersion(*failed);
  // With 0.3.0 noted, 0.3.0 and 0.2.40 are passed over, 0.3.1 is not.
  return a && f && compareVersions(*a, *f) <= 0;
}

}  // namespace brevant::shell
