#include "base/web_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "base/value.h"

namespace brevant {
namespace {

struct Case {
  std::string_view input;
  std::string_view base = {};  // empty: an absolute parse
};

// Addresses whose every field must come out as Node's URL gives it (failures included).
const Case kCases[] = {
    // The forms a page or launch address takes.
    {"http://127.0.0.1:4317/"},
    {"http://127.0.0.1:4317/#setup=Ab_9-z"},
    {"http://127.0.0.1:4317/index.html?x=1#y"},
    {"http://localhost:4317/"},
    {"https://127.0.0.1:4317/"},
    {"HTTP://127.0.0.1:4317"},
    {"http://127.0.0.1:80/__brevant/launch"},
    {"http://127.0.0.1:0080/"},
    {"http://127.0.0.1:65535/"},
    {"http://127.0.0.1:65536/"},
    {"http://127.0.0.1:8a/"},
    {"http://127.0.0.1:/"},
    {"http://127.0.0.1:-1/"},
    // IPv4 in shorthand, hex and octal; numbers out of range; names ending in a number.
    {"http://127.1/"},
    {"http://127.0.1:4317/"},
    {"http://2130706433/"},
    {"http://0x7f.0.0.1/"},
    {"http://0X7F.1/"},
    {"http://0177.0.0.1/"},
    {"http://0x7f000001/"},
    {"http://127.0.0.1./"},
    {"http://127.0.0.1../"},
    {"http://0x/"},
    {"http://00/"},
    {"http://1.2.3.08/"},
    {"http://1.2.3.0x1g/"},
    {"http://256.0.0.1/"},
    {"http://1.256.0.1/"},
    {"http://1.2.65536/"},
    {"http://4294967295/"},
    {"http://4294967296/"},
    {"http://0x100000000/"},
    {"http://1.2.3.4.5/"},
    {"http://foo.09/"},
    {"http://foo.0x/"},
    {"http://09.foo/"},
    {"http://1.2.3.4x/"},
    {"foo://127.1/"},
    // IPv6.
    {"http://[::1]:4317/"},
    {"http://[0:0:0:0:0:0:0:1]/"},
    {"http://[::]/"},
    {"http://[1:0:0:2::3:0]/"},
    {"http://[1:0:0:0:2:0:0:3]/"},
    {"http://[1:2:3:4:5:6:7:8]:443/"},
    {"http://[::ffff:127.0.0.1]/"},
    {"http://[::127.0.0.1]/"},
    {"http://[ABCD::EF]/"},
    {"http://[::1/"},
    {"http://[:1]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/"},
    {"http://[1::2::3]/"},
    {"http://[::ffff:127.0.0.256]/"},
    {"http://[::ffff:127.0.0]/"},
    {"http://[::1]x/"},
    {"foo://[1:0::]/"},
    // Default ports of every special scheme.
    {"https://a.b:443/"},
    {"https://a.b:80/"},
    {"ws://a.b:80/"},
    {"wss://a.b:443/"},
    {"ftp://a.b:21/"},
    {"ftp://a.b:22/"},
    {"foo://a.b:80/"},
    // Hosts: case, international names, percent-encoding, forbidden code points.
    {"http://EXAMPLE.com/"},
    {"http://\xC3\xBC.de/"},
    {"http://fa\xC3\x9F.de/"},
    {"http://xn--tda.de/"},
    {"http://xn--a.de/"},
    {"http://\xEF\xBC\xA1.com/"},
    {"http://a%41.com/"},
    {"http://ex%2Eample/"},
    {"http://a%20b/"},
    {"http://a b/"},
    {"http://a<b/"},
    {"http://a^b/"},
    {"http://a%/"},
    {"http://a..b/"},
    {"http://./"},
    {"http://_under.score/"},
    {"foo://a b/"},
    {"foo://\xC3\xB1/"},
    {"foo://a@b@%zz:80/x"},
    {"http://a\xE3\x80\x82"
     "b/"},
    {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91/"},
    {"http://\xE2\x85\xA3/"},
    {"http://a\xC2\xAD"
     "b/"},
    {"http://%F0%9F%98%80.com/"},
    {"http://%C3%/"},
    {"http://\xEF\xBF\xBD/"},
    {"http://\xE2\x80\x8D.com/"},
    {"http://\xD7\x90\xD7\x91.com/"},
    {"http://\xD7\x90"
     "1.com/"},
    {"http://XN--ZCA.com/"},
    {"http://xn--/"},
    {"http://-a-.com/"},
    {"http://ab--cd.com/"},
    {"http://a*b.com/"},
    {"http://[fe80::1%25eth0]/"},
    {"foo://%41/"},
    {"http://"},
    {"http:///x"},
    {"http://@/"},
    {"http://user@/"},
    // User information.
    {"http://user:pass@host/"},
    {"http://:pw@host/"},
    {"http://u:@host/"},
    {"http://a@b@c/"},
    {"http://u s:p\"w;=@host/"},
    {"http://user@127.1:4317/"},
    {"http://\xC3\xBC:%@a..b\\a\\.."},
    // Paths: dot segments, encoding, back-slashes.
    {"http://a/b/c/./../../g"},
    {"http://a/b/../../.."},
    {"http://a/%2e%2E/x"},
    {"http://a/b/.%2e/c"},
    {"http://a/b/%2e./c"},
    {"http://a/b/."},
    {"http://a/b/.."},
    {"http://a/b/..."},
    {"http://a\\b\\..\\c"},
    {"foo://a\\b\\..\\c"},
    {"http://a/ \"<>`{}|^~%zz%41\x7F"},
    {"http://a/\xE2\x82\xAC"},
    {"foo://a/b/../c"},
    {"foo:/.//x"},
    {"foo:/a/../..//x"},
    // Queries and fragments.
    {"http://a/?q= \"'<>`{}#f \"<>`{}"},
    {"foo://a/?q= \"'<>`{}"},
    {"http://a/?"},
    {"http://a/#"},
    {"http://a/?\xE2\x82\xAC#\xE2\x82\xAC"},
    // Input clean-up.
    {"  \t http://a/b\n\r\tc  "},
    {"http://a/b\tc?d\ne#f\rg"},
    {""},
    {"   "},
    // Schemes without slashes, opaque paths.
    {"http:example.com/x"},
    {"http:/example.com/x"},
    {"https:\\\\example.com\\x"},
    {"mailto:someone@example.com"},
    {"javascript:alert(1)"},
    {"data:text/html,<b>a b</b>"},
    {"about:blank"},
    {"sc:\x01?\x01#\x01"},
    {"1http://a/"},
    {"a+b-c.d:x"},
    {"a_b:x"},
    // Files.
    {"file:///etc/passwd"},
    {"file://localhost/etc"},
    {"file://LOCALHOST/etc"},
    {"file://host/share/x"},
    {"file:c:/x/../.."},
    {"file:///C|/x"},
    {"file:/C:/../x"},
    {"file://C:/x"},
    {"file:\\\\server\\share"},
    // Origins of blob addresses.
    {"blob:https://a.com:443/x"},
    {"blob:http://127.1:4317/x"},
    {"blob:file:///x"},
    {"blob:foo://a/x"},
    {"blob:nothing"},
    {"blob:http:/\\u:p@0x7f.1:0/`{}^|"},
    // Relative addresses against a base.
    {"/x?y#z", "http://127.0.0.1:4317/a/b"},
    {"../c", "http://127.0.0.1:4317/a/b/d"},
    {"c", "http://h/a/b"},
    {"?q", "http://h/a/b?old#f"},
    {"#f", "http://h/a/b?old#g"},
    {"", "http://h/a/b?old#g"},
    {"//other:81/x", "http://h/a"},
    {"\\\\other\\x", "http://h/a"},
    {"http:x", "http://h/a/b"},
    {"http:/x", "http://h/a/b"},
    {"https:x", "http://h/a/b"},
    {"x", "mailto:a@b"},
    {"#f", "mailto:a@b"},
    {"x", "foo://h/a/b"},
    {"//127.1:4317", "https://h/"},
    {"..", "file:///C:/a"},
    {"/x", "file:///C:/a/b"},
    {"D:/x", "file:///C:/a/b"},
    {"x", "file://host/a/b"},
    {"?q", "file:///a"},
};

// Node's URL fields for every case, one JSON object a line, in the table's order.
std::vector<Value> nodeFields() {
  const char* tools = std::getenv("BREVANT_TEST_TOOLS");
  EXPECT_NE(tools, nullptr);
  if (tools == nullptr) return {};
  std::string input;
  for (const auto& c : kCases) {
    Value line = Value::array({Value(c.input), c.base.empty() ? Value(nullptr) : Value(c.base)});
    input += stringify(line) + "\n";
  }
  auto opts = runOptions(command({}, "node", {std::string(tools) + "/support/web_url_fields.js"}));
  opts.input = input;
  auto result = run(opts);
  EXPECT_TRUE(result.has_value()) << "node must be installed";
  if (!result) return {};
  EXPECT_EQ(result->status.code, 0) << result->err;
  std::vector<Value> out;
  size_t start = 0;
  for (size_t end; (end = result->out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto v = parse(std::string_view(result->out).substr(start, end - start));
    EXPECT_TRUE(v.has_value());
    out.push_back(v ? *v : Value());
  }
  return out;
}

Value ourFields(const Case& c) {
  std::optional<WebURL> url;
  if (c.base.empty()) {
    url = parseWebURL(c.input);
  } else {
    auto base = parseWebURL(c.base);
    if (base) url = parseWebURL(c.input, *base);
  }
  if (!url) return Value::object({{"failure", true}});
  return Value::object({{"href", url->href()},
                        {"origin", url->origin()},
                        {"protocol", url->protocol()},
                        {"username", url->username},
                        {"password", url->password},
                        {"host", url->hostAndPort()},
                        {"hostname", url->hostname()},
                        {"port", url->portText()},
                        {"pathname", url->pathname()},
                        {"search", url->search()},
                        {"hash", url->hash()}});
}

TEST(WebURL, EveryFieldMatchesNodesURL) {
  auto expected = nodeFields();
  ASSERT_EQ(expected.size(), std::size(kCases));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(stringify(ourFields(c)), stringify(expected[i]))
        << "input \"" << c.input << "\" base \"" << c.base << "\"";
  }
}

// Where Node's URL (v20) departs from the standard, the standard's answer ("" for a
// failure): an opaque base takes a fragment only; ".." that empties a path leaves one empty
// segment; only a two-letter segment is a drive letter that ".." keeps; dot segments after
// an empty host are resolved like any others; a label that begins left-to-right may hold no
// right-to-left letter (the bidi rule of international names); an empty address against a
// base keeps the base's query even when it is empty.
TEST(WebURL, FollowsTheStandardWhereNodeDeparts) {
  const std::pair<Case, std::string_view> rows[] = {
      {{"?a b#c d", "mailto:x"}, ""},         {{"foo://h/.."}, "foo://h/"},
      {{"file:///a:b/..//"}, "file:////"},    {{"file:///C:/a/../.."}, "file:///C:/"},
      {{"a:////.:1/a/./../."}, "a:////.:1/"}, {{"http://ab\xD7\x90.com/"}, ""},
      {{"", "http://h/a?#"}, "http://h/a?"},  {{"fil+:/./.././../.."}, "fil+:/"},
  };
  for (const auto& [c, href] : rows) {
    Value fields = ourFields(c);
    if (href.empty()) {
      EXPECT_TRUE(fields.contains("failure")) << c.input;
    } else {
      EXPECT_EQ(str(fields, "href"), href) << c.input;
    }
  }
}

// The parts the shell's checks read, named here so they hold even where no node runs.
TEST(WebURL, ReadsLoopbackShorthandAndDropsDefaultPorts) {
  auto url = parseWebURL("HTTP://127.1:80/a/./b/../c?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(url->origin(), "http://127.0.0.1");
  EXPECT_EQ(url->href(), "http://127.0.0.1/a/c?q#f");

  auto v6 = parseWebURL("http://[0:0::1]:4317/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->origin(), "http://[::1]:4317");

  auto opaque = parseWebURL("data:text/html,x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_FALSE(parseWebURL("/index.html"));
}

}  // namespace
}  // namespace brevant
