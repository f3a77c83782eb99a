/*
 * Decides whether a package may replace the running version and stops at the first check that
 * fails, with an error text that names it.
 */
#include "shell/updater/package.h"

#include "base/tar_unpack.h"
#include "shell/updater/version.h"

namespace brevant::shell {

std::string versionFileText(std::string_view content) {
  // At most one line end goes, "\n" before "\r": "0.3.0\r\n" gives "0.3.0".
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  return std::string(content);
}

Result<> checkPackage(std::string_view package, std::string_view signature, const MinisignKey& key,
                      std::string_view announced, std::string_view running) {
  if (auto verified = verifyMinisign(package, signature, key); !verified) {
    return std::unexpected(verified.error());
  }
  // Two bytes more than the longest version leave room for "\r\n".
  auto file = tarballFile(package, kVersionFile, kMaxVersionBytes + 2);
  if (!file) return std::unexpected(file.error());
  if (!*file) return fail("the package has no VERSION file");
  std::string inside = versionFileText(**file);
  if (inside != announced) {
    // Text that does not parse as a version is shown as "?", which keeps arbitrary content out of
    // the message.
    return fail("the package holds version " + std::string(parseVersion(inside) ? inside : "?") +
                ", not the announced " + std::string(announced));
  }
  auto packaged = parseVersion(inside);
  auto current = parseVersion(running);
  if (!packaged || !current || compareVersions(*packaged, *current) <= 0) {
    return fail("the package's version " + inside + " is not newer than " + std::string(running));
  }
  return {};
}

}  // namespace brevant::shell
