// The outbound HTTP client: one GET on libcurl whose body goes to a sink as it arrives, so
// a download of any size is never held in memory. Only https is spoken, except plain http
// to the machine itself; no credentials, cookies or .netrc entries are ever sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace brevant::net {

// The Problem code of an answer whose status is not 200; the Problem's Status holds the
// answer's status.
inline constexpr std::string_view kFetchStatus = "FETCH_STATUS";

struct FetchOptions {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // to open the connection
  // The longest time without a byte received; rounded up to whole seconds.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::chrono::milliseconds total{0};  // the whole request; 0: no limit
  uint64_t maxBytes = uint64_t{1} << 30;  // a longer body fails
  std::stop_token stop;  // a stop request aborts the transfer
};

// Receives the body piece by piece; a failure aborts the transfer and is fetch's result.
using FetchSink = std::function<Result<>(std::string_view)>;

// GETs the address and hands the body of a 200 answer to the sink. Redirects are followed
// to https addresses only. Fails on any other status (kFetchStatus), on an address that is
// neither https nor http to a loopback host, when a limit passes, when the body is longer
// than maxBytes, and when it ends before or runs past the length the answer announced.
Result<> fetch(const std::string& address, const FetchOptions& options, const FetchSink& sink);

// The body of a 200 answer, whole.
Result<std::string> fetchText(const std::string& address, const FetchOptions& options);

// The answer to `postOnce`: its status, its status line ("HTTP/1.1 201 Created", without the
// line end) and the first bytes of its body, at most the cap asked for.
struct PostAnswer {
  long status = 0;
  std::string statusLine;
  std::string body;
};

// POSTs the body to an https address once: the server's certificate is checked (trusting
// the file SSL_CERT_FILE names when it is set), a redirect is not followed but returned as
// the answer, no proxy settings or credentials of the environment are used, the whole
// exchange is bounded by options.total and the stop token, and at most options.maxBytes of
// the answer's body are kept (the rest is not read). Any status is an answer.
Result<PostAnswer> postOnce(const std::string& address,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, const FetchOptions& options);

// Whether the address may be fetched: https, or http to 127.0.0.1, ::1 or localhost.
bool fetchable(const std::string& address);

}  // namespace brevant::net
