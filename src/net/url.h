// Web addresses read with libcurl's URL parser: one parser both checks an address and
// writes it out again, so what a caller checked is exactly what it hands on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::net {

// The parts of an absolute address, as the parser keeps them (nothing is decoded).
struct URL {
  std::string scheme;  // lower case
  std::string host;
  bool hasUser = false;  // user, password or login options were given
  bool hasPort = false;  // a port was written, even the scheme's own
  std::string port;  // the port as written; empty when none was
  std::string path;  // as written: no dot segment is removed
  std::string query;  // without the "?"; empty when none
  std::string text;  // the whole address written out again by the parser
};

// Parses an absolute address. Nothing when the parser refuses it, when it holds a control
// character (0x00-0x1F, 0x7F), a blank or a back-slash anywhere: such bytes are read
// differently by different parsers, so the address is refused rather than repaired.
std::optional<URL> parseURL(std::string_view text);

// The members of a query in order, names and values percent-decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> queryMembers(std::string_view query);

// The decoded value of the first member of that name; nothing when none has it.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

}  // namespace brevant::net
