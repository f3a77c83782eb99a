/*
 * Sends requests to the account server and turns the replies into a status, a decoded object or a
 * text for the user. Request and options are put together while the lock is held, and the exchange
 * itself runs with it released. `companyCall` adds JSON decoding on top of `companyRequest`, while
 * `companyRefusal` works on a reply body alone and needs neither app nor lock.
 */
#include "server/records/company.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <utility>
#include <vector>

#include "net/fetch.h"
#include "server/core/app.h"
#include "server/records/texts.h"

#ifndef BREVANT_COMPANY_DEFAULT_URL
#error "the build names the account server's address in BREVANT_COMPANY_DEFAULT_URL"
#endif

namespace brevant {
namespace {

bool holdsHangul(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past a malformed sequence too, so the loop still ends; a negative c marks
    // such a sequence.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) continue;  // an invalid sequence
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(c, &status) == USCRIPT_HANGUL && U_SUCCESS(status)) return true;
  }
  return false;
}

}  // namespace

std::string_view companyBuiltInURL() { return BREVANT_COMPANY_DEFAULT_URL; }

std::string companyURL(std::string_view setting) {
  if (setting.empty()) return std::string(companyBuiltInURL());
  while (setting.ends_with('/')) setting.remove_suffix(1);
  return std::string(setting);
}

CompanyReply companyRequest(App& app, Locked& lock, std::string_view method, std::string_view path,
                            const std::string& token, const Value* body) {
  net::ServiceRequest request;
  request.method = std::string(method);
  request.address = app.cfg().CompanyURL + std::string(path);
  if (body != nullptr) {
    request.body = stringify(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  net::ServiceOptions options;
  options.total = app.cfg().CompanyTimeout;
  options.maxBytes = kCompanyReplyLimit;
  options.caFile = app.cfg().CompanyCAFile;
  options.plainLoopback = app.cfg().CompanyPlainLoopback;
  options.stop = app.stopToken();

  // The lambda works on the two local objects alone. Other threads may change the App's state
  // meanwhile, so a caller must read again whatever it took from that state before the call.
  net::ServiceAnswer answer =
      app.unlocked(lock, [&] { return net::serviceRequest(request, options); });
  CompanyReply reply;
  reply.status = answer.status;
  reply.body = std::move(answer.body);
  reply.error = std::move(answer.error);
  return reply;
}

CompanyOutcome companyCall(App& app, Locked& lock, std::string_view method, std::string_view path,
                           const std::string& token, const Value* body, Value* answer) {
  CompanyReply reply = companyRequest(app, lock, method, path, token, body);
  CompanyOutcome out{reply.status, std::move(reply.error)};
  // *answer stays untouched on each of these ways out: a 302 with an HTML body, say, comes back as
  // status 302 with no error and is never parsed.
  if (out.error || answer == nullptr || reply.status >= 300) return out;
  // The parser's own message quotes the text it stopped at, which may hold a secret.
  auto decoded = parse(reply.body);
  if (!decoded || !decoded->isObject()) {
    out.error = Problem{ErrorKind::Invalid, "the account server's answer is no JSON object", ""};
  } else {
    *answer = *decoded;
  }
  return out;
}

std::string companyRefusal(std::string_view reply) {
  auto decoded = parse(reply);
  if (decoded && decoded->isObject()) {
    Value text = decoded->get("error");
    // One Hangul character anywhere is enough, and the text is then returned whole: "Error 403: 권한
    // 없음" passes, "Forbidden" does not.
    if (text.isString() && holdsHangul(text.asString())) return text.asString();
  }
  return std::string(kCompanyRefused);
}

}  // namespace brevant
