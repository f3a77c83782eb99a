// The one helper through which every child process starts. posix_spawn with pipes that
// are close-on-exec on our side, every other descriptor closed in the child, and a process
// group of its own per child, so that a kill reaches the grandchildren too. The environment
// is a list in which the last entry of a name wins.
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
#include <vector>

#include "base/problem.h"
#include "base/sync.h"

namespace brevant {

// The Problem code of a start that failed because the program does not exist.
inline constexpr std::string_view kProgramMissing = "PROGRAM_MISSING";
// The error of a write to a child whose standard input was closed.
inline constexpr std::string_view kInputClosed = "input closed";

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
  // When set, the child's standard output (error) is appended to this file instead of a
  // pipe: created 0600 when missing, never truncated, a link at the path refused. Reads of
  // that stream then report its end at once.
  std::string appendOut = {};
  std::string appendErr = {};
  // The child leads a session of its own instead of a process group in this one, so it
  // outlives this process and the end of its terminal.
  bool newSession = false;
  // Standard input on the null device instead of a pipe: the child reads its end at once
  // and writes to it fail.
  bool inputNull = false;
};

// The environment a command gives the child, after the last-wins rule.
std::vector<std::string> childEnvironment(const ProcessSpec& cmd);

// The way a child ended.
struct ExitStatus {
  int code = -1;  // the exit code; -1 when it did not exit normally or is unknown
  int signal = 0;  // the signal that ended it, else 0
};

// A started child with its three pipes. Reads are interruptible: stopReading() makes
// every blocked and later read report the end, so a grandchild that escaped the process
// group and still holds a pipe can never hang a reader.
class Process {
 public:
  enum class Stream { Out, Err };

  // Starts the child. A program that does not exist fails with code kProgramMissing; an
  // argument or environment entry holding a NUL byte fails too, since the child would see
  // only the text before it.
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

  // Hands our end of a pipe to the caller, who waits on it and closes it from then on
  // (the line process does, on the shared I/O context). -1 when the stream has no pipe or
  // was handed over already; write, closeStdin and read of it then see it closed. Call
  // before anything reads or writes.
  int takeInput();
  int takeOutput(Stream s);

  // Reads up to n bytes of the stream. 0 at the end of the stream, after stopReading(),
  // or on a read error.
  size_t read(Stream s, char* buf, size_t n);
  void stopReading();

  // SIGKILL to the child's whole process group. Safe at any time and from any thread;
  // after the child was reaped it does nothing. Never blocks.
  void kill();
  bool killed() const { return killed_.load(); }

  // Waits for the child to end (once; later calls give the same status). With endGroup,
  // whatever is left of the child's process group (grandchildren that inherited its output,
  // say) is killed once the child has ended and before it is reaped, while its id still
  // names that group.
  ExitStatus wait(bool endGroup = false);
  // Whether the child has ended, without waiting and without reaping it.
  bool ended();
  // Lets the child run on by itself: it is neither killed nor waited for from now on.
  void release();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int wake_ = -1;  // eventfd set by stopReading(): ends blocked and later reads
  int wakeWrite_ = -1;  // eventfd set by kill() and closeStdin(): ends blocked writes
  std::mutex waiterMu_;  // one waiter at a time (held across the blocking wait)
  std::mutex waitMu_;  // guards reaped_ and status_; held only briefly, so kill() can
                       // check reaped_ and signal without waiting behind a waiter
  std::mutex inMu_;  // held by a write for its whole length, and by closeStdin
  bool reaped_ = false;
  ExitStatus status_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> stopped_{false};
};

// How a watched child ended.
struct ChildEnd {
  ExitStatus status;
  bool timedOut = false;  // killed because its deadline passed
  bool stopped = false;  // killed because a stop was requested
};

// The engine that watches a started child on threads of its own, for run() and for callers
// that spawn its tasks themselves (the line process keeps the same rules on the shared I/O
// context instead): one reader per output stream hands each chunk it reads to its callback,
// a waiter waits for the child's exit, a deadline that passes or a stop request kills the
// child's process group, and after the exit the output is drained before the end is
// reported once.
//
// Output that something else (a grandchild, perhaps one that left the process group)
// keeps open after the exit is still read, but not without end. With a bounded drain, or
// after a kill, the readers are stopped once waitDelay has passed since the exit. Without
// it they are stopped once both have waited in one read for all of waitDelay, so a reader
// that is slow in its callback loses nothing that the child printed.
class ChildRun {
 public:
  struct Options {
    Deadline deadline = Deadline::max();  // max: none; once past it the group is killed
    std::stop_token stop;  // a stop request kills the group
    std::chrono::milliseconds waitDelay{1000};  // how long the drain waits (see above)
    bool boundedDrain = false;
    // Kill the rest of the child's process group as soon as the child has ended.
    bool endGroupAtExit = false;
  };
  // One stream's reader: reads of up to bufferSize bytes, each handed to onChunk, and
  // onClose once the stream has ended (either may be empty). Both run on the stream's own
  // reader task, one call at a time.
  struct Reader {
    size_t bufferSize = 64 * 1024;
    std::function<void(std::string_view chunk)> onChunk;
    std::function<void()> onClose;
  };
  // Runs a task on a thread of its own; false (or an exception) when it cannot.
  using Spawn = std::function<bool(std::function<void()> task)>;
  using OnEnd = std::function<void(const ChildEnd& end)>;

  ChildRun(Process& proc, Options opts) : proc_(proc), opts_(std::move(opts)) {}
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Starts the tasks through spawn: the two readers, the deadline's task when there is a
  // deadline, and the waiter, which calls onEnd after the exit and the drain. The engine
  // and the process must outlive the tasks. When a task cannot start, the engine is
  // abandoned (see abandon) and start returns false or passes the exception on.
  bool start(const Spawn& spawn, Reader out, Reader err, OnEnd onEnd);
  // Kills the child, stops the readers and releases the deadline's task, so that every
  // started task ends soon; no callback is called any more.
  void abandon();

 private:
  void read(Process::Stream s, const Reader& reader);
  void finished(Process::Stream s);
  void waitForEnd(const OnEnd& onEnd);
  void killFor(bool ChildEnd::*cause);
  void drain();
  bool quietSince(uint64_t activity);

  Process& proc_;
  const Options opts_;
  std::atomic<bool> abandoned_{false};
  Signal exited_;  // fired by the waiter once the child was reaped, or by abandon()

  // The end being recorded: the first kill for a deadline or a stop names its cause, and
  // none is counted once the child has exited.
  std::mutex endMu_;
  bool reaped_ = false;
  ChildEnd end_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;

  // After the child has ended, drain tells pipes that only a grandchild holds (readers
  // blocked in a read the whole time) from readers that are still busy: `activity_` counts
  // every entry into and return from a read, `inRead_` says where each reader is now.
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 2;
  bool finished_[2] = {false, false};  // by Process::Stream, under mu_
  std::atomic<uint64_t> activity_{0};
  std::atomic<bool> inRead_[2] = {false, false};
};

struct RunOptions {
  ProcessSpec cmd;
  std::string input;  // written to standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: none; past it the group is killed
  size_t outputCap = 16u << 20;  // bytes kept of each stream; the rest drained
  std::chrono::milliseconds waitDelay{1000};  // after the child ends, how long readers may
                                              // still wait for the end of its output
  std::stop_token stop;  // a stop request kills the group
  bool endAtCap = false;  // standard output past outputCap kills the group instead of draining
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;
  bool timedOut = false;  // killed because the timeout ran out
  bool stopped = false;  // killed because a stop was requested
};

// Runs a child to its end: one thread per output stream and one waiter. Fails only when
// the child cannot be started; a child that exits with a non-zero code is a result.
Result<RunResult> run(const RunOptions& opts);

// What a child is bound to: a stop request or a deadline that passes ends it. The default
// context never ends a child.
struct Context {
  std::stop_token stop;
  Deadline deadline = Deadline::max();

  // A context whose deadline is the given time from now.
  static Context withTimeout(Duration limit, std::stop_token stop = {});
  bool hasDeadline() const { return deadline != Deadline::max(); }
};

// A prepared, not yet started child: what to run and the context that ends it. Started
// either to its end with `run(runOptions(cmd))`, or as a line process.
struct Command {
  ProcessSpec process;
  Context ctx;
  // After the child has ended, how long the output readers may still wait for the end of
  // its output (a grandchild may hold the pipes) before they are stopped.
  std::chrono::milliseconds waitDelay{1000};
};

// Prepares a child. An empty dir keeps the server's working folder; no env means the child
// inherits the server's environment unchanged, a given env is the child's whole
// environment. A program name without a "/" is looked up on the PATH. The child runs in a
// process group of its own (a kill reaches its grandchildren too); a context that ends
// before the child has exited kills that group.
Command command(Context ctx, std::string program, std::vector<std::string> args,
                std::string dir = {}, std::optional<std::vector<std::string>> env = std::nullopt);

// The options that run a command to its end with its context (standard input empty and
// closed unless the caller sets `input`).
RunOptions runOptions(const Command& cmd);

// Finds a program on a PATH text; empty when not found. A name with "/" is returned as
// it is when it exists and is executable.
std::string lookPath(std::string_view name, std::string_view path);

}  // namespace brevant
