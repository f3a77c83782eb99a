/*
 * Tests whether an address is a launch address on another local port, and forms the label and
 * title of the window opened for it.
 */
#include "shell/bridge/launch_address.h"

#include <optional>

#include "base/text.h"
#include "base/texts.h"
#include "base/web_url.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

constexpr int64_t kTitleCharacters = 60;

}  // namespace

Result<uint16_t> launchAddressPort(std::string_view url, std::string_view serverUrl) {
  std::optional<WebURL> parsed = parseWebURL(url);
  if (!parsed) return fail(std::string(kCheckAddress));
  bool launch = parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port &&
                *parsed->port != 0 && !parsed->opaquePath && parsed->pathname() == kLaunchPath;
  // Origins are compared as text, so serverUrl must be a bare origin without a trailing slash for
  // the server's own port to be refused.
  if (!launch || parsed->origin() == serverUrl) return fail(std::string(kNotLaunchAddress));
  return *parsed->port;
}

std::string pcWindowLabel(uint16_t port) { return "pc-" + std::to_string(port); }

std::string pcWindowTitle(std::string_view title) {
  std::string text(cutRunes(title, kTitleCharacters));
  text.append(" · ").append(kProductTitle);
  return text;
}

}  // namespace brevant::shell
