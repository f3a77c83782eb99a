// The keep-awake component: holds the PC awake while the server runs, as far as the start-up
// setting `KeepAwake` and the user's `keepAwake` preference allow, through the OS layer's
// hold (platform/keep_awake.h). The server's start and stop and a change of the
// preferences let it follow what is wanted.
#pragma once

#include <functional>
#include <memory>

#include "base/problem.h"
#include "platform/keep_awake.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// How a hold is made (`holdAwake`).
using HoldAwake = std::function<Result<std::unique_ptr<platform::WakeHold>>()>;

class KeepAwake {
 public:
  // holdAwake: the system's hold unless a test puts another in its place.
  explicit KeepAwake(
      App& app, HoldAwake holdAwake = [] { return platform::systemHoldAwake(); });
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // A hold while `KeepAwake` is configured, the server is not stopping
  // and the user's `keepAwake` preference is on; none otherwise. A hold that cannot be had
  // is logged and tried again at the next call; one this PC cannot offer at all is told in
  // one plain line, once. Never fails its caller.
  void apply(Locked& lock);
  // Whether a hold is kept now.
  bool held(Locked& lock) const;

 private:
  App& app_;
  HoldAwake holdAwake_;
  std::unique_ptr<platform::WakeHold> awake_;  // the current hold, or none
  bool toldUnavailable_ = false;  // the line of an unavailable hold was logged
};

}  // namespace brevant
