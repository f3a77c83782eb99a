// Work copies: a git worktree on a branch of its own beside the user's repository, in which
// a conversation's agent works without touching the user's folder. This file holds the git
// mechanics: running git for a copy (`gitIn`), telling whether a folder can have one
// (`workCopyRoot`), making it with the folder's uncommitted changes and its ignored .env
// files (`makeWorkCopy`), the tree of a folder's present state (`stateTree`), the three-way
// merge of tree objects that brings a copy's change into the original folder
// (`mergeWorkCopy`) and the removal (`removeWorkCopy`).
//
// Nothing here takes the application lock or changes shared state: callers read the record
// (`WorkCopy::from`) with the lock held, run these with the lock released and write the
// record changes after they have taken the lock again.
//
// Copies of a repository T live in `<parent of T>/.brevant-copies/<last element of T>-<8 hex>`
// on the branch `brevant/<the same 8 hex>`. The removal deletes by hand only a folder of
// exactly that shape, so a damaged record can never make it delete the repository itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/components.h"

namespace brevant {

// A git run of a copy is ended after this long unless its caller lifts the limit.
inline constexpr std::chrono::seconds kWorkCopyGitTimeout{120};
// The most standard output a git run collects when the caller sets no cap of its own; one
// byte more fails the run.
inline constexpr size_t kWorkCopyOutputMax = size_t{256} << 20;
// The Problem code of a merge that found the copy unchanged since its `base`.
inline constexpr std::string_view kNothingToMergeCode = "NOTHING_TO_MERGE";
// The folder beside a repository that holds its copies.
inline constexpr std::string_view kWorkCopiesFolder = ".brevant-copies";

struct GitInOptions {
  // Environment entries that follow the cleaned server environment, so they win.
  std::vector<std::string> env;
  // Standard input; absent, git reads an empty, closed input.
  std::optional<std::string> input;
  // The most bytes of standard output to read; 0 means kWorkCopyOutputMax. At the cap git is
  // ended. Unless `capIsResult`, a run that reached the cap fails.
  size_t cap = 0;
  // A run that reached the cap answers the bytes read so far with `capped` set.
  bool capIsResult = false;
  // When set, a failed run leaves its standard output here (git merge-tree reports a
  // conflicted merge as a failure whose output still names the merged tree).
  std::string* failedOutput = nullptr;
  // When set, a run that ended by itself leaves its exit code here; -1 otherwise.
  int* exitCode = nullptr;
  // False runs git without kWorkCopyGitTimeout: for a write into the user's folder, which
  // must not be cut off halfway.
  bool timeLimit = true;
  // A stop request ends git.
  std::stop_token stop;
};

struct GitOutput {
  std::string out;  // standard output, whole, or its first `cap` bytes when capped
  bool capped = false;  // git was ended at the cap (only with capIsResult)
};

// Runs `git -c core.fsmonitor=false -c core.quotepath=false <args...>` in the folder with
// the workspace's git environment followed by the options' entries, ended after
// kWorkCopyGitTimeout (unless the options lift it) or at a stop request. A failure is Invalid:
// "git <first argument>: <exit>: <stderr>".
Result<GitOutput> gitIn(const std::string& folder, const std::vector<std::string>& args,
                        const GitInOptions& options = {});
// gitIn's output as trimmed text.
Result<std::string> gitLine(const std::string& folder, const std::vector<std::string>& args);

// The tree id of the folder's present state: every change staged (`git add -A`) and written
// as a tree. Untracked files that are not ignored belong to it, ignored ones do not. With
// `privateIndex` the folder's own index is left alone: the staging runs on a copy of it (or
// on HEAD's tree when the folder has no index) in a private temporary folder; without, the
// folder's own index is used and holds every change afterwards. A stop request ends it.
Result<std::string> stateTree(const std::string& folder, bool privateIndex,
                              std::stop_token stop = {});

// 2n lower-case hexadecimal digits from the system's random source.
std::string randomHex(size_t bytes);

// The repository's top folder when a copy can be made of the folder; otherwise an Invalid Problem
// saying why.
Result<std::string> workCopyRoot(const std::string& folder);

// The fields of a `worktree` record the git operations use, read with the lock held.
struct WorkCopy {
  std::string root;  // top folder of the repository
  std::string origin;  // the folder the conversation worked in
  std::string path;  // the copy's folder
  std::string branch;  // "brevant/<8 hex>"
  std::string base;  // the tree both sides last agreed on
  int port = 0;

  static WorkCopy from(const Value& record);
};

// The conversation's folder inside the new copy and the new "active" `worktree` record.
using MadeWorkCopy = NewWorkCopy;

// Makes a copy of the repository that holds the folder, with the port range's first port.
// On failure nothing of the copy remains but the copies folder.
Result<MadeWorkCopy> makeWorkCopy(const std::string& folder, int port);

// Copies the ignored .env files of the repository (not inside an ignored folder) into the
// copy, each created exclusively with its source's permission bits; a file that cannot be
// copied is skipped.
void copyEnvFiles(const std::string& root, const std::string& copy);

struct MergeOutcome {
  std::vector<std::string> files;  // names taken into the original folder (clean merge)
  std::vector<std::string> conflicts;  // names that got conflict markers in the copy
  Value changes;  // record changes to write: {"base"} and, after a clean merge, {"mergedAt"}
};

// Brings the copy's change since `base` into the original folder by a three-way merge of
// trees. An unchanged copy fails with kNothingToMergeCode; conflicts are written into the
// copy's files, never into the original folder. A stop request ends the git runs that read
// and prepare; the patch, once it is being applied to the original folder, runs to its end
// without a time limit. Its failure for another reason than a patch that does not apply
// (git not started, ended by a signal, a fatal error) is a Problem of its own.
Result<MergeOutcome> mergeWorkCopy(const WorkCopy& copy, std::stop_token stop = {});

// Removes the copy's folder and its branch. `git worktree remove` is tried up to five times,
// `retryWait` apart; between tries the folder is deleted by hand when it has the shape of a
// copy of the record's root. A stop request ends the git runs and the waits: the removal then
// fails as one that did not succeed.
Result<> removeWorkCopy(const WorkCopy& copy, Duration retryWait = std::chrono::seconds(1),
                        std::stop_token stop = {});

// The application's WorkCopies: makeWorkCopy and removeWorkCopy.
std::unique_ptr<WorkCopies> newWorkCopies();

}  // namespace brevant
