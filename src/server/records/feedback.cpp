/*
 * Takes a user's feedback from an HTTP request, checks it and forwards it to the feedback address
 * as a new JSON document. `sendFeedback` drives the work: it reads the body, checks the device
 * again, copies the settings it needs and then parses, builds and sends with the lock released. If
 * the user agreed, `feedbackInfo` adds a plain text on the program, the system and the ends of two
 * log files. The remote server's status alone decides between success and the error reported to
 * the user.
 */
#include "server/records/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <deque>

#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "net/fetch.h"
#include "platform/host.h"
#include "server/core/auth.h"
#include "server/core/texts.h"
#include "server/records/texts.h"

namespace brevant {
namespace {

// Bounds the memory and time spent on a log, however large the file has grown.
constexpr size_t kTailBytes = 256 * 1024;
// Counted in runes, not bytes. With the ellipsis a cut line has 501, so 60 lines of the error log
// add at most 30,060 runes plus their line ends.
constexpr int64_t kLineMax = 500;

struct Source {
  std::string_view title;
  std::string_view file;
  size_t lines;
};
constexpr Source kSources[] = {{kFeedbackErrorLogTitle, kRuntimeErrorLogFile, 60},
                               {kFeedbackUpdateLogTitle, kUpdateLogFile, 20}};

// Gives a JSON string with its quotes and escapes. Text from outside must pass through here before
// it is joined into the document, or a quote in it would break the JSON.
std::string quoted(std::string_view text) { return stringify(Value(std::string(text))); }

// Minutes are cut, not rounded: 119,999 ms is 119 s and so still falls in minute 1. A time that
// cannot be converted gives an empty text.
std::string localMinute(int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char out[32];
  size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
  return std::string(out, n);
}

// The outgoing document, written by hand: its keys in byte order, and each picture's
// `type` before its `data`.
Result<std::string> feedbackDocument(const Value& in, const std::string& info) {
  Value kind = in.get("kind"), text = in.get("text"), contact = in.get("contact"),
        pictures = in.get("pictures");
  // The length is measured on the text as given, blanks at its ends included, because it is sent
  // untrimmed; only the contact is trimmed.
  if (!kind.isString() || (kind.asString() != "problem" && kind.asString() != "idea") ||
      !text.isString() || blank(text.asString()) || jsLen(text.asString()) > kFeedbackTextMax ||
      !(contact.isNull() || contact.isString()) || !(pictures.isNull() || pictures.isArray())) {
    return fail(std::string(kFeedbackCheckInput));
  }
  // No pictures at all are sent as null, an empty array as [].
  std::string pictureList = "null";
  if (pictures.isArray()) {
    if (pictures.size() > kFeedbackPicturesMax) return fail(std::string(kFeedbackCheckInput));
    pictureList.assign(1, '[');
    for (size_t i = 0; i < pictures.size(); ++i) {
      Value p = pictures.at(i);
      // An entry that is no object yields null values here and is refused by the next check.
      // Further keys of a picture are dropped, since only these two are copied.
      Value type = p.isObject() ? p.get("type") : Value(),
            data = p.isObject() ? p.get("data") : Value();
      if (!type.isString() || !data.isString()) return fail(std::string(kFeedbackCheckInput));
      if (i > 0) pictureList += ",";
      pictureList +=
          "{\"type\":" + quoted(type.asString()) + ",\"data\":" + quoted(data.asString()) + "}";
    }
    pictureList += "]";
  }
  std::string contactText = contact.isString() ? std::string(trim(contact.asString())) : "";
  return "{\"contact\":" + quoted(contactText) + ",\"info\":" + quoted(info) +
         ",\"kind\":" + quoted(kind.asString()) + ",\"pictures\":" + pictureList +
         ",\"text\":" + quoted(text.asString()) + "}";
}

}  // namespace

// Gives a "system/machine" pair in lower case for the system, such as "linux/amd64" for Linux on
// x86_64. Machine names outside the table below pass through unchanged.
std::string systemName() {
  struct utsname u;
  if (::uname(&u) != 0) return "unknown/unknown";
  std::string os = asciiLower(u.sysname);
  std::string machine = u.machine;
  if (machine == "x86_64") {
    machine = "amd64";
  } else if (machine == "aarch64") {
    machine = "arm64";
  } else if (machine == "i386" || machine == "i686") {
    machine = "386";
  }
  return os + "/" + machine;
}

// Returns the last n lines joined by "\n", without a final line end. A file that cannot be opened
// gives an empty text, the same as an empty file. When only the tail is read, the first line found
// may be the end of a longer one.
std::string lastLines(const std::string& path, size_t n) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kTailBytes) {
    ::lseek(fd.get(), st.st_size - static_cast<off_t>(kTailBytes), SEEK_SET);
  }
  std::string text;
  char buf[16384];
  // The cap is needed besides the seek, because a log may grow while it is read. Each read asks
  // for no more than what is left, so text never exceeds kTailBytes.
  while (text.size() < kTailBytes) {
    ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, kTailBytes - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  std::deque<std::string> kept;
  size_t at = 0;
  // A final line end adds no empty line: "a\nb\n" gives "a" and "b", as at then equals the size.
  // An empty line in the middle counts as one of the n.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line =
        std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string out(runeCount(line) > kLineMax ? std::string(cutRunes(line, kLineMax)) + "…"
                                               : std::string(line));
    kept.push_back(std::move(out));
    // Only the newest n lines stay in memory: with n = 2, pushing "c" after "a" and "b" drops "a".
    if (kept.size() > n) kept.pop_front();
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += kept[i];
  }
  return joined;
}

std::string feedbackInfo(const std::string& dataDir, std::string_view appVersion,
                         std::string_view userAgent) {
  std::string out;
  if (!appVersion.empty()) out += std::string(kFeedbackAppVersion) + std::string(appVersion) + "\n";
  // The build line is left out when no positive build time is known.
  if (int64_t built = platform::programBuilt(); built > 0) {
    out += std::string(kFeedbackServerBuild) + localMinute(built) + "\n";
  }
  out += "PC " + systemName() + "\n";
  out += std::string(kFeedbackPage) + std::string(userAgent) + "\n";
  for (const Source& source : kSources) {
    std::string lines = lastLines(joinPath(dataDir, source.file), source.lines);
    // A missing or empty log leaves out its title as well.
    if (!lines.empty()) {
      out += "\n--- " + std::string(source.title) + " ---\n" + lines + "\n";
    }
  }
  return out;
}

std::string feedbackAddress(const App& app) {
  const char* setting = std::getenv("BREVANT_FEEDBACK_URL");
  // The variable replaces the whole address, so nothing is appended to it; set but empty, it
  // counts as not set.
  if (setting != nullptr && *setting != '\0') return setting;
  return app.cfg().CompanyURL + "/feedback";
}

Result<> sendFeedback(App& app, Locked& lock, net::Request& r) {
  // One byte beyond the limit tells a body that is too long from one that just fits.
  auto body = app.unlocked(lock, [&] { return r.readBody(kFeedbackBodyLimit + 1); });
  if (!body) return fail(std::string(kUnreadableInput));
  // A body of exactly the limit passes; the one extra byte is what makes a longer one fail here.
  if (body->size() > kFeedbackBodyLimit)
    return fail(ErrorKind::TooLarge, std::string(kFeedbackTooLarge));
  // The device may have been removed while the lock was released.
  if (auto device = app.auth()->Require(lock, r, false); !device) {
    return std::unexpected(device.error());
  }
  std::string userAgent = r.header.Get("User-Agent");
  net::ServiceRequest request;
  request.method = "POST";
  request.address = feedbackAddress(app);
  request.headers = {{"Content-Type", "application/json"}};
  net::ServiceOptions options;
  options.total = app.cfg().FeedbackTimeout;
  // Only the status is looked at below, so no part of the reply body is wanted.
  options.maxBytes = 0;
  options.caFile = app.cfg().CompanyCAFile;
  options.plainLoopback = app.cfg().CompanyPlainLoopback;
  // Copied while the lock is held, as the log files are read later without it.
  std::string dataDir = app.cfg().DataDir;

  // Parsing, reading the logs and the exchange can all be slow, so they share one stretch without
  // the lock and use the local copies made above.
  return app.unlocked(lock, [&]() -> Result<> {
    auto parsed = parse(*body);
    if (!parsed || !parsed->isObject()) return fail(std::string(kFeedbackCheckInput));
    std::string info;
    Value includeInfo = parsed->get("includeInfo");
    // Only the JSON value true counts as consent; "true" or 1 leaves info empty and no log is
    // read.
    if (includeInfo.isBool() && includeInfo.asBool()) {
      Value version = parsed->get("appVersion");
      info = feedbackInfo(dataDir, version.isString() ? version.asString() : "", userAgent);
    }
    auto document = feedbackDocument(*parsed, info);
    if (!document) return std::unexpected(document.error());
    request.body = std::move(*document);
    net::ServiceAnswer answer = net::serviceRequest(request, options);
    // Status 0 means no reply came. The cause goes to the log, while the user gets a fixed text.
    if (answer.status == 0) {
      app.logf("Feedback: %s", answer.error ? answer.error->Message.c_str() : "no answer");
      return fail(ErrorKind::Upstream, std::string(kFeedbackNoConnection));
    }
    // Tested before the general refusal so that the user learns to wait; it is not logged.
    if (answer.status == 429) return fail(ErrorKind::TooMany, std::string(kFeedbackTooOften));
    // Redirects are not success: a 302 is logged and reported as refused.
    if (answer.status < 300) return {};
    app.logf("Feedback: the company server answered %d", answer.status);
    return fail(ErrorKind::Upstream, std::string(kFeedbackRefused));
  });
}

}  // namespace brevant
