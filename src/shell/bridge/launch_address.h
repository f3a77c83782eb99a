// Windows onto other PCs: the test that an address is a launch address on a local proxy
// port, and the label and title such a window gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant::shell {

// The launch address's path on the proxy.
inline constexpr std::string_view kLaunchPath = "/__brevant/launch";

// The proxy port of a launch address: plain http, host 127.0.0.1 (as the address parser
// normalises it, so "127.1" counts), an explicit port other than 0 (80 written out counts as
// none) and the path "/__brevant/launch"; an address on the server's own origin is refused.
// Fails with the page's text: "주소를 확인해 주세요." when the text is no address, otherwise
// "다른 컴퓨터 창 주소가 아닙니다.".
Result<uint16_t> launchAddressPort(std::string_view url, std::string_view serverUrl);

// "pc-" and the port in decimal.
std::string pcWindowLabel(uint16_t port);

// The title's first 60 characters followed by " · " and the product's title.
std::string pcWindowTitle(std::string_view title);

}  // namespace brevant::shell
