/*
 * Splits an absolute address into its parts through a libcurl URL handle, and takes query strings
 * apart on its own. Parsing first screens the raw bytes, then lets libcurl accept or refuse the
 * text, then copies each part out of the handle. The query is stored still encoded; splitting it
 * at "&" and "=" comes before decoding, so an encoded "%26" stays inside its value.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace brevant::net {
namespace {

struct URLHandle {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

struct CurlText {
  void operator()(char* s) const { curl_free(s); }
};

// One part of a parsed address; nothing when the parser has none.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(h, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // libcurl allocates the string and the caller must release it with curl_free, so it is owned
  // before the copy, which may throw.
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

bool refusedByte(unsigned char c) { return c < 0x20 || c == 0x7F || c == ' ' || c == '\\'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // One pass, never decoded twice: "%2541" gives "%41". A "%" without two hex digits after it
      // is kept as it stands, so "a+%41%4" gives "a A%4".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<URL> parseURL(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
    // control character. Refusing NUL here also means c_str() below cannot cut the text short.
    if (refusedByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::unique_ptr<CURLU, URLHandle> h(curl_url());
  if (!h) return std::nullopt;
  std::string owned(text);
  // Dot segments stay as written, so a path is compared as the address spells it.
  if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  URL url;
  auto scheme = part(h.get(), CURLUPART_SCHEME);
  auto host = part(h.get(), CURLUPART_HOST);
  auto path = part(h.get(), CURLUPART_PATH);
  auto whole = part(h.get(), CURLUPART_URL);
  if (!scheme || !host || !path || !whole) return std::nullopt;
  url.scheme = *scheme;
  url.host = *host;
  url.path = *path;
  url.text = *whole;
  url.query = part(h.get(), CURLUPART_QUERY).value_or("");
  url.hasUser = part(h.get(), CURLUPART_USER).has_value() ||
                part(h.get(), CURLUPART_PASSWORD).has_value() ||
                part(h.get(), CURLUPART_OPTIONS).has_value();
  // Without a default-port flag libcurl reports only a port that was written.
  auto port = part(h.get(), CURLUPART_PORT);
  url.hasPort = port.has_value();
  url.port = port.value_or("");
  return url;
}

std::vector<std::pair<std::string, std::string>> queryMembers(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // An empty member is skipped, and a missing "=" gives an empty value: "a=1&&b" yields (a, 1) and
  // (b, "").
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view member = query.substr(pos, amp - pos);
    if (!member.empty()) {
      size_t eq = member.find('=');
      std::string_view name = member.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : member.substr(eq + 1);
      out.emplace_back(formDecode(name), formDecode(value));
    }
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  for (auto& [key, value] : queryMembers(query)) {
    // Names are compared after decoding, so "%61=1" matches "a".
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace brevant::net
