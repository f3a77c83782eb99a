#include "server/core/runtime.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/utf8.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/texts.h"

extern char** environ;

namespace brevant {
namespace {

// The `authMethod` the Claude program reports for a sign-in with the user's subscription
// account through the vendor's own sign-in page.
constexpr std::string_view kSubscriptionAuthMethod = "claude.ai";

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool removedVariable(std::string_view name) {
  return std::ranges::find(apiKeyVariable, name) != std::end(apiKeyVariable);
}

// Where the installers put the programs in the home folder.
std::string claudeInstallPlace(const std::string& home) {
  return joinPath(joinPath(home, ".local/bin"), exeName("claude"));
}
std::string codexInstallPlace(const std::string& home) {
  return joinPath(joinPath(home, ".codex/packages/standalone/current/bin"), exeName("codex"));
}

bool asciiAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<std::string> subscriptionEnvFrom(const std::vector<std::string>& base,
                                             const std::vector<std::string>& extra) {
  std::set<std::string_view, std::less<>> extraNames;
  for (const std::string& e : extra) extraNames.insert(envName(e));
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& e : base) {
    std::string_view name = envName(e);
    if (removedVariable(name)) continue;
    if (!name.empty() && extraNames.contains(name)) continue;
    out.push_back(e);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    std::string_view name = envName(extra[i]);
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

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

Binaries DefaultBinaries(const std::function<std::string(std::string_view name)>& setting) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  std::string home = userHome();
  Binaries b;
  // Codex first, as its choice may ask the installed programs for their versions.
  b.Codex = setting("CODEX_PATH");
  if (b.Codex.empty()) b.Codex = lookPath(exeName("codex"), path);
  if (b.Codex.empty()) b.Codex = codexInstallPlace(home);
  b.Claude = setting("CLAUDE_PATH");
  if (b.Claude.empty()) b.Claude = lookPath(exeName("claude"), path);
  if (b.Claude.empty()) b.Claude = claudeInstallPlace(home);
  return b;
}

std::vector<std::string> claudeSettings() {
  return {"--setting-sources", "user", "--settings", "{\"disableAllHooks\":true}"};
}

Result<claudeAccountInfo> readClaudeAccount(const Result<RunResult>& run) {
  if (!run) return fail(std::string(kStatusUnknown));
  const RunResult& r = *run;
  bool failed = r.status.code != 0 || r.status.signal != 0 || r.timedOut || r.stopped;
  // Signed out, the program prints its state and exits with code 1.
  bool signedOutAnswer = r.status.code == 1 && r.status.signal == 0 && !r.out.empty();
  if (failed && !signedOutAnswer) return fail(std::string(kStatusUnknown));

  auto parsed = parse(r.out);
  if (!parsed || !parsed->isObject()) return fail(std::string(kStatusUnreadable));
  const Value& v = *parsed;
  Value loggedIn = v["loggedIn"];
  Value method = v["authMethod"];
  if (!(loggedIn.isBool() && loggedIn.asBool() && method.isString() &&
        method.asString() == kSubscriptionAuthMethod)) {
    return failCode(400, std::string(kClaudeSignedOut), std::string(kClaudeLoginRequired));
  }
  claudeAccountInfo info;
  info.Connected = true;
  // Empty texts count as not reported: an empty configuration folder would make the
  // transcript paths relative to the server's working folder.
  info.Plan = str(v, "subscriptionType");
  if (info.Plan.empty()) info.Plan = kDefaultPlan;
  info.Email = str(v, "email");
  info.ConfigDirectory = str(v, "configDirectory");
  if (info.ConfigDirectory.empty()) info.ConfigDirectory = joinPath(userHome(), ".claude");
  return info;
}

Result<claudeAccountInfo> claudeAccount(const std::string& claudePath, const std::string& dir,
                                        const Unlocked& unlocked, Duration limit) {
  std::vector<std::string> args = claudeSettings();
  args.push_back("auth");
  args.push_back("status");
  Command cmd =
      command(Context::withTimeout(limit), claudePath, std::move(args), dir, subscriptionEnv());
  std::optional<Result<RunResult>> result;
  unlocked([&] {
    RunOptions opts = runOptions(cmd);
    opts.outputCap = 1u << 20;  // an account answer is a few hundred bytes
    result.emplace(run(opts));
  });
  if (!result) return fail(std::string(kStatusUnknown));
  return readClaudeAccount(*result);
}

Result<claudeAccountInfo> claudeAccount(App& app, Locked& lock, const std::string& dir) {
  return claudeAccount(app.cfg.ClaudePath, dir,
                       [&](const std::function<void()>& work) { app.unlocked(lock, work); });
}

Result<std::string> realpath(const std::string& path) {
  // A NUL byte would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    return fail("realpath: " + errnoText(EINVAL));
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    return fail("realpath " + path + ": " + errnoText(errno));
  }
  return std::string(resolved.get());
}

Result<std::string> workspaceFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return fail(std::string(kChooseFolder));
  auto real = realpath(folder);
  if (!real) return fail(std::string(kChooseFolder));
  struct stat st;
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(kNotAFolder));
  }
  return *real;
}

std::string claudeProjectFolder(std::string_view configDir, std::string_view workFolder) {
  std::string name;
  name.reserve(workFolder.size());
  for (size_t i = 0; i < workFolder.size();) {
    utf8::Rune r = utf8::decode(workFolder, i);
    name += asciiAlnum(r.cp) && r.len == 1 ? static_cast<char>(r.cp) : '-';
    i += r.len;
  }
  return joinPath(joinPath(configDir, "projects"), name);
}

}  // namespace brevant
