/*
 * Turns environment variables, desktop.json and the running program's path into one Settings
 * value. settingsFrom drives the work: the port feeds the server address, and the data folder has
 * to be known before the application root, because desktop.json inside it may name that root. The
 * environment arrives as a function whose lookups tell an absent variable from an empty one, and
 * the fallbacks between variable names rest on that difference.
 */
#include "shell/server/settings.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/value.h"

namespace brevant::shell {
namespace {

constexpr size_t kDesktopFileLimit = 1 << 20;

// A path whose metadata can be read (links followed) and that is no folder.
bool fileThere(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& path, const std::string& workingFolder) {
  // With no working folder there is nothing to resolve against, so a relative path stays relative.
  if (path.starts_with('/') || workingFolder.empty()) return cleanPath(path);
  return cleanPath(joinPath(workingFolder, path));
}

// desktop.json's `sourceFolder`; none when the file, its JSON or the key is not there.
std::optional<std::string> sourceFolder(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, kDesktopFile), kDesktopFileLimit);
  if (!text) return std::nullopt;
  Value doc = parseObj(*text);
  Value folder = doc.get("sourceFolder");
  if (!folder.isString() || folder.asString().empty()) return std::nullopt;
  return folder.asString();
}

}  // namespace

std::optional<std::string> processEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

uint16_t portSetting(const Environment& env) {
  std::optional<std::string> text = env("BREVANT_PORT");
  if (!text) text = env("ORVO_PORT");
  if (!text) return kDefaultPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Five characters at most keep n within 99999, so the sum below cannot overflow. Leading zeros
  // count too: 000000080 gives the default.
  if (digits.empty() || digits.size() > 5) return kDefaultPort;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n > 65535 ? kDefaultPort : static_cast<uint16_t>(n);
}

std::pair<std::string, bool> dataFolderSetting(const Environment& env, const std::string& home,
                                               const std::string& workingFolder) {
  std::optional<std::string> given = env("BREVANT_DATA_DIR");
  if (!given) given = env("ORVO_DATA_DIR");
  // An empty BREVANT_DATA_DIR lands on the default folder even when ORVO_DATA_DIR is /d/orvo,
  // since the first lookup gave a value and the second name was not asked for.
  if (given && !given->empty()) return {absolute(*given, workingFolder), true};
  std::string folder =
      home.empty() ? std::string(kDataFolderName) : joinPath(home, kDataFolderName);
  return {absolute(folder, workingFolder), false};
}

bool copyLaunch(const Environment& env) {
  for (std::string_view name : {"BREVANT_DATA_DIR", "ORVO_DATA_DIR"}) {
    if (auto value = env(name); value && !value->empty()) return true;
  }
  return false;
}

bool isAppRoot(const std::string& folder) {
  return fileThere(joinPath(folder, kServerProgramPath)) && fileThere(joinPath(folder, kPagePath));
}

std::string appRootSetting(const std::string& dataDir, const std::string& program) {
  if (auto source = sourceFolder(dataDir); source && isAppRoot(*source)) return *source;
  if (!program.empty()) {
    std::string folder = dirName(program);
    for (;;) {
      if (isAppRoot(folder)) return folder;
      std::string parent = dirName(folder);
      // dirName giving back its own input marks the top; without this test a search that finds
      // nothing would not end.
      if (parent == folder) break;
      folder = parent;
    }
  }
  return ".";
}

Settings settingsFrom(const Environment& env, const std::string& home,
                      const std::string& workingFolder, const std::string& program) {
  Settings s;
  s.port = portSetting(env);
  auto [dataDir, copy] = dataFolderSetting(env, home, workingFolder);
  s.dataDir = std::move(dataDir);
  s.copyInstance = copy;
  s.copyLaunch = copyLaunch(env);
  std::string root = appRootSetting(s.dataDir, program);
  // The fallback "." stays as it is, so it can still be told from a folder that qualified.
  s.appRoot = root == "." ? root : absolute(root, workingFolder);
  s.serverUrl = "http://127.0.0.1:" + std::to_string(s.port);
  s.cameUpFile = env(kCameUpSetting).value_or("");
  return s;
}

std::string applicationId(bool copyInstance) {
  std::string id(kIdentifier);
  if (copyInstance) id += kCopySuffix;
  return id;
}

}  // namespace brevant::shell
