// The one helper through which every child process starts. posix_spawn with pipes that
// are close-on-exec on our side, every other descriptor closed in the child, and a process
// group of its own per child, so that a kill reaches the grandchildren too. The environment
// is a list in which the last entry of a name wins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"

namespace brevant {

// The Problem code of a start that failed because the program does not exist.
inline constexpr std::string_view kProgramMissing = "PROGRAM_MISSING";

struct ProcessSpec {
  // argv[0] is the program: a path, or a bare name looked up on PATH (the PATH of the
  // child's environment).
  std::vector<std::string> argv;
  // Working folder; empty keeps the server's.
  std::string dir;
  // NAME=VALUE entries. With inheritEnv they follow the server's own environment; an entry
  // without "=" removes that name. The last entry of a name wins.
  std::vector<std::string> env;
  bool inheritEnv = true;
};

// The environment a command gives the child, after the last-wins rule.
std::vector<std::string> childEnvironment(const ProcessSpec& cmd);

// The way a child ended.
struct ExitStatus {
  int code = -1;    // the exit code; -1 when it did not exit normally or is unknown
  int signal = 0;   // the signal that ended it, else 0
};

// A started child with its three pipes. Reads are interruptible: stopReading() makes
// every blocked and later read report the end, so a grandchild that escaped the process
// group and still holds a pipe can never hang a reader.
class Process {
 public:
  enum class Stream { Out, Err };

  // Starts the child. A program that does not exist fails with code kProgramMissing.
  static Result<std::unique_ptr<Process>> start(const ProcessSpec& cmd);
  ~Process();  // kills the group if the child was never waited for; closes our pipe ends
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input (blocking while the pipe is full; a
  // kill or closeStdin from another thread ends the wait with an error).
  Result<> write(std::string_view bytes);
  // Closes our end of the child's standard input; later calls do nothing.
  void closeStdin();

  // Reads up to n bytes of the stream. 0 at the end of the stream, after stopReading(),
  // or on a read error.
  size_t read(Stream s, char* buf, size_t n);
  void stopReading();

  // SIGKILL to the child's whole process group. Safe at any time and from any thread;
  // after the child was reaped it does nothing. Never blocks.
  void kill();
  bool killed() const { return killed_.load(); }

  // Waits for the child to end (once; later calls give the same status).
  ExitStatus wait();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int wake_ = -1;       // eventfd set by stopReading(): ends blocked and later reads
  int wakeWrite_ = -1;  // eventfd set by kill() and closeStdin(): ends blocked writes
  std::mutex waiterMu_;  // one waiter at a time (held across the blocking wait)
  std::mutex waitMu_;    // guards reaped_ and status_; held only briefly, so kill() can
                         // check reaped_ and signal without waiting behind a waiter
  std::mutex inMu_;      // held by a write for its whole length, and by closeStdin
  bool reaped_ = false;
  ExitStatus status_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> stopped_{false};
};

struct RunOptions {
  ProcessSpec cmd;
  std::string input;                         // written to standard input, then closed
  std::chrono::milliseconds timeout{0};      // 0: none; past it the group is killed
  size_t outputCap = 16u << 20;              // bytes kept of each stream; the rest drained
  std::chrono::milliseconds waitDelay{1000};  // after the child ends, how long readers may
                                             // still wait for the end of its output
  std::stop_token stop;                      // a stop request kills the group
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;
  bool timedOut = false;   // killed because the timeout ran out
  bool stopped = false;    // killed because a stop was requested
};

// Runs a child to its end: one thread per output stream and one waiter. Fails only when
// the child cannot be started; a child that exits with a non-zero code is a result.
Result<RunResult> run(const RunOptions& opts);

// Finds a program on a PATH text; empty when not found. A name with "/" is returned as
// it is when it exists and is executable.
std::string lookPath(std::string_view name, std::string_view path);

}  // namespace brevant
