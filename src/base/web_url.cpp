#include "base/web_url.h"

namespace brevant {

bool WebURL::special() const { return false; }
std::string WebURL::href() const { return {}; }
std::string WebURL::origin() const { return "null"; }
std::string WebURL::protocol() const { return scheme + ":"; }
std::string WebURL::hostname() const { return host.value_or(""); }
std::string WebURL::hostAndPort() const { return hostname(); }
std::string WebURL::portText() const { return port ? std::to_string(*port) : ""; }
std::string WebURL::pathname() const { return {}; }
std::string WebURL::search() const { return {}; }
std::string WebURL::hash() const { return {}; }

std::optional<uint16_t> defaultPort(std::string_view) { return std::nullopt; }

std::optional<WebURL> parseWebURL(std::string_view) { return std::nullopt; }
std::optional<WebURL> parseWebURL(std::string_view, const WebURL&) { return std::nullopt; }

}  // namespace brevant
