/*
 * Turns stored conversations into a list of changed files by replaying their tool messages in
 * order. Each message passes the status check first, then yields zero or more changed files, and
 * each of those is merged into a map keyed by its folded, lowered path. A second list keeps the
 * order in which keys were first met, so files with equal times come out in a fixed order. The
 * merge depends on message order: some fields come from the first touch, others from the latest.
 */
#include "server/records/work_results.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

// The tools of the Claude agent that write one file, with the input key that names it.
struct FileTool {
  std::string_view label;
  std::string_view inputKey;
  // True only for Write, so a first touch by an edit tool leaves the record's `created` false.
  bool creates;
};
constexpr FileTool kFileTools[] = {
    {"Write", "file_path", true},
    {"Edit", "file_path", false},
    {"MultiEdit", "file_path", false},
    {"NotebookEdit", "notebook_path", false},
};
constexpr std::string_view kCodexFileChange = "fileChange";
// Tool calls that ended in any of these changed nothing.
constexpr std::string_view kUnsuccessful[] = {"failed", "declined", "error", "cancelled"};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last component; "" when the path ends with a separator.
std::string lastComponent(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  return std::string(p.substr(i));
}

bool isAbsolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':';
}

// A Codex message can name several files, the other tools one. An input path that is missing or
// not a string gives no file.
std::vector<ChangedFile> touchedFiles(const Message& message) {
  const std::string& label = message.label();
  if (label == kCodexFileChange) return codexChangedFiles(message.text());
  for (const FileTool& tool : kFileTools) {
    if (label != tool.label) continue;
    Value input = parseObj(message.text());
    Value path = input.get(tool.inputKey);
    if (!path.isString()) return {};
    return {ChangedFile{path.asString(), tool.creates, false}};
  }
  return {};
}

// A status outside the list counts as success, an empty or unknown one included.
bool countsAsSuccessful(const Message& message) {
  if (message.role() != MessageRole::Tool) return false;
  const std::string& status = message.status();
  return std::find(std::begin(kUnsuccessful), std::end(kUnsuccessful), status) ==
         std::end(kUnsuccessful);
}

}  // namespace

Value workspaceRelative(std::string_view folder, std::string_view path) {
  std::string f = foldSeparators(folder);
  std::string p = foldSeparators(path);
  if (!f.empty() && f.back() == '/') f.pop_back();
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (isAbsolute(p)) {
    // The slash keeps sibling folders apart: c:/work/app/ is no prefix of c:/work/apple/a.go. The
    // cut is made in `p` itself, so the result keeps its letter case.
    std::string prefix = asciiLower(f) + "/";
    if (!asciiLower(p).starts_with(prefix)) return nullptr;
    return p.substr(prefix.size());
  }
  if (p.size() > 1 && p.starts_with("./")) p.erase(0, 2);
  return p;
}

Array workResults(const Array& conversations) {
  std::vector<std::string> order;  // keys in the order first met
  std::map<std::string, Value, std::less<>> byKey;
  for (const Value& stored : conversations) {
    const Conversation conversation(stored);
    for (const Value& item : conversation.messages()) {
      const Message message(item);
      if (!countsAsSuccessful(message)) continue;
      for (const ChangedFile& touched : touchedFiles(message)) {
        std::string key = asciiLower(foldSeparators(touched.path));
        auto it = byKey.find(key);
        Value previous = it == byKey.end() ? Value() : it->second;
        Value at = message.endedAt();
        if (!truthy(at)) at = message.at();
        if (!truthy(at)) at = previous.get("at");
        // Write and then Edit of one file give created true and edits 2: both build on the
        // previous record, while the path and `deleted` come from the latest touch.
        Value record = Value::object({
            {"sessionId", conversation.idValue()},
            {"path", touched.path},
            {"name", lastComponent(touched.path)},
            {"relative", workspaceRelative(conversation.cwd(), touched.path)},
            {"created", previous.isObject() ? boolean(previous, "created") : touched.created},
            {"deleted", touched.deleted},
            {"edits", previous.isObject() ? num(previous, "edits") + 1 : 1.0},
            {"at", at},
        });
        if (it == byKey.end()) {
          order.push_back(key);
          byKey.emplace(key, record);
        } else {
          it->second = record;
        }
      }
    }
  }
  Array out;
  out.reserve(order.size());
  for (const std::string& key : order) out.push_back(byKey[key]);
  // Times compare as text, which puts ISO stamps of one format in time order; a missing time reads
  // as empty and goes last.
  std::stable_sort(out.begin(), out.end(),
                   [](const Value& a, const Value& b) { return str(a, "at") > str(b, "at"); });
  return out;
}

}  // namespace brevant
