// The line diff of one file of a work folder against the saved baseline or the last commit.
#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "server/workspace/files.h"
#include "server/workspace/git.h"
#include "server/workspace/line_diff.h"
#include "server/workspace/paths.h"
#include "server/workspace/texts.h"

namespace brevant {

namespace {

// Old sides bigger than this are not read from git and count as binary.
constexpr size_t kOldSideTextBytes = 524288;

// One entry of `git ls-tree -z`: its mode and, for a file, its object id.
const RE2& lsTreeEntry() {
  // Only a blob matches, so the entry of a folder (tree) or a sub-repository (commit) fails the
  // pattern. In "100644 blob <id>" followed by a tab and the name, the groups take the mode and
  // the id.
  static const RE2 pattern("^(\\d+) blob ([a-f0-9]+)\t");
  return pattern;
}

// The empty text lets an absent side go through compareText like any other, which turns every line
// of the other side into an added or removed row.
Value missingRecord() { return Value::object({{"kind", "missing"}, {"text", ""}, {"size", 0}}); }

// The file as the repository's HEAD commit holds it, and the label of that old side.
struct OldSide {
  Value record;
  std::string label;
};

// A repository without commits and a path the commit does not hold both succeed with a missing
// record. Errors are kept for failed git calls, a folder without usable git, and entries that
// cannot be compared.
Result<OldSide> fromCommit(const std::string& folder, const std::string& relative) {
  auto info = repository(folder);
  if (!info) return std::unexpected(info.error());
  if (!info->available) return fail(std::string(kFolderNeedsBaseline));
  if (info->head.empty()) return OldSide{missingRecord(), std::string(kBeforeFirstCommitLabel)};

  OldSide side{missingRecord(), std::string(kLastCommitLabel) + info->head.substr(0, 8)};
  // The commit names files from the repository root: for a work folder with the prefix sub, a.txt
  // becomes sub/a.txt.
  const std::string repoPath = info->prefix.empty() ? relative : info->prefix + "/" + relative;
  auto listed = runGit(info->root, {"ls-tree", "-z", info->head, "--", repoPath});
  if (!listed) return std::unexpected(listed.error().err);
  if (listed->empty()) return side;

  std::string mode;
  std::string object;
  // Git stores a symbolic link as a blob too, with mode 120000, so the pattern alone would let it
  // through and its target path would be compared as text.
  if (!RE2::PartialMatch(*listed, lsTreeEntry(), &mode, &object) || mode == "120000") {
    return fail(std::string(kCompareLinkOrSubrepo));
  }
  // The size is asked for first, so that a large object is never loaded only to be rejected.
  auto sized = runGit(info->root, {"cat-file", "-s", object});
  if (!sized) return std::unexpected(sized.error().err);
  std::string_view digits = *sized;
  // The output ends in a line break, and the parse below accepts the number only if it uses up
  // every character.
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) {
    digits.remove_suffix(1);
  }
  size_t size = 0;
  if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
      ec != std::errc() || end != digits.data() + digits.size()) {
    size = 0;
  }
  // The record starts as binary and becomes text only if it is small enough and decodes: 524288
  // bytes are still read, 524289 are not.
  side.record = Value::object({{"kind", "binary"}, {"size", size}});
  if (size <= kOldSideTextBytes) {
    auto content = runGit(info->root, {"cat-file", "blob", object});
    if (!content) return std::unexpected(content.error().err);
    DecodedText decoded = decodeText(*content);
    if (decoded.ok) {
      side.record = Value::object({{"kind", "text"}, {"text", decoded.text}, {"size", size}});
    }
  }
  return side;
}

}  // namespace

// Validates the path, reads the present file, picks the old side and compares the two. Any base
// other than "snapshot" means git, and the result reports it as such.
Result<Value> WorkspaceFiles::Diff(const std::string& folder, const std::string& path,
                                   const std::string& base) {
  auto relative = relativeFile(Value(path));
  if (!relative) return std::unexpected(relative.error());
  if (relative->empty()) return fail(std::string(kChooseFile));
  // Checked before either side is read, so a refused path never reaches git.
  if (auto safe = safeFile(folder, Value(*relative), true); !safe) {
    return std::unexpected(safe.error());
  }
  auto current = readFileRecord(folder, *relative, true);
  if (!current) return std::unexpected(current.error());

  OldSide old{missingRecord(), {}};
  if (base == "snapshot") {
    auto saved = baseline(folder);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return fail(std::string(kSaveBaselineFirst));
    // A file the baseline does not know keeps the missing record and so shows as wholly added.
    if (Value record = obj(obj(**saved, "files"), *relative); record.isObject()) {
      old.record = record;
    }
    old.label = str(**saved, "at");
  } else {
    auto fromGit = fromCommit(folder, *relative);
    if (!fromGit) return std::unexpected(fromGit.error());
    old = std::move(*fromGit);
  }

  const std::string& beforeKind = str(old.record, "kind");
  const std::string& afterKind = str(*current, "kind");
  Value result = Value::object({{"path", *relative},
                                {"base", base == "snapshot" ? "snapshot" : "git"},
                                {"label", old.label},
                                {"beforeKind", beforeKind},
                                {"afterKind", afterKind},
                                {"beforeSize", num(old.record, "size")},
                                {"afterSize", num(*current, "size")}});
  // A missing side has empty text and can be compared; the other kinds yield only their kinds,
  // sizes and the reason in `unavailable`.
  auto comparable = [](const std::string& kind) { return kind == "text" || kind == "missing"; };
  if (comparable(beforeKind) && comparable(afterKind)) {
    Value compared = compareText(str(old.record, "text"), str(*current, "text"));
    for (const auto& [key, value] : compared.asObject()) result.set(key, value);
  } else {
    result.set("unavailable", kCompareNotText);
  }
  return result;
}

}  // namespace brevant
