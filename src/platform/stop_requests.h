// What asks a program to stop, watched the way this system delivers it: the stop signals
// (SIGINT, SIGTERM, SIGHUP) read through a descriptor, the line "shutdown" on standard
// input, and a stop file appearing.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/problem.h"
#include "base/sync.h"

namespace brevant::platform {

struct StopSources {
  int signals = -1;  // a signalfd for the stop signals (stopSignals); -1: none
  int input = -1;  // standard input, read as lines; -1: not watched
  std::string stopFile;  // a file whose appearance asks for the stop; empty: not watched
  std::chrono::milliseconds stopFilePoll{500};
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards, and returns a descriptor that reads them. Called before any other thread
// starts.
Result<int> stopSignals();

// Watches the stop sources on a thread of its own until the first stop request, which
// fires `requested`: a stop signal, the line "shutdown" (white space around it allowed) on
// the input, or the stop file appearing (it is deleted). The input stops being watched,
// without a stop, at its end or at a line longer than 64 KiB.
class StopWatchers {
 public:
  explicit StopWatchers(StopSources sources);
  ~StopWatchers();  // ends the watching
  StopWatchers(const StopWatchers&) = delete;
  StopWatchers& operator=(const StopWatchers&) = delete;

  Signal requested;
  // Fired when the input stops being watched (its end, or a line too long).
  Signal inputEnded;

 private:
  void watch();
  StopSources sources_;
  int wake_ = -1;  // an eventfd that ends the watching
  std::thread thread_;
};

}  // namespace brevant::platform
