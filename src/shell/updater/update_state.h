// The shell's update state: the release that was downloaded and verified and waits to be
// installed, the flags that say a changed server program or page waits to be taken up, and
// how the last check by hand ended. One lock guards it; it is held only for short reads and
// writes, never across a download, an installation, a busy test or a push to the page.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"

namespace brevant::shell {

// A downloaded release whose package and signature were verified against the update key.
// The package stays in memory (it is capped) and is verified again before it is unpacked.
struct PendingUpdate {
  std::string version;  // semantic-version text, newer than the running version
  std::shared_ptr<const std::string> package;  // the signed tar.gz
  std::string signature;  // the minisign signature text of the package
  // Runs just before the installation starts: stops the server the shell owns.
  std::function<void()> beforeInstall;
};

inline constexpr std::string_view kCheckedLatest = "latest";
inline constexpr std::string_view kCheckedFailed = "failed";

struct UpdateState {
  std::mutex mu;  // guards every field below
  std::optional<PendingUpdate> pending;
  std::optional<std::string> checked;  // kCheckedLatest or kCheckedFailed after a check by hand
  bool programChanged = false;
  bool pageChanged = false;
  bool restartWanted = false;
  bool checking = false;
  // An installation of this process has started: its installer ends the process, so another
  // apply (a scheduled pass that fetched the release again meanwhile) leaves its release
  // where it is, for after that one should it fail.
  bool installing = false;
};

// The status object the page sees, with exactly the keys checked, checking, current, ready,
// version and waiting. `busy` is asked only when a restart is wanted and something is ready;
// the whole build holds the state's lock, so the object is one consistent snapshot.
Value buildUpdateStatus(UpdateState& state, std::string_view current,
                        const std::function<bool()>& busy);

}  // namespace brevant::shell
