#include "server/workspace/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "net/http.h"
#include "server/core/record_views.h"
#include "server/core/store.h"

namespace brevant {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kRefusedCharacters = "<>:\"|?*";

// Windows device names, refused alone or before a full stop in any letter case, so that a
// name stays usable when the file is copied to a Windows PC.
bool reservedDeviceName(std::string_view element) {
  std::string stem = asciiLower(element.substr(0, element.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

bool acceptableElement(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return false;
  for (char c : element) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (kRefusedCharacters.find(c) != std::string_view::npos) return false;
  }
  if (element.back() == '.' || element.back() == ' ') return false;
  return !reservedDeviceName(element);
}

// One path element that names a child of its folder and nothing else.
bool plainElement(std::string_view element) {
  return !element.empty() && element != "." && element != ".." &&
         element.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Standard base64 with padding; line feeds and carriage returns are skipped. Absent for
// any other character, a length that is no multiple of four, misplaced padding, or text
// that must decode to more than maxBytes (refused before decoding).
std::optional<std::string> decodeBase64Lines(std::string_view text, size_t maxBytes) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  return decodeBase64(clean, maxBytes);
}

// The data folder's `uploads`, made absolute so that the paths handed to the agents are.
std::string uploadsFolder(const Config& cfg) {
  std::error_code ec;
  std::filesystem::path data = std::filesystem::absolute(cfg.DataDir, ec);
  if (ec) data = cfg.DataDir;
  return cleanPath(joinPath(data.string(), "uploads"));
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> attachmentName(std::string_view name) {
  int64_t units = jsLen(name);
  if (units == 0 || units > kAttachmentNameMax) return fail(std::string(kAttachmentNameCheck));
  // The name becomes a JSON text and a file name; bytes that are no UTF-8 would come back
  // from the state file as U+FFFD and no longer name the stored file.
  if (validUTF8(name) != name) return fail(std::string(kAttachmentNameUnsupported));
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = cleaned;
  while (true) {
    size_t slash = rest.find('/');
    if (!acceptableElement(rest.substr(0, slash))) {
      return fail(std::string(kAttachmentNameUnsupported));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return cleaned;
}

std::string imageMime(std::string_view b) {
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

std::string storedFileName(std::string_view element) {
  if (element.size() <= kStoredFileNameMaxBytes) return std::string(element);
  constexpr size_t kExtensionMaxBytes = 32;
  size_t dot = element.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0 && element.size() - dot <= kExtensionMaxBytes) {
    extension = element.substr(dot);
  }
  // The stem is longer than the room left (the element is over the limit), so the byte at
  // the cut exists; stepping back over continuation bytes ends the cut before a character.
  std::string_view stem = element.substr(0, element.size() - extension.size());
  size_t cut = kStoredFileNameMaxBytes - extension.size();
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  std::string out(stem.substr(0, cut));
  out += extension;
  return out;
}

Result<> writeNew(const std::string& path, std::string_view bytes) {
  if (auto made = makeDirs(dirName(path)); !made) return made;
  return createExclusive(path, bytes);
}

Array withoutPath(const Array& records) {
  Array out;
  out.reserve(records.size());
  for (const Value& record : records) {
    Value copy = record.clone();
    copy.erase("path");
    out.push_back(std::move(copy));
  }
  return out;
}

Array imageFiles(const Array& records) {
  Array out;
  for (const Value& record : records) {
    if (Attachment(record).image()) out.push_back(record);
  }
  return out;
}

std::string orderedPair(std::string_view firstKey, const Value& first, std::string_view secondKey,
                        const Value& second) {
  std::string out = "{\"";
  out += firstKey;
  out += "\":";
  out += stringify(first);
  out += ",\"";
  out += secondKey;
  out += "\":";
  out += stringify(second);
  out += '}';
  return out;
}

// ---- the component ----

namespace {

// Folders set aside for removal are named with this prefix, which no conversation id has.
constexpr std::string_view kRemovedPrefix = ".removed-";

}  // namespace

AttachmentStore::AttachmentStore(App& app, AttachmentLimits limits)
    : app_(app), directory_(uploadsFolder(app.cfg())), limits_(limits) {
  // Folders set aside by a removal the last run did not finish.
  std::error_code ec;
  std::vector<std::string> leftovers;
  for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kRemovedPrefix)) leftovers.push_back(it->path().string());
  }
  for (std::string& path : leftovers) removeLater(std::move(path));
}

void AttachmentStore::removeLater(std::string path) {
  {
    std::lock_guard<std::mutex> hold(removalMu_);
    toRemove_.push_back(std::move(path));
    if (draining_) return;
    draining_ = true;
  }
  // One task drains the list, however many folders a delete sets aside. Only while the
  // component is being destroyed does the group refuse it: the list is drained here then.
  if (!removals_.spawn([this] { drainRemovals(); })) drainRemovals();
}

void AttachmentStore::drainRemovals() {
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard<std::mutex> hold(removalMu_);
      if (toRemove_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(toRemove_);
    }
    for (const std::string& folder : batch) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
}

std::string AttachmentStore::file(std::string_view conversationId, const Value& record) const {
  Value id = record.get("id");
  std::string last = storedFileName(lastElement(str(record, "name")));
  if (!id.isString() || !plainElement(conversationId) || !plainElement(id.asString()) ||
      !plainElement(last)) {
    return "";
  }
  return cleanPath(joinPath(joinPath(joinPath(directory_, conversationId), id.asString()), last));
}

Result<> AttachmentStore::room(const Value& conversation, size_t size) const {
  const std::vector<Value> records = Conversation(conversation).attachments();
  if (records.size() >= limits_.files) return fail(std::string(kAttachmentConversationFull));
  double total = static_cast<double>(size);
  for (const Value& record : records) total += num(record, "size");
  if (total > limits_.bytes) return fail(std::string(kAttachmentConversationTooLarge));
  return {};
}

Result<Value> AttachmentStore::store(const Value& stored, const std::string& name,
                                     std::string_view bytes, const std::string& mime) {
  const Conversation conversation(stored);
  Value record = Value::object({
      {"id", uuid()},
      {key::sessionId, conversation.id()},
      {"name", name},
      {"size", static_cast<double>(bytes.size())},
      {"mime", mime.empty() ? std::string(kOctetStream) : mime},
      {"image", !mime.empty()},
      {"at", nowISO()},
  });
  std::string path = file(conversation.id(), record);
  if (path.empty()) {
    app_.logf("Attachment: the conversation id %s is no plain folder name",
              conversation.id().c_str());
    return fail(ErrorKind::Internal, std::string(kAttachmentNotStored));
  }
  if (auto written = writeNew(path, bytes); !written) {
    app_.logf("Attachment: %s", written.error().Message.c_str());
    return fail(ErrorKind::Internal, std::string(kAttachmentNotStored));
  }
  conversation.ensureAttachments().push(record);
  return record;
}

Result<Value> AttachmentStore::Upload(Locked& lock, const Value& conversation, net::Request& r,
                                      const Check& check, const std::string& name) {
  auto cleaned = attachmentName(name);
  if (!cleaned) return std::unexpected(cleaned.error());
  // A conversation that holds its most files is refused before the body is read.
  if (auto fits = room(conversation, 0); !fits) return std::unexpected(fits.error());
  // One byte beyond the limit tells a body that is too long from one that just fits.
  auto body = app_.unlocked(lock, [&] { return r.readBody(kAttachmentMaxBytes + 1); });
  if (!body) {
    // The reason (the connection's, in English) is for the log, not for the page.
    app_.logf("Attachment: %s", body.error().Message.c_str());
    return fail(std::string(kUnreadableInput));
  }
  if (body->size() > kAttachmentMaxBytes) return fail(std::string(kAttachmentTooLarge));
  // The device and the conversation may have changed while the lock was released.
  if (check) {
    if (auto allowed = check(); !allowed) return std::unexpected(allowed.error());
  }
  if (!app_.store().find(Conversation(conversation).id()).sameObj(conversation)) {
    return fail(ErrorKind::NotFound, std::string(kConversationMissing));
  }
  std::string mime = imageMime(*body);
  if (!mime.empty() && body->size() > kAttachmentImageMaxBytes) {
    return fail(std::string(kAttachmentImageTooLarge));
  }
  if (auto fits = room(conversation, body->size()); !fits) return std::unexpected(fits.error());
  auto record = store(conversation, *cleaned, *body, mime);
  if (!record) return record;
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file and retried
  return record;
}

Value AttachmentStore::SaveImage(Locked& /*lock*/, const Value& conversation,
                                 const std::string& base64, const std::string& name) {
  auto bytes = decodeBase64Lines(base64, kAttachmentImageMaxBytes);
  if (!bytes) return nullptr;
  std::string mime = imageMime(*bytes);
  if (mime.empty() || bytes->size() > kAttachmentImageMaxBytes) return nullptr;
  auto cleaned = attachmentName(name);
  if (!cleaned || !room(conversation, bytes->size())) return nullptr;
  auto record = store(conversation, *cleaned, *bytes, mime);
  if (!record) return nullptr;
  return *record;
}

Result<Array> AttachmentStore::Resolve(Locked& /*lock*/, const Value& conversation,
                                       const Value& ids) {
  std::vector<std::string> wanted;
  if (ids.isArray()) {
    for (const Value& item : ids.asArray()) {
      wanted.push_back(item.isString() ? item.asString() : std::string());
    }
  } else if (!ids.isNull()) {
    return fail(std::string(kAttachmentTooMany));
  }
  if (wanted.size() > kAttachmentMaxCount) return fail(std::string(kAttachmentTooMany));
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : wanted) {
    if (!seen.insert(id).second) return fail(std::string(kAttachmentTooMany));
  }

  const std::string& conversationId = Conversation(conversation).id();
  Value pool = Conversation(conversation).attachmentList();
  Array out;
  double total = 0;
  for (const std::string& id : wanted) {
    Value found;
    if (pool.isArray()) {
      for (const Value& record : pool.asArray()) {
        Value recordId = record.get("id");
        if (record.isObject() && recordId.isString() && recordId.asString() == id) {
          found = record;
          break;
        }
      }
    }
    std::string path = found.isObject() ? file(conversationId, found) : std::string();
    if (path.empty() || !regularFile(path)) return fail(std::string(kAttachmentMissing));
    Value copy = found.clone();
    copy.set("path", path);
    out.push_back(std::move(copy));
    Value size = found.get("size");
    if (size.isNumber()) total += size.asNumber();
  }
  if (total > kAttachmentTotalMaxBytes) return fail(std::string(kAttachmentTotalTooLarge));
  return out;
}

std::string AttachmentStore::Prompt(const std::string& text, const Array& attachments) {
  if (attachments.empty()) return text;
  std::string out = text;
  out += "\n\n";
  out += kAttachmentNote;
  for (const Value& record : attachments) {
    out += '\n';
    out += orderedPair("name", record.get("name"), "path", record.get("path"));
  }
  return out;
}

void AttachmentStore::RemoveFolder(const std::string& conversationId) {
  // Only a plain folder name can be removed: an empty id, "." or ".." or one with a
  // separator would reach the uploads folder itself or beyond it.
  if (!plainElement(conversationId)) return;
  // Called with the lock held: one rename takes the folder out of the way, and the walk
  // over its files runs on a task of its own. Where the rename fails for another reason than
  // a missing folder, the folder is removed where it lies, still on that task.
  const std::string folder = joinPath(directory_, conversationId);
  const std::string aside = joinPath(directory_, std::string(kRemovedPrefix) + uuid());
  if (::rename(folder.c_str(), aside.c_str()) == 0) {
    removeLater(aside);
  } else if (errno != ENOENT) {
    removeLater(folder);
  }
}

Result<Value> AttachmentStore::CopyInto(Locked& /*lock*/, const Value& target,
                                        const Value& record) {
  for (const Value& own : Conversation(target).attachments()) {
    if (own.get("id") == record.get("id")) return own;
  }
  const std::string targetId = Conversation(target).id();
  Value copy = record.clone();
  copy.erase("path");
  Attachment(copy).setOwnerId(targetId);
  const std::string from = file(Attachment(record).ownerId(), record);
  const std::string to = file(targetId, copy);
  if (from.empty() || to.empty()) return fail("attachment copy: the record names no file");
  if (!regularFile(from)) return fail("attachment copy: no file at " + from);
  if (auto made = makeDirs(dirName(to)); !made) return std::unexpected(made.error());
  // A hard link shares the bytes without copying them; the file is never rewritten, and
  // removing either conversation's folder leaves the other's name in place.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return fail("attachment copy: a file is already at " + to);
    if (auto copied = copyFile(from, to); !copied) return std::unexpected(copied.error());
  }
  Conversation(target).ensureAttachments().push(copy);
  return copy;
}

std::unique_ptr<AttachmentStore> newAttachments(App& app) {
  return std::make_unique<AttachmentStore>(app);
}

}  // namespace brevant
