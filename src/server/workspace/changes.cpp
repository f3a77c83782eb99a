// Baselines of a work folder and its change list against a baseline or the last commit.
//
// A baseline is one JSON file of every file record of the work folder, written whole and
// exclusively; the pointer file `current` names the one in use and is only ever replaced by
// a rename, so a change list that runs during a capture reads the old or the new baseline,
// never a half-written one.
#include <errno.h>
#include <unistd.h>

#include <re2/re2.h>

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/workspace/attachments.h"
#include "server/workspace/files.h"
#include "server/workspace/git.h"
#include "server/workspace/paths.h"
#include "server/workspace/texts.h"

namespace brevant {

namespace {

constexpr size_t kBaselineFilesMax = 1000;
constexpr size_t kBaselineTextMax = 20971520;  // 20 MiB of text in one baseline
constexpr size_t kChangesMax = 1000;  // entries of one git change list
constexpr std::string_view kPointerFile = "current";
constexpr std::string_view kPointerNextSuffix = ".next";

const RE2& baselineId() {
  static const RE2 pattern("^[a-f0-9-]{36}$");
  return pattern;
}

// The files of the work folder for a capture or a snapshot list: hidden entries included,
// refused with `tooMany` past 1,000 files or when the walk stopped at its limit.
Result<std::vector<std::string>> walkedFiles(const std::string& folder, std::string_view tooMany) {
  auto walked = walk(folder, true);
  if (!walked) return std::unexpected(walked.error());
  if (walked->stopped || walked->files.size() > kBaselineFilesMax) {
    return fail(std::string(tooMany));
  }
  return std::move(walked->files);
}

std::unexpected<Problem> gitFailure(GitError e) { return std::unexpected(std::move(e.err)); }

// The pieces of git's output split at zero bytes; views into `out`.
std::vector<std::string_view> zeroSplit(std::string_view out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    parts.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool conflictCode(std::string_view code) {
  return code.find('U') != std::string_view::npos || code == "AA" || code == "DD";
}

std::string_view gitStatus(std::string_view code) {
  if (conflictCode(code)) return "conflict";
  if (code.find('D') != std::string_view::npos) return "deleted";
  if (code.find('A') == std::string_view::npos && code.find('?') == std::string_view::npos) {
    return "modified";
  }
  return "added";
}

Value changeEntry(std::string path, std::string_view status) {
  return Value::object({{"path", std::move(path)}, {"status", std::string(status)}});
}

// Whether the file now differs from its record in the baseline: by content hash when the
// baseline has one, by size and time for a file that was too large to hash then.
bool recordChanged(const Value& before, const Value& now) {
  const std::string& hash = str(before, "hash");
  if (!hash.empty()) return !now.contains("hash") || str(now, "hash") != hash;
  return !(now.get("size") == before.get("size")) ||
         str(now, "modified") != str(before, "modified");
}

Result<Array> snapshotEntries(const std::string& folder, const Value& saved) {
  auto walked = walkedFiles(folder, kChangesTooManyFiles);
  if (!walked) return std::unexpected(walked.error());
  std::unordered_set<std::string_view> present(walked->begin(), walked->end());
  Value files = saved.get("files");
  static const Object none;
  const Object& before = files.isObject() ? files.asObject() : none;

  Array entries;
  for (const auto& [path, record] : before) {
    if (!present.contains(path)) {
      entries.push_back(changeEntry(path, "deleted"));
      continue;
    }
    auto now = readFileRecord(folder, path, false);
    if (!now) return std::unexpected(now.error());
    if (recordChanged(record, *now)) entries.push_back(changeEntry(path, "modified"));
  }
  for (const std::string& path : *walked) {
    if (!before.contains(path)) entries.push_back(changeEntry(path, "added"));
  }
  return entries;
}

struct GitEntries {
  Array entries;
  bool truncated = false;
};

Result<GitEntries> gitEntries(const std::string& folder, const RepoInfo& repo) {
  auto status = runGit(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                "--no-renames", "--", "."});
  if (!status) return gitFailure(std::move(status.error()));

  // The files whose work-tree content differs from the HEAD commit: a file changed and
  // changed back, or staged and then restored, is listed by status but not here.
  const bool hasHead = !repo.head.empty();
  std::string diffOut;
  std::unordered_set<std::string_view> differs;
  if (hasHead) {
    auto diff = runGit(
        repo.root, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv", "--no-renames",
                    repo.head, "--", repo.prefix.empty() ? std::string(".") : repo.prefix});
    if (!diff) return gitFailure(std::move(diff.error()));
    diffOut = std::move(*diff);
    for (std::string_view path : zeroSplit(diffOut)) differs.insert(path);
  }

  const std::string under = repo.prefix.empty() ? std::string() : repo.prefix + "/";
  GitEntries out;
  for (std::string_view record : zeroSplit(*status)) {
    if (record.size() < 4) continue;
    std::string_view code = record.substr(0, 2);
    std::string_view repoPath = record.substr(3);
    if (!repoPath.starts_with(under)) continue;
    std::string path(repoPath.substr(under.size()));
    if (!relativeFile(Value(path))) continue;
    const bool conflict = conflictCode(code);
    if (hasHead && code.find('?') == std::string_view::npos && !conflict &&
        !differs.contains(repoPath)) {
      continue;
    }
    if (out.entries.size() == kChangesMax) {
      out.truncated = true;
      break;
    }
    Value entry = changeEntry(std::move(path), gitStatus(code));
    entry.set("code", std::string(code));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<std::string> WorkspaceFiles::baselinePath(const std::string& folder) {
  auto real = realpath(folder);
  if (!real) return std::unexpected(real.error());
  return joinPath(directory, sha(*real));
}

Result<std::optional<Value>> WorkspaceFiles::baseline(const std::string& folder) {
  auto where = baselinePath(folder);
  if (!where) return std::unexpected(where.error());
  auto pointer = readFileWithTime(joinPath(*where, kPointerFile));
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) return std::optional<Value>();
  std::string id(trim((*pointer)->text));
  if (!RE2::FullMatch(id, baselineId())) return fail(std::string(kBaselineUnreadable));
  auto file = readFileWithTime(joinPath(*where, id + ".json"));
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<Value>();
  auto parsed = parse((*file)->text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Value>(std::move(*parsed));
}

Result<Value> WorkspaceFiles::Capture(const std::string& folder,
                                      const std::function<Result<>()>& authorize) {
  auto walked = walkedFiles(folder, kCaptureTooManyFiles);
  if (!walked) return std::unexpected(walked.error());
  Value files = Value::object();
  size_t textBytes = 0;
  for (const std::string& path : *walked) {
    auto record = readFileRecord(folder, path, false);
    if (!record) return std::unexpected(record.error());
    record->erase("image");
    textBytes += str(*record, "text").size();
    if (textBytes > kBaselineTextMax) return fail(std::string(kCaptureTextTooLarge));
    files.set(path, std::move(*record));
  }
  if (auto allowed = authorize(); !allowed) return std::unexpected(allowed.error());

  auto where = baselinePath(folder);
  if (!where) return std::unexpected(where.error());
  const std::string id = uuid();
  const std::string at = nowISO();
  if (auto made = makeDirs(*where); !made) return std::unexpected(made.error());
  Value saved = Value::object({{"id", id}, {"at", at}, {"files", files}});
  if (auto written = writeNew(joinPath(*where, id + ".json"), stringify(saved)); !written) {
    return std::unexpected(written.error());
  }
  // The new baseline is complete on disk; only the pointer decides whether it is in use.
  if (auto allowed = authorize(); !allowed) return std::unexpected(allowed.error());

  // A `current.next` left by an earlier capture that stopped half-way is replaced.
  const std::string pointer = joinPath(*where, kPointerFile);
  const std::string next = pointer + std::string(kPointerNextSuffix);
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    return sysFail("remove", next, errno);
  }
  if (auto moved = replaceFile(pointer, id, kPointerNextSuffix); !moved) {
    return std::unexpected(moved.error());
  }
  return Value::object({{"at", at}, {"count", static_cast<double>(walked->size())}});
}

Result<Value> WorkspaceFiles::Changes(const std::string& folder, const std::string& base) {
  RepoInfo repo;
  std::string note;
  if (auto found = repository(folder); found) {
    repo = std::move(*found);
    note = repo.reason;
  } else if (base == "git") {
    return std::unexpected(found.error());
  } else {
    note = found.error().Message;
  }
  const bool usable = repo.available;

  auto saved = baseline(folder);
  if (!saved) return std::unexpected(saved.error());

  Value out = Value::object({{"git", usable}, {"base", base}});
  if (usable) {
    out.set("branch", repo.branch);
    if (!repo.head.empty()) out.set("head", repo.head.substr(0, 8));
  }
  if (*saved) out.set("baselineAt", (*saved)->get("at"));
  if (!note.empty()) out.set("note", note);

  if (base == "snapshot") {
    if (!*saved) {
      out.set("entries", Value::array());
      out.set("needsBaseline", true);
      return out;
    }
    auto entries = snapshotEntries(folder, **saved);
    if (!entries) return std::unexpected(entries.error());
    out.set("entries", Value(std::move(*entries)));
    return out;
  }

  if (!usable) {
    out.set("entries", Value::array());
    out.set("needsBaseline", !*saved);
    return out;
  }
  auto listed = gitEntries(folder, repo);
  if (!listed) return std::unexpected(listed.error());
  out.set("entries", Value(std::move(listed->entries)));
  out.set("truncated", listed->truncated);
  return out;
}

}  // namespace brevant
