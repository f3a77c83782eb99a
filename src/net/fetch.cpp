/*
 * Makes blocking HTTP requests with libcurl in two ways. fetch streams a download into a caller's
 * sink and accepts only a complete 200 answer of the announced length, and fetchText collects that
 * in a string. serviceRequest sends any method with headers and a body, and returns whatever
 * status comes back, with the body cut at a cap. Both check the address before they connect; their
 * callbacks note in a per-call struct why a transfer was broken off, which is read after
 * curl_easy_perform, as libcurl itself reports only a general code.
 */
#include "net/fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "net/url.h"

namespace brevant::net {
namespace {

struct EasyHandle {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Shared between fetch and its callbacks for one transfer. The pointers are borrowed from fetch's
// arguments and its handle, so the struct must not outlive that call.
struct Transfer {
  const FetchOptions* options = nullptr;
  const FetchSink* sink = nullptr;
  CURL* handle = nullptr;
  uint64_t received = 0;
  std::optional<Problem> failure;  // why a callback aborted the transfer
  long refusedStatus = 0;  // an answer other than 200 that came with a body
  bool excess = false;  // the server sent more than it announced
};

// Called for each piece of the body. Returning the error value makes libcurl end the transfer with
// a write error, so the real reason is noted in the struct first.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Checked before the sink is called, so the text of an error page never ends up in the download.
  if (status != 200) {
    t->refusedStatus = status;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  // Counted before the piece is passed on. With a cap of 100 and pieces of 60 bytes, the sink gets
  // the first and the second is refused at 120; exactly 100 bytes would pass.
  if (t->received > t->options->maxBytes) {
    t->failure =
        Problem{ErrorKind::Invalid,
                "download larger than " + std::to_string(t->options->maxBytes) + " bytes", ""};
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = (*t->sink)(std::string_view(data, n)); !r) {
    t->failure = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A non-zero return aborts the transfer, so a requested stop takes effect at libcurl's next call
// of this function.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->options->stop.stop_requested() ? 1 : 0;
}

// libcurl reads exactly the announced length and only notes bytes beyond it in its
// informational messages; a server that sends more than it announced is refused.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // This relies on the wording of libcurl's message. The data has no terminating NUL, hence the
  // view with its size.
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
    static_cast<Transfer*>(user)->excess = true;
  }
  return 0;
}

// Exact names only: any other way of writing a loopback address counts as a remote host.
bool loopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

// Plain http is accepted only for this machine, and an address that carries a user name is refused
// under either scheme.
bool fetchable(const std::string& address) {
  auto url = parseURL(address);
  if (!url || url->hasUser) return false;
  return url->scheme == "https" || (url->scheme == "http" && loopbackHost(url->host));
}

Result<> fetch(const std::string& address, const FetchOptions& options, const FetchSink& sink) {
  auto url = parseURL(address);
  // The null check has to come first, as the later conditions read url. httpsOnly also rules out
  // the loopback http that fetchable allows.
  if (!url || !fetchable(address) || (options.httpsOnly && url->scheme != "https")) {
    return fail("refused download address: " + address);
  }
  std::unique_ptr<CURL, EasyHandle> h(curl_easy_init());
  if (!h) return fail("download: libcurl could not start");
  CURL* c = h.get();
  Transfer t;
  t.options = &options;
  t.sink = &sink;
  t.handle = c;
  char errors[CURL_ERROR_SIZE] = {};
  // libcurl takes whole seconds here, so the limit is rounded up: 1500 ms gives 2499 / 1000 = 2. A
  // stall of 0 gives 0, which is raised to 1 below, since 0 would switch the check off.
  auto stallSeconds = (options.stall.count() + 999) / 1000;
  curl_easy_setopt(c, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url->scheme == "http" ? "http" : "https");
  // Redirects may lead only to https, even when the first address was http on loopback.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  // At least 1, because a limit of 0 would turn stall detection off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(options.stallBelowBytesPerSecond, 1L));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(stallSeconds < 1 ? 1 : stallSeconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls the progress function, and a stop request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // onDebug gets its messages only in verbose mode; with that function set, nothing is printed to
  // stderr.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
  CURLcode code = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Looked at first, because an answer refused in onBody also shows up as a write error. A 404
  // with a body arrives through refusedStatus; a 204 has no body, so the transfer succeeds and the
  // second condition catches it.
  if (t.refusedStatus != 0 || (code == CURLE_OK && status != 200)) {
    long shown = t.refusedStatus != 0 ? t.refusedStatus : status;
    return failRemote(static_cast<int>(shown), "download answered " + std::to_string(shown),
                      std::string(kFetchStatus));
  }
  // The callback's own reason goes before libcurl's code, which would say only that writing
  // failed.
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("download stopped");
  if (code != CURLE_OK) {
    std::string detail = errors[0] != 0 ? errors : curl_easy_strerror(code);
    return fail("download failed: " + detail);
  }
  // Stays negative when the server announced no length, as with chunked encoding; the comparison
  // is then skipped and only the excess flag counts.
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (t.excess || (announced >= 0 && static_cast<uint64_t>(announced) != t.received)) {
    return fail("download failed: the body's length differs from the announced " +
                std::to_string(announced) + " bytes");
  }
  return {};
}

// On failure the pieces collected so far are discarded, so a caller never sees part of a text.
Result<std::string> fetchText(const std::string& address, const FetchOptions& options) {
  std::string body;
  auto r = fetch(address, options, [&](std::string_view piece) -> Result<> {
    body.append(piece);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return body;
}

// ---- requests to a web service ----

namespace {

struct Exchange {
  const ServiceOptions* options = nullptr;
  std::string body;
  std::string statusLine;
  bool cut = false;
};

// Keeps the last status line: an interim "100 Continue" is followed by the real one.
size_t onServiceHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Other header lines pass through unused. The line end is stripped so that statusLine can be
  // shown as it is.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    x->statusLine = std::string(line);
  }
  return size * count;
}

size_t onServiceBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  // The body never grows past maxBytes, so this cannot wrap. With a cap of 10 and 8 bytes held, a
  // piece of 5 finds room for 2: those are kept and cut is set. A piece that fills the cap exactly
  // is not a cut.
  uint64_t room = x->options->maxBytes - x->body.size();
  if (n <= room) {
    x->body.append(data, n);
    return n;
  }
  // What lies past the cap is never read: the transfer ends here and the cut body stands.
  x->body.append(data, static_cast<size_t>(room));
  x->cut = true;
  return CURL_WRITEFUNC_ERROR;
}

int onServiceProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->options->stop.stop_requested() ? 1 : 0;
}

struct HeaderList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool serviceAddress(const std::string& address, bool plainLoopback) {
  auto url = parseURL(address);
  if (!url || url->hasUser) return false;
  return url->scheme == "https" ||
         (plainLoopback && url->scheme == "http" && url->host == "127.0.0.1");
}

// Any HTTP status counts as an answer, including 404 or 500; error is set only when the request
// was refused or the transfer failed.
ServiceAnswer serviceRequest(const ServiceRequest& request, const ServiceOptions& options) {
  ServiceAnswer out;
  auto url = parseURL(request.address);
  if (!url || !serviceAddress(request.address, options.plainLoopback)) {
    out.error = Problem{ErrorKind::Invalid, "refused service address", ""};
    return out;
  }
  std::unique_ptr<CURL, EasyHandle> h(curl_easy_init());
  if (!h) {
    out.error = Problem{ErrorKind::Invalid, "libcurl could not start", ""};
    return out;
  }
  CURL* c = h.get();
  Exchange x;
  x.options = &options;
  char errors[CURL_ERROR_SIZE] = {};

  // A body without a type of its own would go out as a form; the caller's headers say what
  // it is, and no "Expect: 100-continue" round trip is made.
  std::unique_ptr<curl_slist, HeaderList> headers;
  bool whole = true;
  // Appending to a list that has entries returns the same head. The pointer therefore has to be
  // released before the reset, which would otherwise free the list it is about to hold.
  auto add = [&headers, &whole](const std::string& line) {
    // The list keeps its head; a failed append leaves it as it was.
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
    } else {
      whole = false;
    }
  };
  bool typed = false;
  // Name and value are checked together. The explicit length of 3 keeps the NUL in the set; a NUL
  // would cut the line short at c_str(). The error names the header but not its value, which may
  // be secret.
  for (const auto& [name, value] : request.headers) {
    // A line break inside a value would start a header line of its own.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      out.error = Problem{ErrorKind::Invalid, "refused header " + name, ""};
      return out;
    }
    add(name + ": " + value);
    if (name.size() == 12 && ::strncasecmp(name.c_str(), "Content-Type", 12) == 0) typed = true;
  }
  // A name with nothing after the colon tells libcurl to leave out the header it would add by
  // itself.
  if (!typed) add("Content-Type:");
  add("Expect:");
  if (!whole) {
    out.error = Problem{ErrorKind::Invalid, "libcurl could not hold the headers", ""};
    return out;
  }

  // The host name stands for the addresses it was checked at: libcurl takes them as the
  // name's resolution and never asks the resolver.
  std::unique_ptr<curl_slist, HeaderList> pinned;
  if (!options.connectTo.empty()) {
    // The entry has the form host:port:address,address. The port must be the one the URL leads to,
    // 80 or 443 when it names none, or libcurl would not apply the entry.
    std::string entry = url->host + ":" +
                        (url->hasPort            ? url->port
                         : url->scheme == "http" ? "80"
                                                 : "443") +
                        ":";
    for (size_t i = 0; i < options.connectTo.size(); ++i) {
      const std::string& address = options.connectTo[i];
      if (i > 0) entry += ",";
      // A colon marks an IPv6 address, which goes in brackets to set it apart from the entry's own
      // colons.
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!pinned) {
      out.error = Problem{ErrorKind::Invalid, "libcurl could not hold the addresses", ""};
      return out;
    }
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  }

  curl_easy_setopt(c, CURLOPT_URL, url->text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url->scheme == "http" ? "http" : "https");
  // A redirect is returned as the answer. Following it would send the request to an address that
  // was neither checked nor pinned here.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Read by libcurl until the exchange ends.
  const std::string body = request.body.value_or("");
  // A GET goes out without a body even if the request holds one.
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The size is given explicitly, so a body with NUL bytes is sent whole instead of ending at
    // the first one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onServiceBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onServiceHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onServiceProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  CURLcode code = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Filled in before the result is judged, so a failed exchange still hands over the status and
  // the part of the body that arrived.
  out.status = static_cast<int>(status);
  out.body = std::move(x.body);
  out.statusLine = std::move(x.statusLine);
  out.cut = x.cut;
  // A cut body ends in a write error that onServiceBody caused on purpose, so it counts as an
  // answer, with cut telling the caller.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.cut)) return out;
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    out.error = Problem{ErrorKind::Invalid, "request stopped", ""};
  } else {
    out.error = Problem{ErrorKind::Invalid, errors[0] != 0 ? errors : curl_easy_strerror(code), ""};
  }
  return out;
}

}  // namespace brevant::net
