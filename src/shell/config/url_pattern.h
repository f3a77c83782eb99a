// URL patterns as the WHATWG URL Pattern Standard writes them ("http://127.0.0.1:*/*"),
// compiled for the two kinds of component the shell's rules use: literal text and the
// "*" wildcard, which matches any run of characters, the empty run included. Named groups,
// regular expressions, braces and modifiers are refused when the pattern is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/web_url.h"

namespace brevant::shell {

// One text per component of an address; an absent component and an empty text differ.
struct URLPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
};

// A compiled pattern: every component present, canonicalised as the standard does
// (lower-case protocol, the hostname as a host, the scheme's default port as "").
class URLPattern {
 public:
  // Compiles the components; an absent one becomes "*".
  static Result<URLPattern> compile(const URLPatternInit& init);

  // Whether every component of the address matches its pattern whole.
  bool matches(const WebURL& url) const;
  // The same for an address in text; an address that does not parse matches nothing.
  bool matches(std::string_view url) const;

  const URLPatternInit& components() const { return parts_; }  // all present

 private:
  URLPatternInit parts_;
  // Per component, in the order of URLPatternInit: the literal pieces between wildcards.
  std::vector<std::vector<std::string>> globs_;
};

// Reads a pattern's constructor string ("http://127.0.0.1:*/*") into its components, as
// the standard's lenient parse does without a base address; refuses group syntax.
Result<URLPatternInit> parseConstructorString(std::string_view text);

// A rule that admits pages by their address: the compiled pattern, shared and never
// changed, with the text it was made from.
struct RemoteRule {
  std::shared_ptr<const URLPattern> pattern;
  std::string source;

  bool matches(std::string_view url) const { return pattern->matches(url); }
};

// Makes a rule from a pattern text: parses it, refuses it without a protocol, turns an
// absent or empty search and hash into "*" and an absent, empty or "/" pathname into "*",
// then compiles it. Every call compiles anew.
Result<RemoteRule> remoteUrlPattern(std::string_view text);

// The pattern of the pages that may call the shell: http on 127.0.0.1, any port and path.
inline constexpr std::string_view kRemotePatternText = "http://127.0.0.1:*/*";
Result<RemoteRule> remoteUrlPattern();

}  // namespace brevant::shell
