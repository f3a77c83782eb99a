/*
 * Runs one update pass, from the address to a verified package held in memory. checkAndDownload
 * settles which manifest address applies, fetches the manifest, lets readManifest reject malformed
 * fields, and compares the announced version with the running, pending and rolled-back ones before
 * any package is requested. The package then goes into a buffer, is measured against the announced
 * size and is checked by checkPackage. A failure after the address is accepted leaves a log line
 * and returns CheckFailed; a pass that ends in NothingNew logs nothing.
 */
#include "shell/updater/check.h"

#include <cmath>

#include "base/files.h"
#include "base/utf8.h"
#include "base/value.h"
#include "net/fetch.h"
#include "shell/config/config.h"
#include "shell/updater/failed_version.h"
#include "shell/updater/update_log.h"
#include "shell/updater/version.h"

namespace brevant::shell {
namespace {

constexpr size_t kMaxSignatureText = 64 * 1024;
constexpr size_t kMaxDesktopFile = 1 << 20;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto rune = utf8::decode(s, i);
    // decode marks malformed bytes with the replacement character, but that character may also be
    // real text, spelled EF BF BD; only a replacement that those three bytes do not spell makes
    // the string invalid.
    if (rune.cp == utf8::kReplacement && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += rune.len;
  }
  return true;
}

// fetch's own texts begin with "download failed: "; the log line has its own prefix.
std::string fetchError(const Problem& problem) {
  std::string_view text = problem.Message;
  // The caller adds its own prefix, so "download failed: timed out" becomes "timed out" here and
  // the words are not logged twice.
  constexpr std::string_view kPrefix = "download failed: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

// Every update transfer is https, except plain http to this machine itself (an update
// address on the local server); a redirect always leads to https (net::fetch).
bool updateTransferAddress(const net::URL& address) { return net::fetchable(address.text); }

// The manifest and the package share these limits and differ only in maxBytes, so a limit added
// here covers both transfers.
net::FetchOptions transferOptions(const UpdaterConfig& settings, uint64_t maxBytes) {
  net::FetchOptions options;
  options.connect = settings.connect;
  options.stall = settings.stall;
  options.stallBelowBytesPerSecond = settings.stallBytesPerSecond;
  options.maxBytes = maxBytes;
  options.caFile = settings.caFile;
  options.stop = settings.stop;
  return options;
}

struct Manifest {
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::string signature;
};

Result<Manifest> readManifest(std::string_view text, const UpdateLimits& limits) {
  auto parsed = parse(text);
  if (!parsed || !parsed->isObject()) return fail("the manifest is not a JSON object");
  const Value& m = *parsed;
  Value version = m.get("version"), url = m.get("url"), size = m.get("size"),
        signature = m.get("signature");
  if (!version.isString() || !parseVersion(version.asString())) {
    return fail("the manifest's version is not a semantic version");
  }
  // An absent or non-string url leaves no address, so it is refused with the same text as a
  // forbidden scheme.
  auto address = url.isString() ? net::parseURL(url.asString()) : std::nullopt;
  if (!address || !updateTransferAddress(*address)) {
    return fail("the manifest's package address is neither https nor http to this machine");
  }
  // A missing or non-number size becomes -1 and fails the next test. Writing that test as !(n > 0)
  // also catches NaN, and the floor comparison refuses 40.5; a size equal to the cap passes. The
  // checks must come before the cast to uint64_t, which is undefined for values out of its range.
  double n = size.isNumber() ? size.asNumber() : -1;
  if (!(n > 0) || std::floor(n) != n || n > static_cast<double>(limits.packageBytes)) {
    return fail("the manifest's package size is missing or above " +
                std::to_string(limits.packageBytes) + " bytes");
  }
  if (!signature.isString() || signature.asString().empty() ||
      signature.asString().size() > kMaxSignatureText) {
    return fail("the manifest has no signature");
  }
  return Manifest{version.asString(), address->text, static_cast<uint64_t>(n),
                  signature.asString()};
}

}  // namespace

UpdaterConfig configuredUpdater(const Environment& env, std::string running) {
  UpdaterConfig settings;
  settings.running = std::move(running);
  settings.endpoint = std::string(kUpdateEndpoint);
  settings.publicKey = updatePubkey(env);
  if (auto trust = env("SSL_CERT_FILE"); trust && !trust->empty()) settings.caFile = *trust;
  return settings;
}

std::optional<net::URL> updateAddress(const std::string& dataDir, const Environment& env) {
  // An empty setting, or one that is not UTF-8, falls through to desktop.json, but one that merely
  // fails to parse as a URL returns none without looking at the file.
  if (auto value = env("BREVANT_UPDATE_URL"); value && !value->empty() && validUtf8(*value)) {
    return net::parseURL(*value);
  }
  auto text = readFile(joinPath(dataDir, kDesktopFile), kMaxDesktopFile);
  if (!text) return std::nullopt;
  Value desktop = parseObj(*text);
  Value url = desktop.isObject() ? desktop.get("updateUrl") : Value();
  if (!url.isString()) return std::nullopt;
  return net::parseURL(url.asString());
}

CheckOutcome checkAndDownload(const UpdaterConfig& settings, const CheckRequest& request,
                              const Environment& env) {
  const std::string& dataDir = request.dataDir;
  std::string endpoint = settings.endpoint;
  if (auto address = updateAddress(dataDir, env)) {
    // Plain http is refused here, before anything is asked, unless it goes to this machine.
    if (!updateTransferAddress(*address)) return CheckFailed{};
    endpoint = address->text;
  } else if (request.copyInstance) {
    // A copy without an address of its own stops here and never falls back to the configured
    // endpoint.
    return NothingNew{};
  }
  auto key = parseMinisignKey(settings.publicKey);
  if (!key) {
    writeUpdateLog(dataDir, "no update address: " + key.error().Message);
    return CheckFailed{};
  }
  if (endpoint.empty()) {
    writeUpdateLog(dataDir, "no update address: no endpoint is configured");
    return CheckFailed{};
  }
  auto text = net::fetchText(endpoint, transferOptions(settings, settings.limits.manifestBytes));
  if (!text) {
    writeUpdateLog(dataDir, "check failed: " + fetchError(text.error()));
    return CheckFailed{};
  }
  auto manifest = readManifest(*text, settings.limits);
  if (!manifest) {
    writeUpdateLog(dataDir, "check failed: " + manifest.error().Message);
    return CheckFailed{};
  }
  // announced can be dereferenced because readManifest accepted only a version that parses; the
  // running version has had no such check, and when it does not parse the pass ends as NothingNew.
  auto announced = parseVersion(manifest->version);
  auto running = parseVersion(settings.running);
  if (!running || compareVersions(*announced, *running) <= 0) return NothingNew{};
  // Compared as text: a pending 0.3.0 stops a second download of 0.3.0, while 0.3.1 goes on.
  if (request.pendingVersion && *request.pendingVersion == manifest->version) return NothingNew{};
  // A version that was rolled back once is not offered again until a newer one appears.
  if (passedOver(dataDir, manifest->version)) return NothingNew{};

  writeUpdateLog(dataDir, "downloading " + manifest->version);
  // The announced size only caps the download: the buffer grows with what arrives, so a
  // manifest cannot make the shell set memory aside for a package that never comes.
  auto package = std::make_shared<std::string>();
  // The announced size is the cap here, so a longer body ends in a fetch error; a shorter one can
  // end without an error and is caught by the length comparison below.
  auto got = net::fetch(manifest->url, transferOptions(settings, manifest->size),
                        [&](std::string_view piece) -> Result<> {
                          package->append(piece);
                          return {};
                        });
  if (got && package->size() != manifest->size) {
    got = fail("the package is shorter than the announced " + std::to_string(manifest->size) +
               " bytes");
  }
  if (!got) {
    writeUpdateLog(dataDir, "download failed: " + fetchError(got.error()));
    return CheckFailed{};
  }
  if (auto checked =
          checkPackage(*package, manifest->signature, *key, manifest->version, settings.running);
      !checked) {
    writeUpdateLog(dataDir, "download failed: " + checked.error().Message);
    return CheckFailed{};
  }
  writeUpdateLog(dataDir, "ready " + manifest->version);
  Downloaded done;
  done.update.version = manifest->version;
  done.update.package = std::move(package);
  done.update.signature = manifest->signature;
  done.update.beforeInstall = request.beforeInstall;
  return done;
}

}  // namespace brevant::shell
