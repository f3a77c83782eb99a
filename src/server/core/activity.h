// The activity file `activity.json` in the data folder, from which the desktop shell learns
// whether the server is busy before it restarts it for an update: {"at", "backgroundUntil",
// "working"}, rewritten whenever one of the two values changes and at least once after
// every start.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/app.h"

namespace brevant {

inline constexpr std::string_view kActivityFile = "activity.json";

class ActivityFile {
 public:
  explicit ActivityFile(App& app) : app_(app) {}

  // Writes the file when `working` or `backgroundUntil` differs from what was last
  // written (always the first time). A failed write leaves the remembered values as they
  // were, so the next call tries again. Never fails its caller.
  void noteActivity(Locked& lock);

  // Whether anything in the server is busy now: a busy key, a pending operation, an agent
  // sign-in under way, or a conversation that is not idle or has a queue.
  bool working(Locked& lock);
  // Unix seconds until which an agent's background task may still run (one hour after it
  // started); 0 when none is running.
  int64_t backgroundUntil(Locked& lock);
  // Whether the file was written since the start (and so holds the values remembered).
  bool written(Locked&) const { return known_; }

 private:
  App& app_;
  // What the file says, valid once known_ is set: the last values written.
  bool known_ = false;
  bool lastWorking_ = false;
  int64_t lastBackgroundUntil_ = 0;
};

// Asks for the right to control the desktop; no such right exists on this platform, so it
// always fails as Invalid "이 컴퓨터에서는 필요 없는 권한입니다.".
Result<Value> requestDesktopPermission(App& app, Locked& lock);

// `backgroundUntil` of a list of conversation records.
int64_t backgroundUntil(const Array& conversations);

}  // namespace brevant
