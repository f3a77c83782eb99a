// The workspace subsystem (src/server/workspace): what the server does with the files of
// the user's work folders and with the files the user attaches to messages. Here, the
// message attachments: uploads stored under the data folder's `uploads` folder, one record
// per file in the conversation's `attachments`, the resolution of a message's attachment ids
// back to files on the PC, the note that tells the agent about them, and the pictures the
// agent returns in tool results.
//
// Files lie at uploads/<conversation id>/<attachment id>/<last element of the name>; one
// folder per attachment keeps two uploads of the same name apart. Folders are private
// (0700) and every file is created new with mode 0600; a recorded attachment is never
// rewritten.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/record_views.h"
#include "server/workspace/texts.h"

namespace brevant {

inline constexpr int64_t kAttachmentNameMax = 500;  // UTF-16 units
inline constexpr size_t kAttachmentMaxBytes = 20971520;  // 20 MiB, one file
inline constexpr size_t kAttachmentImageMaxBytes = 5242880;  // 5 MiB, one picture
inline constexpr size_t kAttachmentMaxCount = 40;  // ids of one message
inline constexpr double kAttachmentTotalMaxBytes = 52428800;  // 50 MiB, one message
inline constexpr size_t kConversationAttachmentsMax = 1000;  // files of one conversation
inline constexpr double kConversationAttachmentBytesMax = 2147483648.0;  // 2 GiB, their sizes
// The longest file name the stored file may have, in bytes: what Linux file systems take
// for one path element.
inline constexpr size_t kStoredFileNameMaxBytes = 255;

// What one conversation may hold of uploaded and saved files, counted over its records.
struct AttachmentLimits {
  size_t files = kConversationAttachmentsMax;
  double bytes = kConversationAttachmentBytesMax;
};

// An attachment record as a conversation's `attachments` keeps it, with the `path` of its
// file where it was resolved: its name, its type, and whether it is a picture.
class Attachment : public RecordView {
 public:
  using RecordView::RecordView;

  const std::string& name() const { return str(v_, key::name); }
  const std::string& mime() const { return str(v_, key::mime); }
  const std::string& path() const { return str(v_, key::path); }
  // The conversation whose uploads hold the file; empty on a record that names none, which
  // belongs to the conversation it is shown in.
  const std::string& ownerId() const { return str(v_, key::sessionId); }
  void setOwnerId(std::string_view id) const { v_.set(key::sessionId, id); }
  // True only for a stored `true`.
  bool image() const { return boolean(v_, key::image); }
};

// The cleaned attachment name (elements joined by "/"), or an Invalid Problem.
Result<std::string> attachmentName(std::string_view name);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; "" otherwise.
std::string imageMime(std::string_view bytes);
// The name a file is stored under: the last element of its name when that fits
// kStoredFileNameMaxBytes, else its start cut on a character boundary, with its extension
// (up to 32 bytes, from the last full stop) kept. The record keeps the whole name.
std::string storedFileName(std::string_view element);
// Creates the file new (never over an existing one) with mode 0600, its folders as needed
// (0700).
Result<> writeNew(const std::string& path, std::string_view bytes);
// Deep copies of the records without `path`.
Array withoutPath(const Array& records);
// The records whose `image` is true, in order.
Array imageFiles(const Array& records);
// {"<firstKey>":<first>,"<secondKey>":<second>} with the members in this order and the
// values written by stringify; the keys are fixed names written as they are.
std::string orderedPair(std::string_view firstKey, const Value& first, std::string_view secondKey,
                        const Value& second);

// The attachments component: the `uploads` folder of the data folder and the application
// whose lock, store and configuration it uses.
class AttachmentStore final : public Attachments {
 public:
  explicit AttachmentStore(App& app, AttachmentLimits limits = {});

  Result<Value> Upload(Locked& lock, const Value& conversation, net::Request& r, const Check& check,
                       const std::string& name) override;
  Result<Array> Resolve(Locked& lock, const Value& conversation, const Value& ids) override;
  std::string Prompt(const std::string& text, const Array& attachments) override;
  Value SaveImage(Locked& lock, const Value& conversation, const std::string& base64,
                  const std::string& name) override;
  void RemoveFolder(const std::string& conversationId) override;
  Result<Value> CopyInto(Locked& lock, const Value& target, const Value& record) override;

  // The absolute path of the record's file: directory, conversation id, the record's `id`
  // and the stored form (storedFileName) of the last element of its `name`. Empty when the
  // conversation id, the record's id or that last element is no single plain path element, so that
  // no record can point outside its own folder.
  std::string file(std::string_view conversationId, const Value& record) const;
  const std::string& directory() const { return directory_; }

 private:
  // Refuses one more file of the given size where the conversation holds its most.
  Result<> room(const Value& conversation, size_t size) const;
  // A new record for the bytes, written to disk and appended to the conversation. A failure
  // to write is logged and comes back as a text of ours, without the path.
  Result<Value> store(const Value& conversation, const std::string& name, std::string_view bytes,
                      const std::string& mime);

  // Removes the folder on the component's removal task.
  void removeLater(std::string path);
  void drainRemovals();

  App& app_;
  std::string directory_;
  AttachmentLimits limits_;
  // Folders waiting for the removal task, and whether that task runs.
  std::mutex removalMu_;
  std::vector<std::string> toRemove_;
  bool draining_ = false;
  // The removal task; joined when the component goes, before the list above.
  TaskGroup removals_;
};

// Builds the attachments component of the application (`uploads` in its data folder).
std::unique_ptr<AttachmentStore> newAttachments(App& app);

}  // namespace brevant
