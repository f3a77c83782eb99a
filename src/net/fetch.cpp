#include "net/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "net/url.h"

namespace brevant::net {
namespace {

struct EasyHandle {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct Transfer {
  const FetchOptions* options = nullptr;
  const FetchSink* sink = nullptr;
  CURL* handle = nullptr;
  uint64_t received = 0;
  std::optional<Problem> failure;  // why a callback aborted the transfer
  long refusedStatus = 0;  // an answer other than 200 that came with a body
  bool excess = false;  // the server sent more than it announced
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->refusedStatus = status;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->received > t->options->maxBytes) {
    t->failure =
        Problem{0, "download larger than " + std::to_string(t->options->maxBytes) + " bytes", ""};
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = (*t->sink)(std::string_view(data, n)); !r) {
    t->failure = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->options->stop.stop_requested() ? 1 : 0;
}

// libcurl reads exactly the announced length and only notes bytes beyond it in its
// informational messages; a server that sends more than it announced is refused.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
    static_cast<Transfer*>(user)->excess = true;
  }
  return 0;
}

bool loopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

bool fetchable(const std::string& address) {
  auto url = parseURL(address);
  if (!url || url->hasUser) return false;
  return url->scheme == "https" || (url->scheme == "http" && loopbackHost(url->host));
}

Result<> fetch(const std::string& address, const FetchOptions& options, const FetchSink& sink) {
  auto url = parseURL(address);
  if (!url || !fetchable(address)) return fail("refused download address: " + address);
  std::unique_ptr<CURL, EasyHandle> h(curl_easy_init());
  if (!h) return fail("download: libcurl could not start");
  CURL* c = h.get();
  Transfer t;
  t.options = &options;
  t.sink = &sink;
  t.handle = c;
  char errors[CURL_ERROR_SIZE] = {};
  auto stallSeconds = (options.stall.count() + 999) / 1000;
  curl_easy_setopt(c, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url->scheme == "http" ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(stallSeconds < 1 ? 1 : stallSeconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
  CURLcode code = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.refusedStatus != 0 || (code == CURLE_OK && status != 200)) {
    long shown = t.refusedStatus != 0 ? t.refusedStatus : status;
    return failCode(static_cast<int>(shown), "download answered " + std::to_string(shown),
                    std::string(kFetchStatus));
  }
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("download stopped");
  if (code != CURLE_OK) {
    std::string detail = errors[0] != 0 ? errors : curl_easy_strerror(code);
    return fail("download failed: " + detail);
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (t.excess || (announced >= 0 && static_cast<uint64_t>(announced) != t.received)) {
    return fail("download failed: the body's length differs from the announced " +
                std::to_string(announced) + " bytes");
  }
  return {};
}

Result<std::string> fetchText(const std::string& address, const FetchOptions& options) {
  std::string body;
  auto r = fetch(address, options, [&](std::string_view piece) -> Result<> {
    body.append(piece);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return body;
}

namespace {

struct Posting {
  const FetchOptions* options = nullptr;
  PostAnswer answer;
  bool capped = false;  // the cap was reached and the rest of the body left unread
};

size_t onPostBody(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Posting*>(user);
  size_t n = size * count;
  size_t room = p->options->maxBytes > p->answer.body.size()
                    ? static_cast<size_t>(p->options->maxBytes - p->answer.body.size())
                    : 0;
  p->answer.body.append(data, n < room ? n : room);
  if (n > room || p->answer.body.size() == p->options->maxBytes) {
    p->capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Keeps the last status line: an interim "100 Continue" is followed by the real one.
size_t onPostHeader(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Posting*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    p->answer.statusLine = std::string(line);
  }
  return size * count;
}

int onPostProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Posting*>(user)->options->stop.stop_requested() ? 1 : 0;
}

struct HeaderList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<PostAnswer> postOnce(const std::string& address,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, const FetchOptions& options) {
  auto url = parseURL(address);
  if (!url || url->hasUser || url->scheme != "https") return fail("refused address: " + address);
  std::unique_ptr<CURL, EasyHandle> h(curl_easy_init());
  if (!h) return fail("libcurl could not start");
  CURL* c = h.get();
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, HeaderList> list(raw);
  Posting p;
  p.options = &options;
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr && *trust != 0) {
    curl_easy_setopt(c, CURLOPT_CAINFO, trust);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onPostBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onPostHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &p);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onPostProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &p);
  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("request stopped");
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && p.capped)) {
    std::string detail = errors[0] != 0 ? errors : curl_easy_strerror(code);
    return fail("request failed: " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.answer.status);
  return std::move(p.answer);
}

}  // namespace brevant::net
