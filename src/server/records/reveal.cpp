#include "server/records/reveal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/files.h"
#include "base/value.h"
#include "server/core/record_views.h"
#include "server/records/work_results.h"

namespace brevant {
namespace {

constexpr size_t kMaxPathBytes = 32767;

// Whether path lies strictly inside folder; both clean and absolute.
bool strictlyInside(std::string_view folder, std::string_view path) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// The path with every link resolved; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

Result<std::string> RevealablePath(const std::string& dataDir, std::string_view conversationId,
                                   std::string_view path) {
  if (conversationId.empty() || path.empty() || path.size() > kMaxPathBytes ||
      path.find('\0') != std::string_view::npos) {
    return fail(std::string(kRevealChooseAgain));
  }

  // The state as last saved: the store replaces the whole file, so this reads either the
  // old document or the new one, never half of each.
  auto text = readFile(joinPath(dataDir, "state.json"));
  if (!text) return fail(std::string(kConversationMissing));
  auto doc = parse(*text);
  if (!doc) return fail(std::string(kConversationMissing));
  Value conversation;
  for (const Value& c : objs(*doc, "sessions")) {
    Value id = Conversation(c).idValue();
    if (id.isString() && id.asString() == conversationId) {
      conversation = c;
      break;
    }
  }
  if (!conversation.isObject()) return fail(std::string(kConversationMissing));

  bool listed = false;
  for (const Value& file : workResults(Array{conversation})) {
    if (str(file, "path") == path && !(file.get("deleted") == Value(true))) {
      listed = true;
      break;
    }
  }
  if (!listed) return fail(std::string(kRevealNotAResult));

  // On this platform a local path is an absolute POSIX path; a relative one belongs to the
  // conversation's folder and must stay in it.
  const std::string& cwd = Conversation(conversation).cwd();
  std::string folder = cleanPath(cwd);
  bool relative = !path.starts_with('/');
  std::string joined = !relative     ? std::string(path)
                       : cwd.empty() ? std::string(path)
                                     : joinPath(cwd, path);
  std::string result = cleanPath(joined);
  if (!result.starts_with('/')) return fail(std::string(kRevealNotLocal));
  if (relative && !strictlyInside(folder, result)) return fail(std::string(kRevealNotAResult));

  struct stat st;
  if (::lstat(result.c_str(), &st) != 0) return fail(std::string(kRevealGone));

  // A file inside the folder must not lead out of it through a link (of its own or of a
  // folder on the way).
  if (strictlyInside(folder, result)) {
    std::string realFile = resolved(result);
    if (realFile.empty()) return fail(std::string(kRevealGone));
    std::string realFolder = resolved(folder);
    if (realFolder.empty() || !strictlyInside(realFolder, realFile)) {
      return fail(std::string(kRevealNotAResult));
    }
  }
  return result;
}

int revealCheckMain(const std::string& dataDir, std::string_view conversationId,
                    std::string_view path, std::ostream& out, std::ostream& err) {
  auto result = RevealablePath(dataDir, conversationId, path);
  if (!result) {
    err << result.error().Message << '\n';
    err.flush();
    return 1;
  }
  out << *result << '\n';
  out.flush();
  return 0;
}

}  // namespace brevant
