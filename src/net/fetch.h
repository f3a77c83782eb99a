// The outbound HTTP client: one GET on libcurl whose body goes to a sink as it arrives, so
// a download of any size is never held in memory. Only https is spoken, except plain http
// to the machine itself; no credentials, cookies or .netrc entries are ever sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace brevant::net {

// The Problem code of an answer whose status is not 200; such a Problem is of kind Remote
// and its RemoteStatus holds the answer's status.
inline constexpr std::string_view kFetchStatus = "FETCH_STATUS";

struct FetchOptions {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // to open the connection
  // The longest time without a byte received; rounded up to whole seconds.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::chrono::milliseconds total{0};  // the whole request; 0: no limit
  uint64_t maxBytes = uint64_t{1} << 30;  // a longer body fails
  std::stop_token stop;  // a stop request aborts the transfer
  // The speed in bytes a second below which the time counts toward `stall`.
  long stallBelowBytesPerSecond = 1;
  bool httpsOnly = false;  // refuse plain http even to the machine itself
  // The certificate authorities to trust, a PEM file; empty: the system's.
  std::string caFile;
};

// Receives the body piece by piece; a failure aborts the transfer and is fetch's result.
using FetchSink = std::function<Result<>(std::string_view)>;

// GETs the address and hands the body of a 200 answer to the sink. Redirects are followed
// to https addresses only. Fails on any other status (kFetchStatus), on an address that is
// neither https nor http to a loopback host (nor https, with httpsOnly), when a limit passes, when
// the body is longer than maxBytes, and when it ends before or runs past the length the answer
// announced.
Result<> fetch(const std::string& address, const FetchOptions& options, const FetchSink& sink);

// The body of a 200 answer, whole.
Result<std::string> fetchText(const std::string& address, const FetchOptions& options);

// Whether the address may be fetched: https, or http to 127.0.0.1, ::1 or localhost.
bool fetchable(const std::string& address);

// One request to a web service that carries a credential. Unlike fetch, no redirect is
// followed (a 3xx is an answer like any other, so a credential never travels to where it
// points), any status is an answer, and an overlong body is cut rather than refused.
struct ServiceRequest {
  std::string method;
  std::string address;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: an empty body
};

struct ServiceOptions {
  std::chrono::milliseconds total{std::chrono::seconds(20)};  // connect, send and read all
  uint64_t maxBytes = uint64_t{4} << 20;  // the body past this is dropped
  // The certificate authorities to trust, a PEM file; empty: the system's.
  std::string caFile;
  // Plain http to 127.0.0.1 (a test service on this machine); https only otherwise.
  bool plainLoopback = false;
  std::stop_token stop;  // a stop request aborts the exchange
  // The numeric addresses (IPv4, or IPv6 without brackets) that the address's host name was
  // resolved to and checked at; when given, the connection goes to them only and the name
  // is not resolved again.
  std::vector<std::string> connectTo;
};

struct ServiceAnswer {
  int status = 0;  // 0 when no answer came
  std::string statusLine;  // "HTTP/1.1 201 Created", without the line end
  std::string body;  // at most maxBytes
  bool cut = false;  // the body was longer than maxBytes
  // Why no answer came (status 0) or why its body could not be read whole.
  std::optional<Problem> error;
};

// Whether a service request may go to the address: https with the certificate and the host
// name verified, or http to 127.0.0.1 when plainLoopback is set; never with user
// information in the address.
bool serviceAddress(const std::string& address, bool plainLoopback);

// Sends the request and reads the answer; never throws. The error texts are libcurl's and
// never hold the headers or the bodies.
ServiceAnswer serviceRequest(const ServiceRequest& request, const ServiceOptions& options);

}  // namespace brevant::net
