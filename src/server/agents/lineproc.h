// The agent drivers (src/server/agents): starting, feeding and reading the agent programs.
// This header holds the line process, the child that every JSON-lines agent run goes
// through: the server writes one JSON text per line to the child's standard input and gets
// its standard output back line by line. It knows nothing of the protocol spoken over it:
// it starts the child, hands the caller's callbacks what the child prints, keeps writes
// whole and in order, and reports the end of the child once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/runtime.h"

namespace brevant {

// The error of a write after closeInput.
inline constexpr std::string_view kInputClosed = "input closed";

// One output line without its line end (every trailing CR and LF removed), never empty.
using OnLine = std::function<void(std::string line)>;
// One chunk of standard error as a read returned it (1 to 32,768 bytes).
using OnStderr = std::function<void(std::string chunk)>;
// The exit code: the child's own, 1 when the line process killed it (kill, or its
// command's context ending), -1 when it died of another signal or could not be waited for.
using OnExit = std::function<void(int code)>;

class LineProcess {
 public:
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Writes the value as compact JSON (keys sorted) followed by a line feed.
  Result<> writeJSON(const Value& value);
  // Writes the bytes and one line feed in one piece: lines of several writers never mix.
  // Fails with "input closed" after closeInput, and with the pipe's error when the child
  // no longer reads.
  Result<> writeLine(std::string_view bytes);
  // Closes the child's standard input once (it then reads the end of its input); later
  // calls do nothing. A write blocked on a full pipe ends with an error.
  void closeInput();
  // Marks the process killed and ends the child's whole process group; returns at once,
  // also while a write is blocked. onExit follows as usual.
  void kill();
  // True once the child has ended and both readers have finished; never blocks.
  bool exited() const { return done_.fired(); }
  // Fired when exited() turns true, just before onExit is called.
  const Signal& done() const { return done_; }
  pid_t pid() const { return proc_->pid(); }

 private:
  friend Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine,
                                                               OnStderr onStderr, OnExit onExit);
  LineProcess(std::unique_ptr<Process> proc, std::chrono::milliseconds waitDelay);

  void readLines(const OnLine& onLine);
  void readErrors(const OnStderr& onStderr);
  size_t read(Process::Stream s, char* buf, size_t n);
  void readerFinished(Process::Stream s);
  bool quietSince(uint64_t activity);
  int waitForEnd();
  void abandon();

  std::unique_ptr<Process> proc_;
  const std::chrono::milliseconds waitDelay_;
  Signal done_;

  // Held by a writer for its whole write, so lines never interleave. The input and kill
  // marks sit under their own lock, so closeInput and kill never wait behind a write that
  // a full pipe blocks.
  std::mutex writeMu_;
  std::mutex stateMu_;
  bool inputOK_ = true;
  std::atomic<bool> killed_{false};

  // Readers still running. After the child has ended, the waiter tells pipes that only a
  // grandchild holds (readers blocked in a read the whole time) from readers that are
  // still busy: `activity_` counts every entry into and return from a read, `inRead_`
  // says where each reader is now.
  std::mutex readersMu_;
  std::condition_variable readersCv_;
  int readers_ = 2;
  bool finished_[2] = {false, false};  // by Process::Stream, under readersMu_
  std::atomic<uint64_t> activity_{0};
  std::atomic<bool> inRead_[2] = {false, false};
  // Set when the start could not complete: the readers then call no callback.
  std::atomic<bool> abandoned_{false};

  // Kills the child when the command's stop token is triggered.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Starts the child of a prepared command and its three background tasks (the error reader,
// the line reader and the waiter; a fourth kills the child at the command's deadline);
// never waits for the child. The tasks are tracked threads of one group that
// JoinLineProcesses joins; each finished one is joined when a later one starts. A command
// whose context ends before the child has exited gets the child killed. A failure to start is returned as it
// is, and then no callback is ever called.
//
// onLine is called from the line reader only, one line at a time in output order; onStderr
// from the error reader only; onExit once, from the waiter, after the child has ended and
// the last onLine and onStderr calls have returned. None is called with a lock of the line
// process held. Any callback may be empty; both streams are drained to their end anyway.
Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit);

// Refuses new line processes and waits for the tasks of every started one, which end once
// their children have ended: the program's teardown calls it after the drivers have ended
// their processes. Never call it from a line process's callback.
void JoinLineProcesses();

}  // namespace brevant
