/*
 * Compiles URL patterns made of literal text and "*" wildcards, and matches addresses against
 * them. A full pattern string is first tokenized leniently and cut into components by a state
 * machine; each component is then tokenized strictly and turned into a list of canonical literal
 * pieces. Groups and modifiers are refused, so matching needs only prefix, suffix and substring
 * searches. A compiled pattern holds eight such lists in a fixed order, from protocol to hash, and
 * an address matches when every component does. remoteUrlPattern runs the whole path and widens
 * the path, search and hash of a rule that leaves them open.
 */
#include "shell/config/url_pattern.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace brevant::shell {
namespace {

// ---- tokens ----

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  // Covers "+" and "?". A "?" may still turn out to be the start of the search, which the
  // constructor parser decides from the token before it.
  OtherModifier,
  Asterisk,
  // Closes every token list, so loops can finish the last component without a special case after
  // the loop.
  End,
  InvalidChar
};

// For an escaped character the value leaves out the backslash, and for a name it leaves out the
// colon, while index still points at that leading character. Text cut out of the input by index
// therefore keeps its escapes.
struct Token {
  TokenType type;
  size_t index;  // where the token begins in the input, in bytes
  std::string value;
};

// The first code point of a group name: an ASCII letter, "$" or "_"; any code point beyond
// ASCII counts too, so a name that a full identifier test would accept is never taken for
// plain text (a group is refused either way).
bool nameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c >= 0x80;
}
bool namePart(char32_t c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The standard's tokenizer. Lenient: what would be an error (a lone ":" or "\" at the end, a
// bad "(") becomes an invalid-char token instead, as constructor strings are read. Strict:
// any such error refuses the text.
Result<std::vector<Token>> tokenize(std::string_view input, bool lenient) {
  std::vector<Token> tokens;
  // Both outcomes go through this helper: strict mode returns the failure, lenient mode records
  // the offending text as a token and lets the caller move on.
  auto error = [&](size_t start, size_t end) -> Result<> {
    if (!lenient) return fail("invalid URL pattern: " + std::string(input));
    tokens.push_back(
        {TokenType::InvalidChar, start, std::string(input.substr(start, end - start))});
    return {};
  };
  size_t i = 0;
  while (i < input.size()) {
    auto rune = utf8::decode(input, i);
    const size_t next = i + rune.len;
    const std::string text(input.substr(i, rune.len));
    switch (rune.cp) {
      case '*':
        tokens.push_back({TokenType::Asterisk, i, text});
        i = next;
        continue;
      case '+':
      case '?':
        tokens.push_back({TokenType::OtherModifier, i, text});
        i = next;
        continue;
      case '\\': {
        // A backslash at the very end has nothing to escape.
        if (next >= input.size()) {
          if (auto r = error(i, next); !r) return std::unexpected(r.error());
          i = next;
          continue;
        }
        auto escaped = utf8::decode(input, next);
        tokens.push_back({TokenType::EscapedChar, i, std::string(input.substr(next, escaped.len))});
        i = next + escaped.len;
        continue;
      }
      case '{':
        tokens.push_back({TokenType::Open, i, text});
        i = next;
        continue;
      case '}':
        tokens.push_back({TokenType::Close, i, text});
        i = next;
        continue;
      case ':': {
        size_t end = next;
        bool first = true;
        while (end < input.size()) {
          auto c = utf8::decode(input, end);
          if (!(first ? nameStart(c.cp) : namePart(c.cp))) break;
          first = false;
          end += c.len;
        }
        if (end == next) {
          if (auto r = error(i, next); !r) return std::unexpected(r.error());
          i = next;
          continue;
        }
        tokens.push_back({TokenType::Name, i, std::string(input.substr(next, end - next))});
        i = end;
        continue;
      }
      case '(':
        // A regular expression group. Only the parse's outcome matters here: a group is
        // refused, and in a constructor string the "(" stays in the component's text, whose
        // own strict parse refuses it.
        tokens.push_back({TokenType::Regexp, i, text});
        i = next;
        continue;
      default:
        tokens.push_back({TokenType::Char, i, text});
        i = next;
        continue;
    }
  }
  // Its index is the input's length, so a component that runs to the end is cut at the right
  // place.
  tokens.push_back({TokenType::End, input.size(), ""});
  return tokens;
}

// ---- components ----

// A compiled component: the literal pieces between its wildcards ("/*" is "/" and "").
using Glob = std::vector<std::string>;

// Needs at least one piece, which compileComponent guarantees. The first piece is anchored at the
// start and the last at the end; those between must occur in order without overlapping. A single
// piece means there was no wildcard, so the whole text must be equal.
bool globMatches(const Glob& pieces, std::string_view s) {
  const auto& first = pieces.front();
  if (!s.starts_with(first)) return false;
  if (pieces.size() == 1) return s.size() == first.size();
  const auto& last = pieces.back();
  // The length check keeps prefix and suffix from sharing characters: "ab*ba" must not match
  // "aba", which has 3 characters where the pieces need 4.
  if (s.size() < first.size() + last.size() || !s.ends_with(last)) return false;
  // The suffix is cut off first, so that a middle piece can't use up characters the last piece
  // needs.
  const std::string_view middle = s.substr(0, s.size() - last.size());
  size_t at = first.size();
  // Taking the leftmost occurrence leaves the most room for later pieces, so no backtracking is
  // needed. For "a*b*c" on "axbc" the middle is "axb"; "b" is found at 2 and the search ends at 3.
  for (size_t k = 1; k + 1 < pieces.size(); ++k) {
    auto found = middle.find(pieces[k], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[k].size();
  }
  return true;
}

enum class Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

// Writes a literal piece so that the pattern syntax reads it back as the same text.
std::string escapePattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character are all
    // above ASCII and never equal one of these signs.
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Encodes control characters, every byte beyond "~" and the characters listed in encoded; the rest
// is copied. "é" becomes "%C3%A9". None of the callers lists "%", so text that is already
// percent-encoded isn't encoded twice.
std::string percentEncodeExcept(std::string_view s, std::string_view encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E || encoded.find(char(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// The standard's canonical form of a literal piece of a component.
Result<std::string> canonicalPiece(Component component, std::string_view piece, bool special) {
  switch (component) {
    case Component::Protocol:
      // A scheme begins with a letter, also where a piece follows a wildcard.
      if (!piece.empty() &&
          !((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z'))) {
        return fail("invalid protocol in URL pattern");
      }
      // An empty piece passes, as it must: a lone "*" produces two of them.
      for (char c : piece) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
        if (!ok) return fail("invalid protocol in URL pattern");
      }
      return asciiLower(piece);
    case Component::Username:
    case Component::Password:
      return percentEncodeExcept(piece, " \"#<>?`{}/:;=@[\\]^|");
    case Component::Hostname:
      for (char c : piece) {
        // Signs that would end or split a host are refused rather than encoded. Brackets and
        // colons are among them, so a bracketed host fails here even when its colons are escaped.
        if (std::string_view(" #/:<>?@[\\]^|%", 15).find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          return fail("invalid hostname in URL pattern");
        }
      }
      return special ? asciiLower(piece) : std::string(piece);
    case Component::Port:
      for (char c : piece) {
        if (c < '0' || c > '9') return fail("invalid port in URL pattern");
      }
      // The length is tested first, so the conversion sees at most five digits and can't overflow.
      // "65535" passes and "65536" fails. The limit applies to each piece between wildcards.
      if (piece.size() > 5 || (!piece.empty() && std::stoul(std::string(piece)) > 65535))
        return fail("invalid port in URL pattern");
      return std::string(piece);
    case Component::Pathname:
      return percentEncodeExcept(piece, " \"#<>?`{}");
    case Component::Search:
      // Special schemes also encode the apostrophe in their search, so the pattern has to do the
      // same to match such an address.
      return percentEncodeExcept(piece, special ? " \"#<>'" : " \"#<>");
    case Component::Hash:
      return percentEncodeExcept(piece, " \"<>`");
  }
  return fail("invalid URL pattern");
}

// Compiles one component's pattern text: literal text and "*" only; groups, regular
// expressions and modifiers are refused.
Result<Glob> compileComponent(Component component, std::string_view text, bool special) {
  // Strict reading makes a bare ":" in a path an error and a bare "?" a modifier; both must be
  // escaped to count as text.
  auto tokens = tokenize(text, false);
  if (!tokens) return std::unexpected(tokens.error());
  Glob glob;
  std::string literal;
  // Plain and escaped characters gather in one literal and are canonicalised together when a
  // wildcard or the end closes it. The list thus has one piece more than the text has wildcards:
  // "/a*b" gives "/a" and "b", "*" gives two empty pieces, and empty text gives one.
  auto flush = [&]() -> Result<> {
    auto piece = canonicalPiece(component, literal, special);
    if (!piece) return std::unexpected(piece.error());
    glob.push_back(std::move(*piece));
    literal.clear();
    return {};
  };
  for (const auto& token : *tokens) {
    switch (token.type) {
      case TokenType::Char:
      case TokenType::EscapedChar:
        literal += token.value;
        break;
      case TokenType::Asterisk:
      case TokenType::End:
        if (auto r = flush(); !r) return std::unexpected(r.error());
        break;
      default:
        return fail("URL pattern groups and modifiers are not supported: " + std::string(text));
    }
  }
  return glob;
}

// Rebuilds pattern text from the canonical pieces, so the result can differ from what was written,
// for example in letter case or percent-encoding.
std::string patternText(const Glob& glob) {
  std::string out;
  for (size_t k = 0; k < glob.size(); ++k) {
    if (k > 0) out += '*';
    out += escapePattern(glob[k]);
  }
  return out;
}

// Whether a protocol pattern admits one of the special schemes.
bool matchesSpecialScheme(const Glob& protocol) {
  // Wildcards count too: "http*" and a bare "*" both reach a special scheme, so their other
  // components get the special rules.
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (globMatches(protocol, s)) return true;
  }
  return false;
}

// ---- the constructor string ----

enum class ParseState {
  // Still looking for the ":" that ends a protocol. If the text ends first, it has no protocol.
  Init,
  Protocol,
  // Looks ahead for an "@" before the host ends. Nothing is stored for this state; the text is
  // read again as user name or host.
  Authority,
  Username,
  Password,
  Hostname,
  Port,
  Pathname,
  Search,
  Hash,
  Done
};

// Splits a tokenized pattern string into its components. componentStart_ marks where the current
// component began and index_ the token being examined; changeState stores the text between them
// and moves on, while rewinding reads the same tokens again under another state. It serves for one
// parse and only views the input, which must outlive it.
class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  Result<URLPatternInit> parse() {
    while (index_ < tokens_.size()) {
      // The default step is one token. Rewinding and changeState set it to zero, so that the new
      // state examines the token now at index_ instead of skipping it.
      increment_ = 1;
      const Token& token = tokens_[index_];
      if (token.type == TokenType::End) {
        if (state_ == ParseState::Init) {
          // Without a protocol the first token decides what the text is: "#" a hash, "?" a search,
          // anything else a path.
          rewind();
          if (isHashPrefix()) {
            changeState(ParseState::Hash, 1);
          } else if (isSearchPrefix()) {
            changeState(ParseState::Search, 1);
          } else {
            changeState(ParseState::Pathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == ParseState::Authority) {
          rewindAndSetState(ParseState::Hostname);
          index_ += increment_;
          continue;
        }
        changeState(ParseState::Done, 0);
        break;
      }
      if (token.type == TokenType::Open || token.type == TokenType::Close ||
          token.type == TokenType::Name || token.type == TokenType::Regexp) {
        return fail("URL pattern groups are not supported: " + std::string(input_));
      }
      switch (state_) {
        case ParseState::Init:
          if (isProtocolSuffix()) rewindAndSetState(ParseState::Protocol);
          break;
        case ParseState::Protocol:
          if (isProtocolSuffix()) {
            // The protocol is compiled early because its kind steers the parse: "https:host" goes
            // on to an authority even without slashes, while "data:x" goes straight to a path.
            auto protocol = compileComponent(Component::Protocol, componentString(), false);
            if (!protocol) return std::unexpected(protocol.error());
            special_ = matchesSpecialScheme(*protocol);
            ParseState next = ParseState::Pathname;
            size_t skip = 1;
            if (nextIsAuthoritySlashes()) {
              next = ParseState::Authority;
              // Skips the ":" and both slashes.
              skip = 3;
            } else if (special_) {
              next = ParseState::Authority;
            }
            changeState(next, skip);
          }
          break;
        case ParseState::Authority:
          if (isChar(index_, "@")) {
            rewindAndSetState(ParseState::Username);
          } else if (isChar(index_, "/") || isSearchPrefix() || isHashPrefix()) {
            rewindAndSetState(ParseState::Hostname);
          }
          break;
        case ParseState::Username:
          if (isChar(index_, ":")) {
            changeState(ParseState::Password, 1);
          } else if (isChar(index_, "@")) {
            changeState(ParseState::Hostname, 1);
          }
          break;
        case ParseState::Password:
          if (isChar(index_, "@")) changeState(ParseState::Hostname, 1);
          break;
        case ParseState::Hostname:
          // Inside brackets a ":" belongs to the host and must not start the port.
          if (isChar(index_, "[")) {
            ++bracketDepth_;
          } else if (isChar(index_, "]")) {
            --bracketDepth_;
          } else if (isChar(index_, ":") && bracketDepth_ == 0) {
            changeState(ParseState::Port, 1);
          } else if (isChar(index_, "/")) {
            // The path keeps its leading "/", hence a skip of 0. The "?" and "#" separators are
            // skipped, as they aren't part of the stored search or hash.
            changeState(ParseState::Pathname, 0);
          } else if (isSearchPrefix()) {
            changeState(ParseState::Search, 1);
          } else if (isHashPrefix()) {
            changeState(ParseState::Hash, 1);
          }
          break;
        case ParseState::Port:
          if (isChar(index_, "/")) {
            changeState(ParseState::Pathname, 0);
          } else if (isSearchPrefix()) {
            changeState(ParseState::Search, 1);
          } else if (isHashPrefix()) {
            changeState(ParseState::Hash, 1);
          }
          break;
        case ParseState::Pathname:
          if (isSearchPrefix()) {
            changeState(ParseState::Search, 1);
          } else if (isHashPrefix()) {
            changeState(ParseState::Hash, 1);
          }
          break;
        case ParseState::Search:
          if (isHashPrefix()) changeState(ParseState::Hash, 1);
          break;
        case ParseState::Hash:
        case ParseState::Done:
          break;
      }
      index_ += increment_;
    }
    // A host without a port means the default port, not every port. Left unset, it would compile
    // to a wildcard.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  // Looking ahead past the end yields the end token. The list is never empty, because the
  // tokenizer always adds that token.
  const Token& safeToken(size_t i) const {
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // A token that reads as plain text with the given value.
  bool isChar(size_t i, std::string_view value) const {
    const Token& t = safeToken(i);
    if (t.value != value) return false;
    // Escaped separators count as separators here, but a "*" token never passes as plain text.
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }
  bool isProtocolSuffix() const { return isChar(index_, ":"); }
  bool nextIsAuthoritySlashes() const { return isChar(index_ + 1, "/") && isChar(index_ + 2, "/"); }
  bool isHashPrefix() const { return isChar(index_, "#"); }
  // "?" begins the search unless it follows a wildcard or group, where it is a modifier.
  bool isSearchPrefix() const {
    if (isChar(index_, "?")) return true;
    if (safeToken(index_).value != "?") return false;
    if (index_ == 0) return true;
    auto previous = safeToken(index_ - 1).type;
    return !(previous == TokenType::Name || previous == TokenType::Regexp ||
             previous == TokenType::Close || previous == TokenType::Asterisk);
  }

  // Cuts the original input rather than joining token values, so that backslashes survive for the
  // strict second reading.
  std::string componentString() const {
    size_t start = safeToken(componentStart_).index;
    size_t end = safeToken(index_).index;
    return std::string(input_.substr(start, end - start));
  }

  std::optional<std::string>* field(ParseState s) {
    switch (s) {
      case ParseState::Protocol:
        return &result_.protocol;
      case ParseState::Username:
        return &result_.username;
      case ParseState::Password:
        return &result_.password;
      case ParseState::Hostname:
        return &result_.hostname;
      case ParseState::Port:
        return &result_.port;
      case ParseState::Pathname:
        return &result_.pathname;
      case ParseState::Search:
        return &result_.search;
      case ParseState::Hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }

  void changeState(ParseState next, size_t skip) {
    using S = ParseState;
    if (auto* f = field(state_)) *f = componentString();
    if (state_ != S::Init && next != S::Done) {
      auto before = [&](std::initializer_list<S> states) {
        for (S s : states) {
          if (state_ == s) return true;
        }
        return false;
      };
      bool toLater = next == S::Port || next == S::Pathname || next == S::Search || next == S::Hash;
      if (before({S::Protocol, S::Authority, S::Username, S::Password}) && toLater &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (before({S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
          (next == S::Search || next == S::Hash) && !result_.pathname) {
        result_.pathname = special_ ? "/" : "";
      }
      if (before({S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port,
                  S::Pathname}) &&
          next == S::Hash && !result_.search) {
        result_.search = "";
      }
    }
    state_ = next;
    index_ += skip;
    // Set after the skip, so the separator isn't part of the next component.
    componentStart_ = index_;
    increment_ = 0;
  }
  void rewind() {
    index_ = componentStart_;
    increment_ = 0;
  }
  void rewindAndSetState(ParseState next) {
    rewind();
    state_ = next;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  URLPatternInit result_;
  size_t componentStart_ = 0;
  size_t index_ = 0;
  size_t increment_ = 1;
  int bracketDepth_ = 0;
  bool special_ = false;
  ParseState state_ = ParseState::Init;
};

}  // namespace

Result<URLPatternInit> parseConstructorString(std::string_view text) {
  // Lenient reading is needed because the separators of an ordinary address, such as the ":"
  // before "//", would be errors in strict mode.
  auto tokens = tokenize(text, true);
  if (!tokens) return std::unexpected(tokens.error());
  return ConstructorParser(text, std::move(*tokens)).parse();
}

// An unset component compiles to "*", whereas one set to empty text matches only an empty value.
// The protocol goes first because the canonical form of host and search depends on whether it is
// special.
Result<URLPattern> URLPattern::compile(const URLPatternInit& init) {
  auto text = [](const std::optional<std::string>& s) -> std::string_view {
    return s ? std::string_view(*s) : std::string_view("*");
  };
  auto protocol = compileComponent(Component::Protocol, text(init.protocol), false);
  if (!protocol) return std::unexpected(protocol.error());
  const bool special = matchesSpecialScheme(*protocol);

  URLPattern pattern;
  pattern.globs_.push_back(std::move(*protocol));
  const std::pair<Component, const std::optional<std::string>*> rest[] = {
      {Component::Username, &init.username}, {Component::Password, &init.password},
      {Component::Hostname, &init.hostname}, {Component::Port, &init.port},
      {Component::Pathname, &init.pathname}, {Component::Search, &init.search},
      {Component::Hash, &init.hash}};
  // The order of this list is the order of globs_, which the port step below and matches() rely
  // on; the port ends up at index 4.
  for (const auto& [component, value] : rest) {
    auto glob = compileComponent(component, text(*value), special);
    if (!glob) return std::unexpected(glob.error());
    pattern.globs_.push_back(std::move(*glob));
  }
  // A port written as the protocol's default port is the empty port, as in an address.
  auto& port = pattern.globs_[4];
  // Only a port without wildcards has a single piece. With "https" and "443" that piece becomes
  // empty.
  if (port.size() == 1 && init.protocol) {
    auto def = defaultPort(asciiLower(*init.protocol));
    if (def && port[0] == std::to_string(*def)) port[0].clear();
  }
  std::optional<std::string>* fields[] = {&pattern.parts_.protocol, &pattern.parts_.username,
                                          &pattern.parts_.password, &pattern.parts_.hostname,
                                          &pattern.parts_.port,     &pattern.parts_.pathname,
                                          &pattern.parts_.search,   &pattern.parts_.hash};
  for (size_t k = 0; k < 8; ++k) *fields[k] = patternText(pattern.globs_[k]);
  return pattern;
}

bool URLPattern::matches(const WebURL& url) const {
  // Must list the values in the order of globs_. A missing query or fragment counts as empty, so
  // "/a" and "/a?" look the same to a pattern.
  const std::string values[] = {
      url.scheme,     url.username,   url.password,           url.hostname(),
      url.portText(), url.pathname(), url.query.value_or(""), url.fragment.value_or("")};
  for (size_t k = 0; k < 8; ++k) {
    if (!globMatches(globs_[k], values[k])) return false;
  }
  return true;
}

// An address that doesn't parse matches nothing, not even a pattern of wildcards alone.
bool URLPattern::matches(std::string_view url) const {
  auto parsed = parseWebURL(url);
  return parsed && matches(*parsed);
}

Result<RemoteRule> remoteUrlPattern(std::string_view text) {
  auto init = parseConstructorString(text);
  if (!init) return std::unexpected(init.error());
  // Otherwise the missing protocol would compile to "*" and the rule would cover every scheme.
  if (!init->protocol) return fail("a URL pattern needs a protocol: " + std::string(text));
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  auto pattern = URLPattern::compile(*init);
  if (!pattern) return std::unexpected(pattern.error());
  // The rule keeps the text as it was given, not the widened form that is actually matched.
  return RemoteRule{std::make_shared<const URLPattern>(std::move(*pattern)), std::string(text)};
}

// Compiles afresh on every call, so each caller gets a pattern object of its own.
Result<RemoteRule> remoteUrlPattern() { return remoteUrlPattern(kRemotePatternText); }

}  // namespace brevant::shell
