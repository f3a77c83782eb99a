#include "server/core/changed_files.h"

#include <re2/re2.h>

#include "base/value.h"

namespace brevant {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A `kind` of "add" or "delete", given as a text or as an object's `type`.
bool kindIs(const Value& kind, std::string_view want) {
  if (kind.isString()) return kind.asString() == want;
  return str(kind, "type") == want;
}

}  // namespace

std::string foldSeparators(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (isSeparator(p[i])) {
      out.push_back('/');
      while (i + 1 < p.size() && isSeparator(p[i + 1])) ++i;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

std::vector<ChangedFile> codexChangedFiles(std::string_view text) {
  std::vector<ChangedFile> out;
  if (auto doc = parse(text); doc) {
    Value list = doc->isArray() ? *doc : arr(*doc, "changes");
    if (list.isArray()) {
      for (const Value& change : list.asArray()) {
        Value path = change.get("path");
        if (!change.isObject() || !path.isString()) continue;
        Value kind = change.get("kind");
        out.push_back({path.asString(), kindIs(kind, "add"), kindIs(kind, "delete")});
      }
      return out;
    }
  }
  // Not the structured form: every "path" member with a text value still names a file.
  static const RE2 pathField(R"re("path"\s*:\s*("(?:[^"\\]|\\.)*"))re");
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece quoted;
  while (RE2::FindAndConsume(&rest, pathField, &quoted)) {
    if (auto decoded = parse(std::string_view(quoted.data(), quoted.size()));
        decoded && decoded->isString()) {
      out.push_back({decoded->asString(), false, false});
    }
  }
  return out;
}

}  // namespace brevant
