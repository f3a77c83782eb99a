/*
 * Reads the host name with gethostname and cuts one trailing ".local" from it.
 */
#include "server/core/platform.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace brevant {

std::string hostName() {
  // The last byte stays zero, so a truncated name still ends.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return name;
}

}  // namespace brevant
