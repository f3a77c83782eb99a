#include "server/workspace/git.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "server/workspace/texts.h"

extern char** environ;

namespace brevant {
namespace {

// The variables git 2.39 names as local to a repository, used when git cannot be asked,
// and the ones removed whatever git answers.
constexpr std::string_view kLocalVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};
// A program git runs for every diff: it must not come from the server's parent.
constexpr std::string_view kExternalDiff = "GIT_EXTERNAL_DIFF";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> serverEnvironment() {
  std::vector<std::string> out;
  if (environ) {
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
  }
  return out;
}

// Asks git for its list of repository-local variables. It is run with nothing of the
// server's environment but PATH, so the answer cannot be bent by the variables it names.
// nullopt when git cannot answer.
std::optional<std::vector<std::string>> askLocalVariables() {
  std::vector<std::string> env;
  if (const char* path = ::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  RunOptions opts = runOptions(command(Context::withTimeout(kGitTimeout), "git",
                                       {"rev-parse", "--local-env-vars"}, {}, std::move(env)));
  opts.outputCap = 64 * 1024;
  auto ran = run(opts);
  if (!ran || ran->timedOut || ran->status.code != 0 || ran->outTruncated) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) names.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return names;
}

// git's answer, asked once per process; a failed question is asked again next time (git may
// have been installed meanwhile).
std::vector<std::string> localVariables() {
  static std::mutex mu;
  static std::optional<std::vector<std::string>> cached;
  {
    std::lock_guard hold(mu);
    if (cached) return *cached;
  }
  auto asked = askLocalVariables();
  if (!asked) return {};
  std::lock_guard hold(mu);
  cached = std::move(asked);
  return *cached;
}

std::string exitText(const RunResult& r, Duration limit) {
  if (r.timedOut) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return strprintf("git did not finish within %lld ms", static_cast<long long>(ms));
  }
  if (r.stopped) return "git was stopped";
  if (r.status.signal != 0) return strprintf("git ended by signal %d", r.status.signal);
  return strprintf("exit status %d", r.status.code);
}

// The path of `inner` relative to `root` ("" when they are the same), both absolute and
// clean; nullopt when inner does not lie in root.
std::optional<std::string> relativeTo(const std::string& root, const std::string& inner) {
  std::string r = cleanPath(root);
  std::string i = cleanPath(inner);
  if (r.empty() || r.front() != '/' || i.empty() || i.front() != '/') return std::nullopt;
  if (i == r) return std::string();
  std::string lead = r == "/" ? r : r + "/";
  if (!i.starts_with(lead)) return std::nullopt;
  return i.substr(lead.size());
}

}  // namespace

const RE2& notRepo() {
  static const RE2 re("(?i)not a git repository");
  return re;
}

const RE2& noRevision() {
  static const RE2 re("(?i)Needed a single revision|unknown revision|bad revision");
  return re;
}

std::vector<std::string> gitRemovedVariables() {
  std::set<std::string> names;
  for (std::string_view n : kLocalVariables) names.emplace(n);
  for (const std::string& n : localVariables()) names.insert(upper(n));
  names.emplace(kExternalDiff);
  return {names.begin(), names.end()};
}

std::vector<std::string> gitEnvFrom(const std::vector<std::string>& base,
                                    const std::vector<std::string>& removed) {
  std::set<std::string> drop;
  for (const std::string& n : removed) drop.insert(upper(n));
  std::vector<std::string> out;
  out.reserve(base.size() + 2);
  for (const std::string& entry : base) {
    std::string_view name(entry);
    name = name.substr(0, name.find('='));
    if (drop.contains(upper(name))) continue;
    out.push_back(entry);
  }
  // Later entries win, so these replace any value the server had.
  out.emplace_back("GIT_LITERAL_PATHSPECS=1");
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  return out;
}

std::vector<std::string> gitEnv() { return gitEnvFrom(serverEnvironment(), gitRemovedVariables()); }

GitResult<std::string> runGit(const std::string& folder, const std::vector<std::string>& args,
                              Duration limit) {
  std::vector<std::string> argv = {"--no-optional-locks", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts =
      runOptions(command(Context::withTimeout(limit), "git", std::move(argv), folder, gitEnv()));
  // One byte past the limit is enough to tell an output that is too long.
  opts.outputCap = kGitOutputMax + 1;
  auto ran = run(opts);
  if (!ran) {
    GitError e;
    e.notFound = codeOf(ran.error()) == kProgramMissing;
    e.err = std::move(ran.error());
    return std::unexpected(std::move(e));
  }
  if (ran->timedOut || ran->stopped || ran->status.code != 0) {
    GitError e;
    e.stderrText = std::move(ran->err);
    e.err = Problem{ErrorKind::Invalid, exitText(*ran, limit), {}};
    return std::unexpected(std::move(e));
  }
  if (ran->outTruncated || ran->out.size() > kGitOutputMax) {
    GitError e;
    e.err = Problem{ErrorKind::Invalid, std::string(kGitOutputTooLarge), {}};
    return std::unexpected(std::move(e));
  }
  return std::move(ran->out);
}

Result<RepoInfo> repository(const std::string& folder) {
  RepoInfo info;
  auto top = runGit(folder, {"rev-parse", "--show-toplevel"});
  if (!top) {
    if (top.error().notFound) {
      info.reason = kGitMissing;
      return info;
    }
    if (RE2::PartialMatch(top.error().stderrText, notRepo())) return info;
    return fail(std::string(kGitUnreadable));
  }
  info.root = trim(*top);
  auto resolved = realpath(folder);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto prefix = relativeTo(info.root, *resolved);
  if (!prefix) return fail(std::string(kRepoScopeUnknown));
  info.prefix = std::move(*prefix);
  info.available = true;

  auto head = runGit(folder, {"rev-parse", "--verify", "HEAD"});
  if (head) {
    info.head = trim(*head);
  } else if (!RE2::PartialMatch(head.error().stderrText, noRevision())) {
    return std::unexpected(std::move(head.error().err));
  }
  auto branch = runGit(folder, {"symbolic-ref", "--short", "HEAD"});
  if (branch) {
    info.branch = trim(*branch);
  } else if (!info.head.empty()) {
    info.branch = info.head.substr(0, 8);
  } else {
    info.branch = kNewRepository;
  }
  return info;
}

}  // namespace brevant
