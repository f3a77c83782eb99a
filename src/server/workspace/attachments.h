// The workspace subsystem (src/server/workspace): what the server does with the files of
// the user's work folders and with the files the user attaches to messages. For now the
// message attachments: uploads stored under the data folder's `uploads` folder, one record
// per file in the conversation's `attachments`, the resolution of a message's attachment ids
// back to files on the PC, the note that tells the agent about them, and the pictures the
// agent returns in tool results.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"

namespace brevant {

// The cleaned attachment name (elements joined by "/"), or a Problem 400.
Result<std::string> attachmentName(std::string_view name);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; "" otherwise.
std::string imageMime(std::string_view bytes);
// The last element of a path ("/" and "\" both separate; trailing ones are dropped).
std::string baseName(std::string_view path);
// Creates the file new (never over an existing one) with mode 0600, its folders as needed.
Result<> writeNew(const std::string& path, std::string_view bytes);
// Deep copies of the records without `path`.
Array withoutPath(const Array& records);
// The records whose `image` is true, in order.
Array imageFiles(const Array& records);

// Builds the attachments component of the application (`uploads` in its data folder).
std::unique_ptr<Attachments> newAttachments(App& app);

}  // namespace brevant
