#include "net/http.h"

#include <unistd.h>

#include <algorithm>

namespace brevant::net {
namespace {

// The bytes of a token (RFC 9110), the only ones a header name may hold.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a blank when plusIsBlank); false for a "%" that is not
// followed by two hexadecimal digits.
bool unescape(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

const std::string kEmpty;

}  // namespace

int httpStatus(const Problem& p) {
  switch (p.Kind) {
    case ErrorKind::Invalid:
      return 400;
    case ErrorKind::Unauthenticated:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::MethodNotAllowed:
      return 405;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::UnsupportedMedia:
      return 415;
    case ErrorKind::TooMany:
      return 429;
    case ErrorKind::HeadTooLarge:
      return 431;
    case ErrorKind::Internal:
      return 500;
    case ErrorKind::NotSupported:
      return 501;
    case ErrorKind::Upstream:
      return 502;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Remote:
      return p.RemoteStatus;
  }
  return 500;
}

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return tokenChar(static_cast<unsigned char>(c));
  });
}

// ---- Headers ----

const std::string& Headers::Get(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  for (const auto& [n, v] : entries_) {
    if (n == key) return v;
  }
  return kEmpty;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (n == key) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::string key = canonicalHeaderName(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

// ---- bodies ----

Result<size_t> StringBody::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - at_);
  std::copy_n(data_.data() + at_, k, buf);
  at_ += k;
  return k;
}

// ---- Request ----

Result<> Request::setTarget(std::string_view t) {
  if (t.empty() || t.front() != '/') return fail("request target not in origin form");
  std::string_view rawPath = t;
  std::string_view q;
  if (size_t at = t.find('?'); at != std::string_view::npos) {
    rawPath = t.substr(0, at);
    q = t.substr(at + 1);
  }
  std::string decoded;
  if (!unescape(rawPath, false, decoded)) return fail("malformed escape in request path");
  target = std::string(t);
  path = std::move(decoded);
  rawQuery = std::string(q);
  return {};
}

std::string Request::query(std::string_view key) const {
  std::string_view rest = rawQuery;
  std::string k, v;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair holding ";" is malformed and skipped, as browsers never send one.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescape(rawKey, true, k) || k != key) continue;
    if (!unescape(rawValue, true, v)) continue;
    return v;
  }
  return "";
}

Result<size_t> Request::read(char* buf, size_t n) {
  if (!body || n == 0) return size_t{0};
  return body->read(buf, n);
}

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto got = read(buf, std::min(sizeof buf, limit - out.size()));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// ---- connections and writers ----

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() {
  return fail("this connection cannot be taken over");
}

std::stop_token ResponseWriter::ClientGone() { return {}; }

}  // namespace brevant::net
