// The OS layer (src/platform): services of the PC that differ per operating system, behind
// plain functions, with the programs they run passed in so tests can put fakes in their
// place. This header: the keep-awake hold, which keeps the PC from going to sleep while the
// server runs (the display may still turn off). On Linux the hold is a logind sleep
// inhibitor held by `systemd-inhibit` for as long as its child runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/problem.h"
#include "platform/texts.h"

namespace brevant::platform {

// A hold on the PC's sleep; `release` ends it (once; later calls do nothing). A hold that
// is destroyed is released.
class WakeHold {
 public:
  virtual ~WakeHold() = default;
  virtual void release() = 0;
};

struct KeepAwakePrograms {
  std::string inhibit = "systemd-inhibit";
  std::string shell = "/bin/sh";
  // How long the inhibitor may take to take the hold before it counts as refused.
  std::chrono::milliseconds timeout{10000};
};

// The Problem code of a hold this PC cannot offer at all: the inhibitor program is missing,
// or there is no system bus or logind to ask (a container, a machine without systemd).
inline constexpr std::string_view kHoldUnavailable = "HOLD_UNAVAILABLE";

// Takes the hold, or tells why it cannot be had: unavailable (code kHoldUnavailable), or
// refused by policy, silent or not answering in time. Returns once the hold is in force.
Result<std::unique_ptr<WakeHold>> systemHoldAwake(const KeepAwakePrograms& programs = {});

}  // namespace brevant::platform
