// Applying what is ready: a pending release is installed (or dropped in a dry run or a copy
// instance); without one, a changed server program is taken up by restarting the server,
// and the page is reloaded. An installation that fails after the before-install hook has
// stopped the shell's server starts a server again and reloads the page, so the window is
// never left on a dead server.
#pragma once

#include <optional>
#include <string>

#include "base/problem.h"
#include "shell/server/server.h"
#include "shell/updater/check.h"
#include "shell/updater/update_state.h"

namespace brevant::shell {

class ApplyHost {
 public:
  virtual ~ApplyHost() = default;
  virtual UpdateState& state() = 0;
  virtual CheckOutcome checkAndDownload(const std::optional<std::string>& pendingVersion) = 0;
  // A copy instance, or BREVANT_UPDATE_DRY_RUN set (even empty): nothing is installed.
  virtual bool dryRun() = 0;
  // The server the shell started, taken out of its slot; none for an adopted server.
  virtual std::optional<ServerChild> takeServerChild() = 0;
  virtual bool hasServerChild() = 0;
  // Stores a server the shell started; an earlier one in the slot is let go unstopped.
  virtual void storeServerChild(ServerChild child) = 0;
  virtual void stopServerChild(ServerChild child) = 0;
  virtual bool requestServerStop() = 0;  // asks an adopted server to stop
  virtual Result<ServerStart> startOrAttachServer() = 0;
  virtual void reloadPage() = 0;
  virtual void pushStatus() = 0;
  virtual void writeLog(std::string_view message) = 0;
  // Installs the release; returns only when it failed (on success the process ends).
  virtual Result<> install(PendingUpdate update, bool relaunch) = 0;
};

// Whether a pending release is only verified, never installed: in a copy instance, or when
// BREVANT_UPDATE_DRY_RUN is set to anything (the empty text included).
bool dryRunWanted(bool copyInstance, const Environment& env);

// The one routine that applies what is ready; relaunch asks the endpoint once more before
// installing and has the new program started when it is installed.
void applyUpdate(ApplyHost& host, bool relaunch);

}  // namespace brevant::shell
