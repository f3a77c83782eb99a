#include "shell/config/url_pattern.h"

namespace brevant::shell {

Result<URLPattern> URLPattern::compile(const URLPatternInit&) {
  return fail("URL patterns are not available");
}

bool URLPattern::matches(const WebURL&) const { return false; }
bool URLPattern::matches(std::string_view) const { return false; }

Result<URLPatternInit> parseConstructorString(std::string_view) {
  return fail("URL patterns are not available");
}

Result<RemoteRule> remoteUrlPattern(std::string_view) {
  return fail("URL patterns are not available");
}

Result<RemoteRule> remoteUrlPattern() { return remoteUrlPattern(kRemotePatternText); }

}  // namespace brevant::shell
