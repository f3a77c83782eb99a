/*
 * Runs launchAddressPort over a table of addresses against a server on port 4317, then checks how
 * the title is cut. Each row expects either a port or one of two error texts, which tell an
 * address that does not parse from one that parses but is no launch address.
 */
#include "shell/bridge/launch_address.h"

#include <gtest/gtest.h>

#include <variant>

namespace brevant::shell {
namespace {

constexpr std::string_view kServer = "http://127.0.0.1:4317";
constexpr std::string_view kNotLaunch = "다른 컴퓨터 창 주소가 아닙니다.";

TEST(LaunchAddressPort, AcceptsOnlyALaunchAddressOnAnotherLocalPort) {
  struct Case {
    std::string_view url;
    // The alternative held picks the branch in the loop: a port means success, a text is the exact
    // error message.
    std::variant<uint16_t, std::string_view> expected;
  };
  // Port 80 written out is refused like a missing one, because it is the default for http and
  // parsing drops it. Port 0 parses and is refused afterwards, while 99999 exceeds 65535 and fails
  // in parsing, hence the other text.
  const Case cases[] = {
      {"http://127.0.0.1:5000/__brevant/launch?code=abc", uint16_t{5000}},
      {"http://127.0.0.1:5000/__brevant/launch", uint16_t{5000}},
      {"http://127.1:5001/__brevant/launch?code=x#f", uint16_t{5001}},
      {"HTTP://127.0.0.1:5002/__brevant/launch", uint16_t{5002}},
      {"https://127.0.0.1:5000/__brevant/launch?code=abc", kNotLaunch},
      {"http://localhost:5000/__brevant/launch?code=abc", kNotLaunch},
      {"http://[::1]:5000/__brevant/launch", kNotLaunch},
      {"http://127.0.0.1/__brevant/launch?code=abc", kNotLaunch},
      {"http://127.0.0.1:80/__brevant/launch?code=abc", kNotLaunch},
      {"http://127.0.0.1:0/__brevant/launch", kNotLaunch},
      {"http://127.0.0.1:5000/__brevant/launch/?code=abc", kNotLaunch},
      {"http://127.0.0.1:5000/__brevant/Launch", kNotLaunch},
      {"http://127.0.0.1:5000/", kNotLaunch},
      {"http://127.0.0.1:4317/__brevant/launch?code=abc", kNotLaunch},
      {"mailto:someone@example.com", kNotLaunch},
      {"not an address", "주소를 확인해 주세요."},
      {"", "주소를 확인해 주세요."},
      {"http://127.0.0.1:99999/__brevant/launch", "주소를 확인해 주세요."},
  };
  for (const Case& c : cases) {
    auto port = launchAddressPort(c.url, kServer);
    if (auto* want = std::get_if<uint16_t>(&c.expected)) {
      ASSERT_TRUE(port) << c.url << ": " << port.error().Message;
      EXPECT_EQ(*port, *want) << c.url;
      EXPECT_EQ(pcWindowLabel(*port), "pc-" + std::to_string(*want));
    } else {
      ASSERT_FALSE(port) << c.url;
      EXPECT_EQ(port.error().Message, std::get<std::string_view>(c.expected)) << c.url;
    }
  }
}

TEST(PcWindowTitle, KeepsTheFirstSixtyCharacters) {
  std::string eighty;
  // Each 가 takes three bytes in UTF-8, so a cut at 60 bytes would keep 20 of them; the expected
  // title keeps all 60 and drops the 20 x.
  for (int i = 0; i < 80; ++i) eighty += i < 60 ? "가" : "x";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "가";
  EXPECT_EQ(pcWindowTitle(eighty), sixty + " · 브레반트 코드");
  EXPECT_EQ(pcWindowTitle(""), " · 브레반트 코드");
  EXPECT_EQ(pcWindowTitle("집 PC"), "집 PC · 브레반트 코드");
}

}  // namespace
}  // namespace brevant::shell
