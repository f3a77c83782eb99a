// The workspace's git runner: git started in one fixed, quiet way for the views that
// compare a work folder with its repository, and the facts about that repository (its top
// folder, where the work folder lies in it, the commit and branch of HEAD). It never
// changes a repository: no optional locks are taken and no file-system monitor runs.
//
// git finds the repository from the folder alone: the variables through which a parent
// process (a git hook that started the server, say) points git at another repository,
// index, object store or configuration are removed from its environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/problem.h"
#include "base/sync.h"

namespace brevant {

inline constexpr std::chrono::seconds kGitTimeout{12};
// The most standard output a git run may give; one byte more fails the run.
inline constexpr size_t kGitOutputMax = 4194304;
inline constexpr std::string_view kGitOutputTooLarge = "git output too large";

// The failure of one git run. Its message is the message of `err`; the standard error text
// is only tested against patterns and never shown.
struct GitError {
  bool notFound = false;  // the git program was not found
  std::string stderrText;  // what git wrote to its standard error; empty for a too-long output
  Problem err;  // the start failure, non-zero exit, kill after the time limit, or too long
};

template <typename T>
using GitResult = std::expected<T, GitError>;

// git's standard error when the folder lies in no repository.
const RE2& notRepo();
// git's standard error when a revision (HEAD of a repository without commits) is unknown.
const RE2& noRevision();

// The variables the environment of every git run leaves out: those git itself names as
// local to a repository (`git rev-parse --local-env-vars`), a fixed list of the same when
// git cannot be asked, and GIT_EXTERNAL_DIFF.
std::vector<std::string> gitRemovedVariables();
// The given environment ("NAME=value" entries) without the removed names, compared in upper
// case, followed by GIT_LITERAL_PATHSPECS=1 and GIT_TERMINAL_PROMPT=0.
std::vector<std::string> gitEnvFrom(const std::vector<std::string>& base,
                                    const std::vector<std::string>& removed);
// The environment of every git child: the server's own, cleaned as above.
std::vector<std::string> gitEnv();

// Runs `git --no-optional-locks -c core.fsmonitor=false <args...>` in the folder with an
// empty standard input, killing it once the limit has passed. Gives git's standard output.
GitResult<std::string> runGit(const std::string& folder, const std::vector<std::string>& args,
                              Duration limit = kGitTimeout);

// What `repository` reports about a work folder.
struct RepoInfo {
  bool available = false;  // the folder lies in a git repository that can be used
  std::string reason;  // why git cannot be used, when worth telling the user
  std::string root;  // the repository's top folder
  std::string prefix;  // the work folder relative to root, "/" separators; "" at the top
  std::string head;  // the full id of HEAD's commit; "" without commits
  std::string branch;  // HEAD's branch, the first 8 characters of head when detached
};

// The repository facts of a work folder. A folder without git (or git missing) is no
// error: the result is then not available.
Result<RepoInfo> repository(const std::string& folder);

}  // namespace brevant
