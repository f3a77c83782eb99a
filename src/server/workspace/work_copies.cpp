/*
 * Gives a git repository a second worktree on its own branch in a folder beside it, later merges
 * the work done there back into the original folder, and removes the worktree again. Each step
 * runs git through gitIn. makeWorkCopy records the tree id of the copy's starting state as the
 * base. mergeWorkCopy snapshots both folders as trees, merges them against that base, and patches
 * the original on a clean result or writes the conflicts into the copy. Each merge returns a new
 * base, which must reach the record before the next merge, or changes already exchanged are
 * compared again. removeWorkCopy checks the recorded path before it deletes anything.
 */
#include "server/workspace/work_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "server/core/record_views.h"
#include "server/workspace/git.h"
#include "server/workspace/texts.h"

namespace brevant {
namespace {

// The fixed identity of the merge's commits; the address names no real domain.
const std::vector<std::string>& mergeIdentity() {
  static const std::vector<std::string> env = {
      "GIT_AUTHOR_NAME=Brevant", "GIT_AUTHOR_EMAIL=merge@brevant.invalid",
      "GIT_COMMITTER_NAME=Brevant", "GIT_COMMITTER_EMAIL=merge@brevant.invalid"};
  return env;
}
constexpr std::string_view kMergeMessage = "brevant merge";
constexpr std::string_view kBranchPrefix = "brevant/";

// The third field stays empty here; mergeWorkCopy fills it with a code in the one case that
// callers must tell apart, having nothing to merge.
Problem refusal(std::string_view text) {
  return Problem{ErrorKind::Invalid, std::string(text), {}};
}

// The time limit and the stop request are tested first, because a run ended that way would
// otherwise be reported by its signal or exit status, which hides the cause.
std::string exitText(const RunResult& r) {
  if (r.timedOut) return "git did not finish in time";
  if (r.stopped) return "git was stopped";
  if (r.status.signal != 0) return strprintf("signal %d", r.status.signal);
  return strprintf("exit status %d", r.status.code);
}

// A TMPDIR that is set but empty counts as unset; otherwise the folder name would be joined to an
// empty path.
std::string tempFolder() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// A private folder of the system's temporary folder (0700), removed with everything in it
// when the object goes.
class PrivateTemp {
 public:
  explicit PrivateTemp(std::string prefix) {
    // mkdtemp replaces the six X characters in place, so it needs this writable string. When it
    // fails, path_ stays empty and made() returns false, which callers must check before using
    // path().
    std::string pattern = joinPath(tempFolder(), prefix + "XXXXXX");
    if (::mkdtemp(pattern.data())) path_ = std::move(pattern);
  }
  ~PrivateTemp() {
    if (path_.empty()) return;
    // The error_code overload keeps remove_all from throwing its filesystem errors out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two objects holding one path would each delete the folder, the first while the second still
  // uses it.
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path of `inner` relative to `root` when it lies in it ("." for root itself).
std::optional<std::string> placeIn(const std::string& root, const std::string& inner) {
  // The comparison is by text and resolves no links. With root /a/repo, /a/repo/sub gives "sub",
  // while /a/repo2 gives nothing because the slash added to the root must match too. A root of "/"
  // already ends in that slash.
  std::string r = cleanPath(root);
  std::string i = cleanPath(inner);
  if (i == r) return std::string(".");
  std::string lead = r == "/" ? r : r + "/";
  if (!i.starts_with(lead)) return std::nullopt;
  return i.substr(lead.size());
}

// Reads the output of git's -z option, where names may contain spaces or line breaks. Empty items
// are dropped, so "a", NUL, "b", NUL gives two names.
std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\0');
    std::string_view item = text.substr(0, end);
    if (!item.empty()) out.emplace_back(item);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Unlike splitNul this keeps empty lines, so positions hold: mergeWorkCopy takes the first element
// as the tree id. A final line break adds no empty last element.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The folder of a repository's copies: made 0700 when missing, so that a repository kept
// private by its own folder's permissions stays private in its copies; an existing one must
// be a real folder of this user, since the copies, with the repository's files and .env
// files, are made inside it.
Result<std::string> copiesFolder(const std::string& root) {
  std::string folder = joinPath(dirName(root), kWorkCopiesFolder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(refusal(kCopiesFolderNotMade));
  }
  struct stat st;
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test even when its
  // target belongs to this user.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(refusal(kCopiesFolderNotMade));
  }
  // The leading dot hides the folder on this platform.
  return folder;
}

// Whether `path` is, links resolved, a copy folder of the repository `root`: directly in the
// copies folder beside it, named after its last element, a hyphen and 8 hex digits, and a
// real folder itself. Only such a folder is ever deleted by hand.
bool copyShaped(const std::string& root, const std::string& path) {
  // The tests by text come first, then those on the disk. A relative root is refused, since its
  // meaning would depend on the current folder.
  std::string cleanRoot = cleanPath(root);
  std::string cleanCopy = cleanPath(path);
  if (cleanRoot.empty() || cleanCopy.empty() || cleanRoot.front() != '/') return false;
  std::string copies = joinPath(dirName(cleanRoot), kWorkCopiesFolder);
  if (dirName(cleanCopy) != copies) return false;
  // The repository's name is quoted because it may hold pattern characters: for "my.app" the dot
  // matches only a dot, so "my.app-1a2b3c4d" passes and "myxapp-1a2b3c4d" does not.
  const std::string pattern = RE2::QuoteMeta(lastElement(cleanRoot)) + "-[0-9a-f]{8}";
  if (!RE2::FullMatch(lastElement(cleanCopy), pattern)) return false;
  struct stat st;
  if (::lstat(copies.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Both sides are resolved before they are compared, so a repository reached through a linked
  // parent still passes, while a copies folder that leads elsewhere does not.
  auto realCopies = realpath(copies);
  auto realParent = realpath(dirName(cleanRoot));
  if (!realCopies || !realParent || *realCopies != joinPath(*realParent, kWorkCopiesFolder)) {
    return false;
  }
  // A copy that no longer exists is accepted, so that removal can still clear git's registration
  // and the branch after the folder has gone.
  if (::lstat(cleanCopy.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
  return true;
}

// Only ENOENT counts as gone. Another error, such as a denied permission, leaves the answer at
// false, and a link whose target is missing still exists as a name.
bool gone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Opens (making when missing) the folders of `relative` beneath the open folder, refusing
// every link on the way.
std::expected<UniqueFd, int> folderBeneath(int top, const std::string& relative) {
  // Works on a duplicate, so the caller keeps its own descriptor for the next file. An empty
  // `relative` returns this duplicate of the top folder.
  UniqueFd at(::dup(top));
  if (!at.valid()) return std::unexpected(errno);
  std::string_view rest = relative;
  while (!rest.empty()) {
    size_t end = rest.find('/');
    std::string name(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EXDEV);
    // An element that exists already is fine here, whatever it is; the open below decides whether
    // it is a folder. For "a/b" the order is make a, open a, make b inside it, open b.
    if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    auto next = openat2Beneath(at.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next) return next;
    at = std::move(*next);
  }
  return at;
}

// Copies one regular file `relative` of the repository into the copy; false on any failure.
bool copyEnvFile(int fromTop, int toTop, const std::string& relative) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the fstat below then
  // refuses anything but a regular file. It checks the opened descriptor, so the file tested is
  // the file read.
  auto source = openat2Beneath(fromTop, relative, O_RDONLY | O_NONBLOCK);
  if (!source) return false;
  struct stat st;
  if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string parent = relative.find('/') == std::string::npos ? std::string() : dirName(relative);
  auto folder = folderBeneath(toTop, parent);
  if (!folder) return false;
  // O_EXCL leaves a file that the copy already has untouched and makes this call fail instead. The
  // permission bits follow the source, less the umask, so a 0600 file stays 0600 or stricter.
  UniqueFd target(::openat(folder->get(), lastElement(relative).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 0777));
  if (!target.valid()) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(source->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // write may take fewer bytes than asked, so the rest of the block is offered again until all n
    // bytes are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(target.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Takes the copy and its branch away after a failed creation; outcomes are ignored.
void undoCopy(const std::string& root, const std::string& copy, const std::string& branch) {
  (void)gitIn(root, {"worktree", "remove", "--force", copy});
  (void)gitIn(root, {"branch", "-D", branch});
}

// Builds the fields a merge changes in the copy's record: the next base, and the time of the merge
// only when it was clean.
Value nowRecordChanges(std::string base, bool clean) {
  Value changes = Value::object({{"base", std::move(base)}});
  if (clean) changes.set("mergedAt", nowISO());
  return changes;
}

// The index file of the folder's repository (of its worktree, for a linked one). Read from
// the folder's .git when the folder is a top folder, which saves a git run; git is asked
// otherwise.
Result<std::string> ownIndex(const std::string& folder) {
  const std::string dotGit = joinPath(folder, ".git");
  struct stat st;
  if (::lstat(dotGit.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return joinPath(dotGit, "index");
    // A linked worktree has a file here instead of a folder, with one line naming its git folder.
    // "gitdir: /a/repo/.git/worktrees/x" gives /a/repo/.git/worktrees/x/index; a relative name is
    // taken from `folder`. Any other content falls through to asking git.
    if (S_ISREG(st.st_mode)) {
      auto text = readFile(dotGit, 4096);
      std::string_view line = text ? trim(*text) : std::string_view();
      if (line.starts_with("gitdir: ") && line.find('\n') == std::string_view::npos) {
        std::string dir(trim(line.substr(8)));
        if (!dir.starts_with('/')) dir = joinPath(folder, dir);
        return joinPath(dir, "index");
      }
    }
  }
  return gitLine(folder, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
}

}  // namespace

Result<GitOutput> gitIn(const std::string& folder, const std::vector<std::string>& args,
                        const GitInOptions& options) {
  // These settings must precede the subcommand. The first keeps git from using a file system
  // monitor the user configured; the second prints non-ASCII names as they are instead of as octal
  // escapes, which mergeWorkCopy needs for its list of conflicts.
  std::vector<std::string> argv = {"-c", "core.fsmonitor=false", "-c", "core.quotepath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = gitEnv();
  env.insert(env.end(), options.env.begin(), options.env.end());
  // Without the time limit the run still obeys options.stop; a caller that needs git to finish
  // must leave both out, as the patch step in mergeWorkCopy does.
  Context ctx = options.timeLimit ? Context::withTimeout(kWorkCopyGitTimeout, options.stop)
                                  : Context{options.stop};
  RunOptions opts =
      runOptions(command(std::move(ctx), "git", std::move(argv), folder, std::move(env)));
  if (options.input) opts.input = *options.input;
  opts.outputCap = options.cap > 0 ? options.cap : kWorkCopyOutputMax;
  opts.endAtCap = true;
  const std::string subcommand = args.empty() ? std::string() : args.front();
  auto ran = run(opts);
  if (options.exitCode) {
    // -1 stands for a run that did not start or did not end by itself, so a caller that sees 1
    // knows that git itself answered 1.
    const bool ended = ran && !ran->timedOut && !ran->stopped && ran->status.signal == 0;
    *options.exitCode = ended ? ran->status.code : -1;
  }
  if (!ran) {
    return std::unexpected(
        Problem{ErrorKind::Invalid,
                strprintf("git %s: %s: ", subcommand.c_str(), ran.error().Message.c_str()),
                {}});
  }
  // Tested before the exit status, because a run ended at the cap has no meaningful status. The
  // output is cut off, so it is an error unless the caller asked for it with capIsResult, and then
  // the flag is true.
  if (ran->outTruncated) {
    if (options.capIsResult) return GitOutput{std::move(ran->out), true};
    return std::unexpected(Problem{
        ErrorKind::Invalid,
        strprintf("git %s: output longer than %zu bytes", subcommand.c_str(), opts.outputCap),
        {}});
  }
  if (ran->timedOut || ran->stopped || ran->status.code != 0) {
    // Some git commands report a result through a non-zero status: merge-tree exits with 1 on
    // conflicts and still prints the tree and the names. This hands that output over beside the
    // error.
    if (options.failedOutput) *options.failedOutput = std::move(ran->out);
    std::string err(trim(ran->err));
    return std::unexpected(Problem{
        ErrorKind::Invalid,
        strprintf("git %s: %s: %s", subcommand.c_str(), exitText(*ran).c_str(), err.c_str()),
        {}});
  }
  return GitOutput{std::move(ran->out), false};
}

Result<std::string> gitLine(const std::string& folder, const std::vector<std::string>& args) {
  auto out = gitIn(folder, args);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::string(trim(out->out));
}

// Turns the folder's present files, untracked ones included and ignored untracked ones left out,
// into a tree object and returns its id. Equal content gives an equal id. With privateIndex the
// folder's own index, and so what the user has staged, stays as it was; without it everything gets
// staged there. The objects go into the repository's store either way.
Result<std::string> stateTree(const std::string& folder, bool privateIndex, std::stop_token stop) {
  GitInOptions opts;
  opts.stop = stop;
  // Declared at function level so that the temporary index outlives write-tree; it is removed on
  // each return, failures included.
  std::optional<PrivateTemp> temp;
  if (privateIndex) {
    temp.emplace("brevant-merge-");
    if (!temp->made()) return fail("private index folder not made");
    std::string index = joinPath(temp->path(), "index");
    opts.env.push_back("GIT_INDEX_FILE=" + index);
    // Seeded with the folder's own index, so that tracked files an ignore rule matches stay
    // in the tree and unchanged files are not hashed again; HEAD's tree without one.
    auto own = ownIndex(folder);
    if (!own) return std::unexpected(std::move(own.error()));
    // With neither an index nor a commit the private index starts empty, and the add below fills
    // it from the files alone.
    if (fileExists(*own)) {
      if (auto copied = copyFile(*own, index); !copied) return std::unexpected(copied.error());
    } else if (auto head = gitIn(folder, {"rev-parse", "--verify", "-q", "HEAD"}, opts); head) {
      if (auto read = gitIn(folder, {"read-tree", "HEAD"}, opts); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
  }
  if (auto added = gitIn(folder, {"add", "-A"}, opts); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto tree = gitIn(folder, {"write-tree"}, opts);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return std::string(trim(tree->out));
}

// Gives two digits per byte, so 4 bytes make the 8 digits that copyShaped and removeWorkCopy's
// branch pattern expect. The loop reads unsigned bytes because a negative char would index outside
// the digits: 0xaf gives "a" from c >> 4 and "f" from c & 15.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> workCopyRoot(const std::string& folder) {
  auto top = gitLine(folder, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::unexpected(refusal(kCopyNotGit));
  // A commit is required because makeWorkCopy starts the new branch at HEAD.
  if (!gitIn(*top, {"rev-parse", "--verify", "HEAD"})) {
    return std::unexpected(refusal(kCopyNoCommit));
  }
  return *top;
}

WorkCopy WorkCopy::from(const Value& record) {
  WorkCopy w;
  // A record that is not an object gives the default WorkCopy, and a port that is not a number
  // gives 0.
  if (!record.isObject()) return w;
  w.root = str(record, "root");
  w.origin = str(record, "origin");
  w.path = str(record, "path");
  w.branch = str(record, "branch");
  w.base = str(record, "base");
  Value port = record.get("port");
  w.port = port.isNumber() ? static_cast<int>(port.asNumber()) : 0;
  return w;
}

Result<MadeWorkCopy> makeWorkCopy(const std::string& folder, int port) {
  auto root = workCopyRoot(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string& top = *root;

  std::optional<std::string> place = placeIn(top, folder);
  // git may report the top folder with links resolved while `folder` is still written through a
  // link. If /home/u/link leads to /srv/repo, then /home/u/link/sub is not under /srv/repo by
  // text, but its real path is, and the place becomes "sub".
  if (!place || place->starts_with("..")) {
    auto resolved = realpath(folder);
    place = resolved ? placeIn(top, *resolved) : std::nullopt;
  }
  // When the place stays unknown, the copy's top folder is used.
  if (!place || place->starts_with("..")) place = ".";

  // One random value names both the folder and the branch: repository "app" with 1a2b3c4d gives
  // app-1a2b3c4d and brevant/1a2b3c4d.
  const std::string hex = randomHex(4);
  auto copies = copiesFolder(top);
  if (!copies) return std::unexpected(std::move(copies.error()));
  const std::string copy = joinPath(*copies, lastElement(top) + "-" + hex);
  const std::string branch = std::string(kBranchPrefix) + hex;

  // The stash commit belongs to no branch and is never shown; the fixed identity lets it
  // be made where the user has configured none.
  GitInOptions identity;
  identity.env = mergeIdentity();
  // stash create writes a commit of the uncommitted changes and prints its id without touching the
  // files or the stash list. With no changes it prints nothing, and the apply step below is
  // skipped.
  auto stash = gitIn(top, {"stash", "create"}, identity);
  const std::string stashed = stash ? std::string(trim(stash->out)) : std::string();

  if (auto added = gitIn(top, {"worktree", "add", "-q", "-b", branch, copy, "HEAD"}); !added) {
    return std::unexpected(
        refusal(std::string(kCopyNotAdded) + jsSlice(added.error().Message, 0, 200)));
  }
  if (!stashed.empty()) {
    // The id resolves inside the copy because worktrees of one repository share their objects.
    // From here on a failure must undo the worktree and the branch, since both exist by now.
    if (!gitIn(copy, {"stash", "apply", "-q", stashed})) {
      undoCopy(top, copy, branch);
      return std::unexpected(refusal(kCopyChangesNotCarried));
    }
  }
  // Comes before the base is taken, so a copied file that git add does pick up belongs to the
  // starting state and does not look like work done in the copy.
  copyEnvFiles(top, copy);
  // The copy has an index of its own, so staging in it leaves the user's index alone. The base
  // includes the changes carried over; a base of HEAD would make the first merge offer them to the
  // original again.
  auto start = stateTree(copy, false);
  if (!start) {
    undoCopy(top, copy, branch);
    return std::unexpected(refusal(kCopyStartNotRecorded));
  }
  MadeWorkCopy made;
  // Keeps the caller's position inside the repository: a request for the subfolder "sub" gets the
  // copy's "sub".
  made.folder = *place == "." ? copy : joinPath(copy, *place);
  // WorkCopy::from reads these keys back, so a key renamed here must be renamed there. `root` is
  // the repository's top folder, `origin` the folder as it was asked for.
  made.record = Value::object({{"root", top},
                               {"origin", folder},
                               {"path", copy},
                               {"branch", branch},
                               {"base", *start},
                               {"port", port},
                               {"state", WorkCopyRecord::kActive},
                               {"createdAt", nowISO()}});
  return made;
}

void copyEnvFiles(const std::string& root, const std::string& copy) {
  auto listed =
      gitIn(root, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
  if (!listed) return;
  UniqueFd from(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!from.valid() || !to.valid()) return;
  for (const std::string& entry : splitNul(listed->out)) {
    if (entry.ends_with('/') || !lastElement(entry).starts_with(".env")) continue;
    (void)copyEnvFile(from.get(), to.get(), entry);
  }
}

Result<MergeOutcome> mergeWorkCopy(const WorkCopy& w, std::stop_token stop) {
  auto copyState = stateTree(w.path, false, stop);
  if (!copyState) return std::unexpected(refusal(kCopyStateUnread));
  const std::string& k = *copyState;
  // Tree ids depend on content alone, so equal ids mean that nothing differs from the base, even
  // if files were edited and changed back.
  if (k == w.base)
    return std::unexpected(
        Problem{ErrorKind::Invalid, "nothing to merge", std::string(kNothingToMergeCode)});

  // Uses a private index, because this is the user's own folder and its staged changes must stay
  // as they are.
  auto originalState = stateTree(w.root, true, stop);
  if (!originalState) return std::unexpected(refusal(kOriginalStateUnread));
  const std::string& o = *originalState;

  GitInOptions identity;
  identity.env = mergeIdentity();
  identity.stop = stop;
  // merge-tree finds its base through commit history, so the bare trees are wrapped in commits.
  // They belong to no branch. Signing is turned off because a configured signing key could prompt
  // or fail.
  auto commit = [&](const std::string& tree, const std::string& parent) -> Result<std::string> {
    std::vector<std::string> args = {"commit-tree", "--no-gpg-sign", tree, "-m",
                                     std::string(kMergeMessage)};
    if (!parent.empty()) {
      args.emplace_back("-p");
      args.push_back(parent);
    }
    auto made = gitIn(w.root, args, identity);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::string(trim(made->out));
  };
  // This commit has no parent and is the parent of the other two, which makes it their only merge
  // base. A file changed in just one folder since the base then merges without conflict.
  auto baseCommit = commit(w.base, "");
  if (!baseCommit) return std::unexpected(refusal(kMergeNotPrepared));
  auto originalCommit = commit(o, *baseCommit);
  auto copyCommit = commit(k, *baseCommit);
  if (!originalCommit || !copyCommit) return std::unexpected(refusal(kMergeNotPrepared));

  std::string failedOut;
  GitInOptions mergeOpts = identity;
  mergeOpts.failedOutput = &failedOut;
  auto merged = gitIn(
      w.root,
      {"merge-tree", "--write-tree", "--name-only", "--no-messages", *originalCommit, *copyCommit},
      mergeOpts);
  // The first line is the id of the merged tree and the later ones are conflicted names. On
  // conflicts the same layout arrives through failedOut, because git exits with 1.
  std::vector<std::string> out = lines(merged ? merged->out : failedOut);
  const std::string tree = out.empty() ? std::string() : out.front();
  // An id has 40 hex digits with SHA-1 and 64 with SHA-256, so anything shorter means that git
  // failed outright and produced no merge.
  if (tree.size() < 40) {
    std::string why = merged ? std::string() : merged.error().Message;
    return std::unexpected(refusal(std::string(kMergeFailed) + jsSlice(why, 0, 200)));
  }

  MergeOutcome outcome;
  if (!merged) {
    // Replaces the copy's tracked files and index with the merged tree, conflict markers included.
    // The copy's state was written as tree k before this. The original folder is not touched, and
    // the conflicts are settled in the copy.
    if (!gitIn(w.path, {"read-tree", "-u", "--reset", tree})) {
      return std::unexpected(refusal(kConflictsNotMarked));
    }
    for (size_t i = 1; i < out.size(); ++i) {
      if (out[i].empty()) continue;
      if (std::find(outcome.conflicts.begin(), outcome.conflicts.end(), out[i]) ==
          outcome.conflicts.end()) {
        outcome.conflicts.push_back(out[i]);
      }
    }
    // The copy now contains the original's state o, so o becomes the base: the next merge sees
    // only what the copy has beyond it.
    outcome.changes = nowRecordChanges(o, false);
    return outcome;
  }

  GitInOptions reading;
  reading.stop = stop;
  // The list of names only informs the caller; if it cannot be read, files stays empty and the
  // merge goes on.
  if (auto names = gitIn(w.root, {"diff", "--no-ext-diff", "--name-only", "-z", o, tree}, reading);
      names) {
    outcome.files = splitNul(names->out);
  }
  // Plain patch text whatever the user's configuration says: no external diff program, no
  // text conversion, no colour, and the a/ b/ prefixes git apply expects.
  auto patch = gitIn(w.root,
                     {"diff", "--binary", "--no-ext-diff", "--no-textconv", "--no-color",
                      "--src-prefix=a/", "--dst-prefix=b/", o, tree},
                     reading);
  if (!patch) return std::unexpected(refusal(kMergePatchNotMade));
  // The patch is empty when the merged tree equals o, meaning the original already has the copy's
  // changes. The merge then still counts as clean.
  if (!blank(patch->out)) {
    // The one write into the user's folder runs to its end: cut off halfway, it could leave
    // part of the patch applied.
    GitInOptions apply;
    apply.input = std::move(patch->out);
    apply.timeLimit = false;
    int exit = -1;
    apply.exitCode = &exit;
    if (auto applied = gitIn(w.root, {"apply", "--whitespace=nowarn", "-"}, apply); !applied) {
      // git apply answers 1 for a patch that does not apply to the folder as it is now.
      if (exit == 1) return std::unexpected(refusal(kOriginalChangedMeanwhile));
      return std::unexpected(
          refusal(std::string(kMergeFailed) + jsSlice(applied.error().Message, 0, 200)));
    }
  }
  // The original now holds what the copy had at k, so only work done in the copy after k counts in
  // the next merge.
  outcome.changes = nowRecordChanges(k, true);
  return outcome;
}

Result<> removeWorkCopy(const WorkCopy& w, Duration retryWait, std::stop_token stop) {
  // Comes before any git call, since the path is taken from a stored record and remove_all below
  // deletes whatever it names.
  const bool shaped = copyShaped(w.root, w.path);
  if (!shaped) return std::unexpected(refusal(kCopyNotRemoved));
  GitInOptions opts;
  opts.stop = stop;
  // The waits between tries end at a stop request, so that shutdown does not wait for them.
  Signal stopped;
  // Declared after `stopped` so that it is destroyed first; its callback refers to that object.
  // With a stop requested earlier it fires at once, and the first wait ends immediately.
  std::stop_callback onStop(stop, [&stopped] { stopped.fire(); });
  for (int attempt = 1;; ++attempt) {
    if (gitIn(w.root, {"worktree", "remove", "--force", w.path}, opts)) break;
    std::error_code ignored;
    std::filesystem::remove_all(w.path, ignored);
    // git did not remove the worktree itself, so its registration may remain; prune drops entries
    // whose folder is missing.
    if (gone(w.path)) {
      (void)gitIn(w.root, {"worktree", "prune"}, opts);
      break;
    }
    // Five tries with four waits between them; the fifth failure returns without waiting.
    if (attempt == 5 || stopped.waitFor(retryWait)) {
      return std::unexpected(refusal(kCopyNotRemoved));
    }
  }
  // Only a branch named the way makeWorkCopy names them is deleted, so a record naming "main"
  // leaves that branch alone. It runs after the worktree has gone, because git refuses to delete a
  // branch that is checked out in one.
  static const RE2 branchShape("brevant/[0-9a-f]{8}");
  if (RE2::FullMatch(w.branch, branchShape)) {
    (void)gitIn(w.root, {"branch", "-D", w.branch}, opts);
  }
  return {};
}

namespace {

// Keeps no state of its own: each call is passed to the functions above, and Remove rebuilds the
// WorkCopy from its stored record first.
class GitWorkCopies : public WorkCopies {
 public:
  Result<NewWorkCopy> Make(const std::string& folder, int port) override {
    return makeWorkCopy(folder, port);
  }
  Result<> Remove(const Value& record) override { return removeWorkCopy(WorkCopy::from(record)); }
};

}  // namespace

std::unique_ptr<WorkCopies> newWorkCopies() { return std::make_unique<GitWorkCopies>(); }

}  // namespace brevant
