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
#include <vector>

#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/value.h"

namespace brevant {

// One output line without its line end (every trailing CR and LF removed), never empty.
using OnLine = std::function<void(std::string line)>;
// The lines one read of the output completed, in output order, each as OnLine gets it; never
// an empty list. A burst the child wrote at once comes in a few calls instead of one a line.
using OnLines = std::function<void(std::vector<std::string> lines)>;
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

class LineProcess : public LineChannel, public std::enable_shared_from_this<LineProcess> {
 public:
  ~LineProcess() override;
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Queues the bytes and one line feed for the process's writer and returns at once, so a
  // caller holding a lock never waits for the child. The writer writes the lines whole, in
  // the order they were posted. Fails with "input closed" once the input is closed. When
  // a write fails, the input closes (the lines still queued are dropped) and onFailed gets
  // the error, in the process's callback order with no lock of the line process held,
  // before onExit.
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
  // True once the child has ended and its output and writer have finished; never blocks.
  bool exited() const override { return done_.fired(); }
  // Fired when exited() turns true, just before onExit is called.
  const Signal& done() const { return done_; }
  pid_t pid() const override { return proc_->pid(); }

 private:
  friend Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine,
                                                               OnStderr onStderr, OnExit onExit);
  friend Result<std::shared_ptr<LineProcess>> startLineGroupProcess(Command cmd, OnLines onLines,
                                                                    OnStderr onStderr,
                                                                    OnExit onExit);
  struct Callbacks;
  struct Io;
  struct Queued;
  LineProcess(std::unique_ptr<Process> proc, const Command& cmd, Callbacks callbacks);
  // Both starts: the child of the command with the caller's callbacks.
  static Result<std::shared_ptr<LineProcess>> begin(Command cmd, Callbacks callbacks);

  Result<> queue(Queued q);
  bool start();
  void read(int stream);
  void readDone(int stream);
  void watchExit();
  bool waitOnTask();
  void childExited();
  void drainAfter(uint64_t activity);
  void stopReading();
  void writeNext();
  void closeInputNow();
  void killFor(bool stopped);
  void endChild();
  void maybeFinish();
  // Runs fn on the process's strand, holding the process, unless it is gone already.
  void onStrand(void (LineProcess::*fn)());

  std::unique_ptr<Process> proc_;
  const Deadline deadline_;
  const std::chrono::milliseconds waitDelay_;
  Signal done_;
  // Everything on the shared I/O context: touched only on the process's strand.
  std::unique_ptr<Io> io_;
  // The callbacks and the order they run in (on the process's serial queue).
  std::unique_ptr<Callbacks> callbacks_;

  // The lines waiting for the writer, and the input mark, under one small lock that no
  // write ever holds.
  std::mutex queueMu_;
  std::deque<Queued> queue_;
  bool inputOK_ = true;

  // How the child ended: a kill for a deadline or a stop is counted only before the exit.
  std::mutex endMu_;
  bool reaped_ = false;
  bool timedOut_ = false;
  bool stopped_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Starts the child of a prepared command and watches it on the shared I/O context
// (io_pool.h): its standard output and error are read, its standard input written from
// the process's own queue, and its exit noticed there, on a strand of its own; at the
// command's deadline the child is killed. The callbacks run in order on the process's
// serial queue, a tracked task of the group that JoinLineProcesses joins, which holds no
// thread while the child is quiet. Never waits for the child. A command whose context ends
// before the child has exited gets the child killed. A failure to start is returned as it
// is, and then no callback is ever called.
//
// The callbacks never overlap: onLine gets each line in output order, onStderr each chunk,
// and onExit comes once, after the child has ended and the last onLine, onStderr and
// onWriteFailed calls have returned. A reader reads on only once its callbacks returned,
// so a slow consumer holds the child back instead of piling its output up. None is called
// with a lock of the line process held. Any callback may be empty; both streams are
// drained to their end anyway.
Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit);

// startLineProcess whose output lines come in groups, one call for the lines each read of
// the pipe completed (OnLines), so that a consumer takes a burst under one hold of its lock.
// Everything else is as startLineProcess.
Result<std::shared_ptr<LineProcess>> startLineGroupProcess(Command cmd, OnLines onLines,
                                                           OnStderr onStderr, OnExit onExit);

// startLineProcess as a channel opener.
Result<std::shared_ptr<LineChannel>> openLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                     OnExit onExit);

// Refuses new line processes and waits for every started one to end (its onExit returned)
// and for their tasks: the program's teardown calls it after the drivers have ended their
// processes. Never call it from a line process's callback.
void JoinLineProcesses();

}  // namespace brevant
