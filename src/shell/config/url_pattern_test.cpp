/*
 * Exercises the path from a pattern text to a decision about an address: the text is split into
 * components, normalised, compiled, and then matched against whole addresses. The tests look at
 * both ends, comparing the compiled components with expected lists and asking the rule about
 * sample addresses. One test also stops at the parse step, to show what the components hold before
 * compiling. The tests share no state, since each makes its own rules.
 */
#include "shell/config/url_pattern.h"

#include <gtest/gtest.h>

namespace brevant::shell {
namespace {

// Lists the components in the order of URLPatternInit, so one comparison covers them all and
// expected lists must keep that order. The optionals are kept, so an absent component does not
// compare equal to an empty text.
std::vector<std::optional<std::string>> fields(const URLPatternInit& p) {
  return {p.protocol, p.username, p.password, p.hostname, p.port, p.pathname, p.search, p.hash};
}

TEST(RemoteRule, CompilesTheShellsRuleIntoItsEightComponents) {
  auto rule = remoteUrlPattern();
  ASSERT_TRUE(rule) << rule.error().Message;
  EXPECT_EQ(rule->source, "http://127.0.0.1:*/*");
  EXPECT_EQ(rule->source.size(), 20u);
  using S = std::optional<std::string>;
  EXPECT_EQ(fields(rule->pattern->components()),
            (std::vector<S>{"http", "*", "*", "127.0.0.1", "*", "/*", "*", "*"}));
}

TEST(RemoteRule, AdmitsHttpOnLoopbackAddressOnly) {
  auto rule = remoteUrlPattern();
  ASSERT_TRUE(rule);
  const std::pair<std::string_view, bool> rows[] = {
      {"http://127.0.0.1:4317/", true},
      {"http://127.0.0.1:4317/#setup=Ab_9-z", true},
      {"http://127.0.0.1:4317", true},
      {"http://127.0.0.1:51234/a/b?c=d#e", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:80/x", true},
      {"http://user:pw@127.0.0.1:4317/", true},
      {"http://127.1:4317/", true},  // the same host, as a browser reads it
      {"HTTP://127.0.0.1:4317/", true},
      {"https://127.0.0.1:4317/", false},
      {"ws://127.0.0.1:4317/", false},
      {"http://localhost:4317/", false},
      {"http://[::1]:4317/", false},
      {"http://127.0.0.2:4317/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.10/", false},
      {"data:text/html,x", false},
      {"about:blank", false},
      {"not an address", false},
  };
  for (const auto& [url, admitted] : rows) EXPECT_EQ(rule->matches(url), admitted) << url;
}

TEST(RemoteRule, NormalisesAbsentSearchHashAndPath) {
  using S = std::optional<std::string>;
  // The expected components after normalisation, then addresses with their expected answers. The
  // port stands last here, unlike in an address, so rows must be filled in this order.
  struct Row {
    std::string_view text;
    S pathname, search, hash, port;
    std::vector<std::pair<std::string_view, bool>> urls;
  };
  const Row rows[] = {
      // No path, or a lone slash: every path.
      {"http://127.0.0.1:*",
       "*",
       "*",
       "*",
       "*",
       {{"http://127.0.0.1:5/a/b", true}, {"http://127.0.0.1/", true}}},
      {"http://127.0.0.1:*/", "*", "*", "*", "*", {{"http://127.0.0.1:5/a/b?c", true}}},
      // A query is kept: only that query matches.
      {"http://127.0.0.1:*/x?q=1",
       "/x",
       "q=1",
       "*",
       "*",
       {{"http://127.0.0.1:5/x?q=1", true},
        {"http://127.0.0.1:5/x?q=1#f", true},
        {"http://127.0.0.1:5/x?q=2", false},
        {"http://127.0.0.1:5/x", false},
        {"http://127.0.0.1:5/y?q=1", false}}},
      // An empty fragment admits every fragment.
      {"http://127.0.0.1:*/x#",
       "/x",
       "*",
       "*",
       "*",
       {{"http://127.0.0.1:5/x#a", true}, {"http://127.0.0.1:5/x?y", true}}},
      // A host without a port: no port, or the default one.
      {"http://127.0.0.1/*",
       "/*",
       "*",
       "*",
       "",
       {{"http://127.0.0.1/a", true},
        {"http://127.0.0.1:80/a", true},
        {"http://127.0.0.1:4317/a", false}}},
      // The default port written out is the empty port.
      {"http://127.0.0.1:80/*", "/*", "*", "*", "", {{"http://127.0.0.1/a", true}}},
  };
  for (const auto& row : rows) {
    auto rule = remoteUrlPattern(row.text);
    // The rule is dereferenced below, so a refused text has to end the test here; the rows after
    // it are then not tried.
    ASSERT_TRUE(rule) << row.text << ": " << rule.error().Message;
    const auto& c = rule->pattern->components();
    EXPECT_EQ(c.pathname, row.pathname) << row.text;
    EXPECT_EQ(c.search, row.search) << row.text;
    EXPECT_EQ(c.hash, row.hash) << row.text;
    EXPECT_EQ(c.port, row.port) << row.text;
    for (const auto& [url, admitted] : row.urls) {
      EXPECT_EQ(rule->matches(url), admitted) << row.text << " on " << url;
    }
  }
}

TEST(RemoteRule, RefusesTextsWithoutProtocolAndGroupSyntax) {
  for (std::string_view text : {
           "/foo/*", "127.0.0.1:*/*", "", "http://127.0.0.1::port/*", "http://127.0.0.1:*/(.*)",
           "http://{www.}?example.com/*", "http://127.0.0.1:*/x+", "http://127.0.0.1:*/*?",
           "http://127.0.0.1:*/:id", "http://127.0.0.1:x/*", "http://127.0.0.1:99999/*",
           "http://a b/*",
           "https://u:p@h.example/*",  // ":p" names a group
       }) {
    EXPECT_FALSE(remoteUrlPattern(text)) << text;
  }
}

// An escaped ":" separates the password, an escaped "*" is plain text.
TEST(RemoteRule, ReadsUserInfoAndEscapesAsLiteralText) {
  auto init = parseConstructorString("https://u\\:p@h.example:8443/a\\*b?q#f");
  ASSERT_TRUE(init) << init.error().Message;
  using S = std::optional<std::string>;
  // The pathname keeps its backslash, since components hold pattern text and a bare "*" there
  // would be a wildcard.
  EXPECT_EQ(fields(*init),
            (std::vector<S>{"https", "u", "p", "h.example", "8443", "/a\\*b", "q", "f"}));
  auto rule = remoteUrlPattern("https://u\\:p@h.example:8443/a\\*b?q#f");
  ASSERT_TRUE(rule);
  // The capital H matches because parsing an address lower-cases its host.
  EXPECT_TRUE(rule->matches("https://u:p@H.example:8443/a*b?q#f"));
  // This would match if the escaped "*" were compiled as a wildcard.
  EXPECT_FALSE(rule->matches("https://u:p@h.example:8443/aXb?q#f"));
  // Without user info the username is empty, which the literal "u" does not match.
  EXPECT_FALSE(rule->matches("https://h.example:8443/a*b?q#f"));
}

TEST(RemoteRule, EachRuleHasItsOwnPatternThatOutlivesTheOthers) {
  // Held in optionals so that both rules can be destroyed before the copy is used.
  std::optional<RemoteRule> first = *remoteUrlPattern();
  std::optional<RemoteRule> second = *remoteUrlPattern();
  EXPECT_NE(first->pattern.get(), second->pattern.get());
  RemoteRule copy = *second;
  EXPECT_EQ(copy.pattern.get(), second->pattern.get());
  first.reset();
  second.reset();
  // The copy shares the second rule's pattern, so once that rule is gone the copy is the sole
  // owner; a higher count would mean something else still holds the pattern.
  EXPECT_EQ(copy.pattern.use_count(), 1);
  EXPECT_TRUE(copy.matches("http://127.0.0.1:4317/"));
}

}  // namespace
}  // namespace brevant::shell
