// Web addresses read the way browsers read them (the WHATWG URL Standard): special schemes
// with their default ports, IPv4 hosts in shorthand, hex and octal ("127.1" is 127.0.0.1),
// IPv6 hosts, international domain names, percent-encoding, dot segments and origins.
// The shell judges pages by what its web views will load, so it must read an address
// exactly as they do; net/url (libcurl's reader) keeps "127.1" as written and is not used
// for that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct WebURL {
  std::string scheme;  // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a domain in ASCII, an IPv4 address in dotted decimal, an IPv6
  // address in brackets, an opaque host, or empty; none when the address has no host.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;  // the segments of a hierarchical path
  std::optional<std::string> opaquePath;  // the whole path of an address like "mailto:x"
  std::optional<std::string> query;  // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // http, https, ws, wss, ftp or file.
  bool special() const;
  // The whole address written out ("href").
  std::string href() const;
  // The ASCII serialisation of the origin: scheme "://" host, then ":" and the port when it
  // is not the default; "null" for an opaque origin (any scheme but http(s), ws(s), ftp,
  // and blob addresses whose inner address has none of those).
  std::string origin() const;
  // The page's readers, as a browser's URL object gives them.
  std::string protocol() const;  // "http:"
  std::string hostname() const;  // the host, or ""
  std::string hostAndPort() const;  // "host" in a browser: hostname and ":port" if any
  std::string portText() const;  // "" or the port in decimal
  std::string pathname() const;  // "/a/b", or the opaque path
  std::string search() const;  // "" or "?" and the query
  std::string hash() const;  // "" or "#" and the fragment
};

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<uint16_t> defaultPort(std::string_view scheme);

// Parses an absolute address; none when the standard's parser fails.
std::optional<WebURL> parseWebURL(std::string_view input);
// Parses an address relative to a base; none when the standard's parser fails.
std::optional<WebURL> parseWebURL(std::string_view input, const WebURL& base);

}  // namespace brevant
