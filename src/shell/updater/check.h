// One update pass: the update address, the release manifest of the endpoint, and the
// download of a newer package into memory, verified before it is kept. Only https is
// spoken, except plain http to this machine itself (the local server's update folder), and
// a redirect leads to https only; every transfer has a connect limit, a stall limit and a
// size cap, so a slow or endless endpoint ends the pass instead of the updater.
//
// The manifest is a JSON object: `version` (semantic-version text), `url` (the package's
// address, by the same rule), `size` (its length in bytes) and `signature` (the package's
// minisign signature text).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "net/url.h"
#include "shell/server/settings.h"
#include "shell/updater/package.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

struct UpdaterConfig {
  std::string endpoint;  // the configured manifest address
  std::string publicKey;  // the minisign public key, in any form parseMinisignKey reads
  std::string running;  // the running program's version
  std::string caFile;  // certificate authorities to trust; empty: the system's
  UpdateLimits limits;
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // A transfer slower than stallBytesPerSecond for this long is given up.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  long stallBytesPerSecond = 1024;
  std::stop_token stop;  // a stop request ends a transfer under way
};

// The updater settings of this build for the running version, with SSL_CERT_FILE naming
// the trusted authorities when it is set.
UpdaterConfig configuredUpdater(const Environment& env, std::string running);

struct NothingNew {};
struct CheckFailed {};
struct Downloaded {
  PendingUpdate update;
};
using CheckOutcome = std::variant<NothingNew, CheckFailed, Downloaded>;

// BREVANT_UPDATE_URL when it is set, valid UTF-8 and not empty (an address that does not
// parse gives none); otherwise desktop.json's string `updateUrl` in the data folder. Read
// anew on every call.
std::optional<net::URL> updateAddress(const std::string& dataDir, const Environment& env);

struct CheckRequest {
  std::string dataDir;
  bool copyInstance = false;
  std::optional<std::string> pendingVersion;  // the release already pending
  std::function<void()> beforeInstall;  // carried by a downloaded release
};

// One pass; writes its own update.log lines. Blocks until the check and any download end.
CheckOutcome checkAndDownload(const UpdaterConfig& settings, const CheckRequest& request,
                              const Environment& env);

}  // namespace brevant::shell
