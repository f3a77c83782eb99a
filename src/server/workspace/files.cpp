/*
 * Answers two questions of the page about a work folder: what it contains and what one file looks
 * like. A tree request with a query walks all files and matches their paths; without one it opens
 * a single folder, filters its entries, sorts them by precomputed collation keys and cuts the
 * list. A preview checks the path, reads the file's record and puts the caller's path in front of
 * it. An error of any step is handed on unchanged, and no request leaves state behind except the
 * collator prototype, which is made once.
 */
#include "server/workspace/files.h"

#include <fcntl.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "server/workspace/paths.h"
#include "server/workspace/texts.h"

namespace brevant {

namespace {

// The cut comes after sorting, so a folder of 501 shown entries loses the one that sorts last.
constexpr size_t kListingMax = 500;
// Matches are not sorted, so these are the first 200 in the order of the walk.
constexpr size_t kSearchMax = 200;

// Lower-cases by Unicode rules, so "ÄRGER" becomes "ärger"; the root locale keeps the result
// independent of the server's language. The byte length may change, so offsets in the result don't
// apply to the input.
std::string lowerCase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A collator for the root locale with default settings, one per call: ICU collators are
// cheap to clone and a clone is never shared between threads.
std::unique_ptr<icu::Collator> rootCollator() {
  // Made on the first call and kept for the life of the process. A failure is kept too: every
  // later call then gives null and sorting falls back to bytes.
  static const icu::Collator* prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Collator* made = icu::Collator::createInstance(icu::Locale::getRoot(), status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return std::unique_ptr<icu::Collator>(prototype ? prototype->clone() : nullptr);
}

// The collation key of a name: comparing keys byte by byte orders names as the collator
// does, and a folder of many entries is keyed once rather than compared name by name.
std::string sortKey(const icu::Collator* collator, const std::string& name) {
  if (collator == nullptr) return name;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  std::string key(64, '\0');
  for (;;) {
    // ICU returns the length the key needs, which may exceed the buffer. A need of 90 against 64
    // bytes grows the buffer to 90 and the second round fits.
    int32_t need = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()),
                                        static_cast<int32_t>(key.size()));
    if (need <= static_cast<int32_t>(key.size())) {
      // Drops the unused tail, which would otherwise take part in comparisons. A length of 0 gives
      // an empty key, leaving the order to the names.
      key.resize(need > 0 ? static_cast<size_t>(need) : 0);
      return key;
    }
    key.resize(static_cast<size_t>(need));
  }
}

Value entry(const std::string& name, const std::string& path, std::string_view kind) {
  return Value::object({{"name", name}, {"path", path}, {"kind", std::string(kind)}});
}

Result<Value> search(const std::string& folder, const std::string& query, bool hidden) {
  auto walked = walk(folder, hidden);
  if (!walked) return std::unexpected(walked.error());
  std::string needle = lowerCase(query);
  Array entries;
  bool more = false;
  for (const std::string& path : walked->files) {
    if (lowerCase(path).find(needle) == std::string::npos) continue;
    // Tested only once a further match is found: exactly 200 matches are complete, the 201st sets
    // the flag.
    if (entries.size() == kSearchMax) {
      more = true;
      break;
    }
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    entries.push_back(entry(path.substr(path.rfind('/') + 1), path, "file"));
  }
  return Value::object({{"entries", Value(std::move(entries))},
                        {"truncated", walked->stopped || more},
                        {"search", true}});
}

Result<Value> listing(const std::string& folder, const std::string& path, bool hidden) {
  auto relative = relativeFile(Value(path));
  if (!relative) return std::unexpected(relative.error());
  auto root = openWorkRoot(folder);
  if (!root) return std::unexpected(root.error());
  auto fd = openBeneath(*root, *relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  auto read =
      listFolderAt(fd->get(), relative->empty() ? root->path : root->path + "/" + *relative);
  if (!read) return std::unexpected(read.error());

  struct Shown {
    bool folder;
    std::string key;
    // Points into the vector read from the folder, which must stay alive and unchanged until the
    // entries are built.
    const FolderEntry* entry;
  };
  auto collator = rootCollator();
  std::vector<Shown> shown;
  shown.reserve(read->size());
  for (const FolderEntry& e : *read) {
    // Stands before the test of the flag, so not even `hidden` shows it.
    if (e.name == ".git") continue;
    if (!hidden &&
        (e.name.starts_with('.') || (e.kind == EntryKind::Folder && isGeneratedFolder(e.name)))) {
      continue;
    }
    shown.push_back({e.kind == EntryKind::Folder, sortKey(collator.get(), e.name), &e});
  }
  // Names with equal keys keep their byte order, so the result does not depend on the
  // order the file system lists them in.
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    // A link is not a folder here, even when it points to one, so it sorts among the files.
    if (a.folder != b.folder) return a.folder;
    if (a.key != b.key) return a.key < b.key;
    return a.entry->name < b.entry->name;
  });

  // The folder text with "/" separators, as the page names entries by it.
  const std::string& prefix = *relative;
  Array entries;
  for (size_t i = 0; i < shown.size() && i < kListingMax; ++i) {
    const FolderEntry& e = *shown[i].entry;
    std::string_view kind = e.kind == EntryKind::Folder ? "directory"
                            : e.kind == EntryKind::Link ? "link"
                                                        : "file";
    entries.push_back(entry(e.name, prefix.empty() ? e.name : prefix + "/" + e.name, kind));
  }
  return Value::object(
      {{"entries", Value(std::move(entries))}, {"truncated", shown.size() > kListingMax}});
}

}  // namespace

Result<Value> WorkspaceFiles::Tree(const std::string& folder, const std::string& path,
                                   const std::string& query, bool hidden) {
  // The path is neither used nor checked when there is a query.
  if (!query.empty()) return search(folder, query, hidden);
  return listing(folder, path, hidden);
}

Result<Value> WorkspaceFiles::Preview(const std::string& folder, const std::string& path) {
  auto relative = relativeFile(Value(path));
  if (!relative) return std::unexpected(relative.error());
  // An empty path names the work folder itself, which has no preview.
  if (relative->empty()) return fail(std::string(kChooseFile));
  auto record = readFileRecord(folder, *relative, false);
  if (!record) return std::unexpected(record.error());
  Value result = Value::object({{"path", path}});
  for (const auto& [key, value] : record->asObject()) result.set(key, value);
  return result;
}

}  // namespace brevant
