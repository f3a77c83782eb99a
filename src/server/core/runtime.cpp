/*
 * Prepares the environment for child programs, reads and compares program versions, and checks
 * work folders. A version query runs the program in the filtered environment and picks the number
 * out of its output. Failures there come back as an empty string, while a refused folder comes
 * back as a problem with a text.
 */
#include "server/core/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"
#include "base/value.h"
#include "server/core/texts.h"

extern char** environ;

namespace brevant {
namespace {

// An entry without '=' is its own name, and only the first '=' splits, so "A=b=c" is named "A".
// The result points into the entry, which must outlive it.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool removedVariable(std::string_view name) {
  return std::ranges::find(apiKeyVariable, name) != std::end(apiKeyVariable);
}

constexpr std::chrono::seconds kVersionLimit{15};

}  // namespace

std::vector<std::string> subscriptionEnvFrom(const std::vector<std::string>& base,
                                             const std::vector<std::string>& extra) {
  std::set<std::string_view, std::less<>> extraNames;
  for (const std::string& e : extra) extraNames.insert(envName(e));
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& e : base) {
    std::string_view name = envName(e);
    // Only base entries are filtered by this list; an extra entry with such a name is passed on.
    if (removedVariable(name)) continue;
    if (!name.empty() && extraNames.contains(name)) continue;
    out.push_back(e);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    std::string_view name = envName(extra[i]);
    // Looks ahead for the same name, so "A=1", "B=2", "A=3" leaves "B=2", "A=3".
    bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                             [&](const std::string& e) { return envName(e) == name; });
    if (!later || name.empty()) out.push_back(extra[i]);
  }
  return out;
}

std::vector<std::string> subscriptionEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> base;
  if (environ) {
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
  }
  return subscriptionEnvFrom(base, extra);
}

std::string programVersion(const std::string& program) {
  if (!fileExists(program)) return "";
  Command cmd =
      command(Context::withTimeout(kVersionLimit), program, {"--version"}, "", subscriptionEnv());
  RunOptions opts = runOptions(cmd);
  opts.outputCap = 64u << 10;
  auto result = run(opts);
  if (!result || result->status.code != 0) return "";
  return versionNumberIn(result->out);
}

std::string versionNumberIn(std::string_view text) {
  static const RE2 versionNumber(R"((\d+\.\d+\.\d+))");
  std::string found;
  if (!RE2::PartialMatch(text, versionNumber, &found)) return "";
  return found;
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto part = [](std::string_view v, int index) -> uint64_t {
    for (int i = 0; i < index; ++i) {
      size_t dot = v.find('.');
      if (dot == std::string_view::npos) return 0;
      v.remove_prefix(dot + 1);
    }
    v = v.substr(0, v.find('.'));
    uint64_t n = 0;
    // Eighteen digits always fit into 64 bits; a longer part counts as 0 instead of overflowing.
    if (v.empty() || v.size() > 18) return 0;
    for (char c : v) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  // Parts compare as numbers, the leftmost difference deciding: "2.10.0" is newer than "2.9.9"
  // because 10 > 9. Equal versions give false.
  for (int i = 0; i < 3; ++i) {
    uint64_t x = part(a, i), y = part(b, i);
    if (x != y) return x > y;
  }
  return false;
}

Result<std::string> workspaceFolder(const std::string& folder) {
  // Checked before resolving, since realpath would accept a relative path and resolve it against
  // the server's current directory.
  if (folder.empty() || folder.front() != '/') return fail(std::string(kChooseFolder));
  auto real = realpath(folder);
  if (!real) return fail(std::string(kChooseFolder));
  if (!isDir(*real)) return fail(std::string(kNotAFolder));
  return *real;
}

}  // namespace brevant
