#include "server/api/http.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/core/auth.h"

namespace brevant {
namespace {

constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";
constexpr std::string_view kSameOriginFraming = "frame-ancestors 'self'";
constexpr std::string_view kForbidden = "Forbidden";

constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";
constexpr std::string_view kNoStore = "no-store";

// The page policy for tunnelled requests, whose page the phone app shows in a frame of
// its own origin.
const std::string& tunnelPolicy() {
  static const std::string policy = [] {
    std::string p(kPagePolicy);
    p.replace(p.find(kNoFraming), kNoFraming.size(), kSameOriginFraming);
    return p;
  }();
  return policy;
}

// Content types of the page's files by extension, exactly as written.
std::string_view staticMime(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Whether the file is a regular file that, with every link resolved, still lies inside
// the folder: a link in the page folder cannot lead out of it.
bool regularInside(const std::string& folder, const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char* realFolder = ::realpath(folder.c_str(), nullptr);
  char* realFile = ::realpath(file.c_str(), nullptr);
  bool inside = realFolder && realFile &&
                std::string_view(realFile).starts_with(std::string(realFolder) + "/");
  ::free(realFolder);
  ::free(realFile);
  return inside;
}

// The extension of the file name: from its last "." (not looking past the last "/" or
// "\"), "" when it has none.
std::string_view extension(std::string_view file) {
  size_t dot = file.find_last_of("./\\");
  if (dot == std::string_view::npos || file[dot] != '.') return {};
  return file.substr(dot);
}

// Writes the reply's file as the body; a file that cannot be opened is answered with the
// build message instead.
void sendFile(net::ResponseWriter& w, const Reply& rep) {
  UniqueFd file(rep.file.find('\0') == std::string::npos
                    ? ::open(rep.file.c_str(), O_RDONLY | O_CLOEXEC)
                    : -1);
  int fd = file.get();
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    writeJSON(w, 404, Value::object({{"error", kPageMissing}}));
    return;
  }
  if (!rep.fileCT.empty()) w.Header().Set("Content-Type", rep.fileCT);
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(rep.status);
  char buf[65536];
  auto left = static_cast<uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the response ends where the file could not be read
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    left -= static_cast<uint64_t>(n);
  }
}

// Passes everything on and remembers whether the route wrote anything itself.
class TrackingWriter : public net::ResponseWriter {
 public:
  explicit TrackingWriter(net::ResponseWriter& w) : w_(w) {}
  net::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    used = true;
    w_.WriteHeader(status);
  }
  Result<> Write(std::string_view bytes) override {
    used = true;
    return w_.Write(bytes);
  }
  Result<> Flush() override {
    used = true;
    return w_.Flush();
  }
  Result<std::unique_ptr<net::Conn>> Hijack() override {
    used = true;
    return w_.Hijack();
  }
  void Abort() override {
    used = true;
    w_.Abort();
  }
  bool used = false;

 private:
  net::ResponseWriter& w_;
};

}  // namespace

void FrontDoor::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  bool tunnel = viaTunnel(r);
  net::Headers& h = w.Header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", tunnel ? "SAMEORIGIN" : "DENY");
  h.Set("Content-Security-Policy", tunnel ? std::string_view(tunnelPolicy()) : kPagePolicy);

  // The state feed answers /ws by itself, without the lock; through the tunnel the feed
  // rides the tunnel's own socket instead.
  if (r.path == "/ws") {
    if (tunnel) {
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(403);
      (void)w.Write(std::string(kForbidden) + "\n");
    } else if (serveFeed) {
      serveFeed(w, r);
    } else {
      writeJSON(w, 404, Value::object({{"error", kNoSuchRoute}}));
    }
    return;
  }

  Reply rep = handle(w, r);
  if (rep.written) return;
  for (const auto& [name, value] : rep.header) h.Set(name, value);
  if (!rep.file.empty()) {
    sendFile(w, rep);
    return;
  }
  writeJSONText(w, rep.status, rep.json);
}

Reply FrontDoor::handle(net::ResponseWriter& w, net::Request& r) {
  TrackingWriter tracked(w);
  Locked lock = app_.lock();
  Result<Reply> routed =
      route ? route(lock, tracked, r) : fail(ErrorKind::NotFound, std::string(kNoSuchRoute));
  Reply rep;
  if (routed) {
    rep = std::move(*routed);
  } else if (tracked.used) {
    // The route wrote its response before it failed; that response stands.
    rep.written = true;
  } else {
    rep = problem(routed.error());
  }
  if (!rep.written && rep.file.empty() && rep.json.empty()) rep.json = stringify(rep.value);
  return rep;
}

void writeJSONText(net::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(status);
  (void)w.Write(json);
}

void writeJSON(net::ResponseWriter& w, int status, const Value& value) {
  writeJSONText(w, status, stringify(value));
}

Reply problem(const Problem& p) {
  Reply out;
  out.status = net::httpStatus(p);
  out.value = Value::object({{"error", p.Message}});
  return out;
}

Result<Value> body(App& app, Locked& lock, net::Request& r) {
  if (!r.header.Get("Content-Type").starts_with("application/json")) {
    return fail(ErrorKind::UnsupportedMedia, std::string(kNeedJSON));
  }
  // One byte beyond the limit tells a body that is too long from one that just fits.
  auto data = app.unlocked(lock, [&] { return r.readBody(kBodyLimit + 1); });
  if (!data) return fail(std::string(kUnreadableInput));
  if (data->size() > kBodyLimit) return fail(ErrorKind::TooLarge, std::string(kInputTooLong));
  auto parsed = parse(*data);
  if (!parsed) return fail(std::string(kUnreadableInput));
  // The device may have been removed while the lock was released.
  if (r.path != "/api/pair" && r.path != "/api/pc-request") {
    if (auto device = app.auth()->Require(lock, r, false); !device) {
      return propagate(device);
    }
  }
  return parsed->isObject() ? *parsed : Value::object();
}

Result<std::string> text(const Value& value, int64_t max) {
  if (!value.isString() || blank(value.asString()) || jsLen(value.asString()) > max) {
    return fail(std::string(kCheckInput));
  }
  return value.asString();
}

Result<Reply> staticFile(App& app, const net::Request& r, std::string_view path) {
  if (r.method != "GET") return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));
  std::string folder = cleanPath(app.distFolder());
  bool asset = path.starts_with("/assets/");
  std::string file = folder + "/index.html";
  if (asset || path == "/icon.svg" || path == "/manifest.webmanifest") {
    file = cleanPath(folder + "/" + std::string(path.substr(1)));
  }
  if (path.find('\0') != std::string_view::npos || !file.starts_with(folder + "/") ||
      !regularInside(folder, file)) {
    return fail(ErrorKind::NotFound, std::string(kPageMissing));
  }
  Reply out;
  out.header.emplace("Cache-Control", asset ? kAssetCache : kNoStore);
  out.file = file;
  out.fileCT = std::string(staticMime(extension(file)));
  return out;
}

}  // namespace brevant
