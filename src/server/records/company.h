// The one client of the account server (the maker's service that holds the product
// account, device keys, PCs and teams): every request the server sends there goes through
// `companyRequest` or `companyCall`, and every refusal shown to the user is worded by
// `companyRefusal`.
//
// Requests carry a bearer token, so they go over https only, with the certificate and the
// host name verified, and follow no redirect: a 3xx is an answer like any other. Plain
// http is allowed to 127.0.0.1 only, and only when a test turns it on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The built-in address of the account server (a setting of the build).
std::string_view companyBuiltInURL();

// The account server's base address: the setting's value with every trailing "/" removed
// when that value is not empty, else the built-in address.
std::string companyURL(std::string_view setting);

// The most bytes of a reply body that are read; the rest is dropped.
inline constexpr size_t kCompanyReplyLimit = size_t{4} << 20;

struct CompanyReply {
  int status = 0;  // 0: no reply at all
  std::string body;  // at most kCompanyReplyLimit bytes
  // Why no reply came (status 0), or why its body could not be read whole.
  std::optional<Problem> error;
};

// One request to the account server at companyURL + path (path begins with "/" and may
// hold a query). The lock is released for the whole exchange and held again on return. A
// body is sent as its JSON text with "Content-Type: application/json"; none sends an empty
// body and no type. A non-empty token goes as "Authorization: Bearer <token>". The
// exchange ends after the configured time (20 s) and when the server stops.
CompanyReply companyRequest(App& app, Locked& lock, std::string_view method, std::string_view path,
                            const std::string& token, const Value* body = nullptr);

struct CompanyOutcome {
  int status = 0;
  std::optional<Problem> error;
};

// companyRequest, and when it came back without an error with a status below 300 and an
// answer is wanted, the reply decoded as a JSON object into *answer (a reply that is no
// JSON object is a decoding error). A status of 300 or more is no error by itself: the
// caller tests the status.
CompanyOutcome companyCall(App& app, Locked& lock, std::string_view method, std::string_view path,
                           const std::string& token, const Value* body, Value* answer);

// What the user is told of a refusal: the reply's {"error": text} when that text holds a
// character of the Hangul script, else the fixed "팀 요청을 ..." message.
std::string companyRefusal(std::string_view reply);

}  // namespace brevant
