// Fuzz target of the web address parser: whatever the bytes, an address it accepts is
// written out as an address that reads back as itself.
// - The bytes up to the first NUL are a base address, the rest an address read against it
//   (no NUL: the whole input is read without a base).
// - An accepted address's href parses again, without a base, to the same href, origin and
//   readers (an address written out is absolute and complete).
// - href holds no tab, line break or NUL, and begins with the scheme and ":".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/web_url.h"

namespace {

void require(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "web_url: %s: %.*s\n", what, int(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<brevant::WebURL> url;
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    auto base = brevant::parseWebURL(bytes.substr(0, nul));
    if (!base) return 0;
    url = brevant::parseWebURL(bytes.substr(nul + 1), *base);
  } else {
    url = brevant::parseWebURL(bytes);
  }
  if (!url) return 0;
  const std::string href = url->href();
  require(href.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string::npos,
          "href holds a tab, line break or NUL", href);
  require(href.starts_with(url->scheme + ":"), "href begins with another scheme", href);
  auto again = brevant::parseWebURL(href);
  require(again.has_value(), "href does not parse", href);
  require(again->href() == href, "href changes when read again", href);
  require(again->origin() == url->origin(), "origin changes when read again", href);
  require(again->hostAndPort() == url->hostAndPort() && again->pathname() == url->pathname() &&
              again->search() == url->search() && again->hash() == url->hash(),
          "readers change when read again", href);
  return 0;
}
