// The line process: a long-lived child spoken to in lines, as every JSON-lines agent run
// is. One JSON text per line goes to the child's standard input through the process's own
// ordered write queue and writer, and its standard output comes back line by line. It
// knows nothing of the protocol spoken over it: it starts the child, hands the caller's
// callbacks what the child prints, keeps writes whole and in order, and reports the end of
// the child once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

namespace brevant {

// One output line without its line end (every trailing CR and LF removed), never empty.
using OnLine = std::function<void(std::string line)>;
// One chunk of standard error as a read returned it (1 to 32,768 bytes).
using OnStderr = std::function<void(std::string chunk)>;
// The exit code: the child's own, 1 when the line process killed it (kill, or its
// command's context ending), -1 when it died of another signal or could not be waited for.
using OnExit = std::function<void(int code)>;
// The error of a posted line whose write failed.
using OnWriteFailed = std::function<void(const Problem& error)>;

// A line-oriented connection to a program as the drivers see it: JSON texts go out one per
// line through post, and the program's lines come back through the callbacks it was opened
// with. A line process backs it in the server; tests back it with a recording fake.
class LineChannel {
 public:
  virtual ~LineChannel() = default;
  // Queues one line and returns at once (see LineProcess::post).
  virtual Result<> post(std::string line, OnWriteFailed onFailed) = 0;
  // Closes the program's input; later posts fail with "input closed".
  virtual void closeInput() = 0;
  // Ends the program; its end is reported as usual.
  virtual void kill() = 0;
  // True once the program has ended and its output was read to the end.
  virtual bool exited() const = 0;
  virtual pid_t pid() const = 0;
};

// Opens a channel on a prepared command with the callbacks of startLineProcess.
using OpenLineChannel = std::function<Result<std::shared_ptr<LineChannel>>(
    Command cmd, OnLine onLine, OnStderr onStderr, OnExit onExit)>;

class LineProcess : public LineChannel {
 public:
  ~LineProcess() override;
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Queues the bytes and one line feed for the process's writer and returns at once, so a
  // caller holding a lock never waits for the child. The writer writes the lines whole, in
  // the order they were posted. Fails with "input closed" once the input is closed. When
  // a write fails, the input closes (the lines still queued are dropped) and onFailed gets
  // the error, on the writer with no lock of the line process held, before onExit.
  Result<> post(std::string line, OnWriteFailed onFailed) override;
  // Posts the line and waits for its write: its error, or "input closed" when the input
  // closed before the line was written. Never call it with a lock that a callback takes.
  Result<> writeLine(std::string_view bytes);
  // writeLine of the value as compact JSON (keys sorted).
  Result<> writeJSON(const Value& value);
  // Closes the child's standard input once (it then reads the end of its input); later
  // calls do nothing. Lines still queued are dropped; a write blocked on a full pipe ends
  // with an error.
  void closeInput() override;
  // Marks the process killed and ends the child's whole process group; returns at once,
  // also while a write is blocked. onExit follows as usual.
  void kill() override;
  // True once the child has ended and its readers and writer have finished; never blocks.
  bool exited() const override { return done_.fired(); }
  // Fired when exited() turns true, just before onExit is called.
  const Signal& done() const { return done_; }
  pid_t pid() const override { return proc_->pid(); }

 private:
  friend Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine,
                                                               OnStderr onStderr, OnExit onExit);
  LineProcess(std::unique_ptr<Process> proc, const Command& cmd);

  struct Queued;
  void writeLines();
  void writerFinished();
  static ChildRun::Reader lineReader(OnLine onLine);
  int finish(const ChildEnd& end);

  std::unique_ptr<Process> proc_;
  // Declared after the process, which it watches, so that it goes first.
  ChildRun child_;
  Signal done_;

  // The lines waiting for the writer. The input mark sits under the same small lock, so
  // closeInput and kill never wait behind a write that a full pipe blocks.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Queued> queue_;
  bool inputOK_ = true;
  bool writerDone_ = false;
};

// Starts the child of a prepared command, its writer and the tasks of the engine that
// watches it (the error reader, the line reader and the waiter; another kills the child at
// the command's deadline); never waits for the child. The tasks are tracked threads of one
// group that JoinLineProcesses joins; each finished one is joined when a later one starts.
// A command whose context ends before the child has exited gets the child killed. A
// failure to start is returned as it is, and then no callback is ever called.
//
// onLine is called from the line reader only, one line at a time in output order; onStderr
// from the error reader only; onExit once, from the waiter, after the child has ended and
// the last onLine, onStderr and onWriteFailed calls have returned. None is called with a
// lock of the line process held. Any callback may be empty; both streams are drained to
// their end anyway.
Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit);

// startLineProcess as a channel opener.
Result<std::shared_ptr<LineChannel>> openLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                     OnExit onExit);

// Refuses new line processes and waits for the tasks of every started one, which end once
// their children have ended: the program's teardown calls it after the drivers have ended
// their processes. Never call it from a line process's callback.
void JoinLineProcesses();

}  // namespace brevant
