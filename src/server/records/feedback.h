// Feedback: the user's problem report or idea, with up to three pictures and, when they
// agree, a block of diagnostic facts (the PC app's version, the server program's build
// time, the system, the page's user agent and the tails of the desktop shell's error and
// update logs), posted as one JSON document to the feedback endpoint.
//
// Only the device check needs the application lock: the body is read, parsed and turned
// into the document, the logs are read and the document is posted with the lock released,
// so a large report or a slow endpoint never holds up the rest of the server.
#pragma once

#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/lock.h"

namespace brevant {

inline constexpr size_t kFeedbackBodyLimit = 24u << 20;  // 25,165,824 bytes
inline constexpr int64_t kFeedbackTextMax = 5000;  // UTF-16 units
inline constexpr size_t kFeedbackPicturesMax = 3;
inline constexpr std::string_view kRuntimeErrorLogFile = "runtime-error.log";
inline constexpr std::string_view kUpdateLogFile = "update.log";

// The feedback endpoint: BREVANT_FEEDBACK_URL when set and not empty, else /feedback on the
// maker's site (the account server's address).
std::string feedbackAddress(const App& app);

// `sendFeedback`: the handler of POST /api/feedback, called with the lock held. Success is
// the reply {"ok": true}; every refusal is a Problem with its status and text. The post
// may take FeedbackTimeout of the configuration in all.
Result<> sendFeedback(App& app, Locked& lock, net::Request& r);

// The diagnostic block for the app version and the user agent, with the log tails of the
// data folder.
std::string feedbackInfo(const std::string& dataDir, std::string_view appVersion,
                         std::string_view userAgent);

// The last n lines of a text file joined by "\n": read from 256 KiB before its end at the
// most, a "\r" before a line end dropped, a line over 500 characters cut to 500 and "…".
// Empty when the file cannot be opened.
std::string lastLines(const std::string& path, size_t n);

// "<system>/<processor>" as Go names them ("linux/amd64").
std::string systemName();

}  // namespace brevant
