#include "server/agents/lineproc.h"

#include <utility>

namespace brevant {
namespace {

constexpr size_t kLineBuffer = 65536;
constexpr size_t kErrorBuffer = 32768;
constexpr std::string_view kNoLineTasks = "start line process: its tasks could not start";

// Never destroyed: a task still running when the process exits is left to the exit.
TaskGroup& lineProcessTasks() {
  static TaskGroup* const tasks = new TaskGroup;
  return *tasks;
}

}  // namespace

void JoinLineProcesses() { lineProcessTasks().join(); }

LineProcess::LineProcess(std::unique_ptr<Process> proc, std::chrono::milliseconds waitDelay)
    : proc_(std::move(proc)), waitDelay_(waitDelay) {}

LineProcess::~LineProcess() {
  // The stop callback may call kill(); it must be gone before the process is.
  onStop_.reset();
}

Result<> LineProcess::writeJSON(const Value& value) { return writeLine(stringify(value)); }

Result<> LineProcess::writeLine(std::string_view bytes) {
  std::lock_guard write(writeMu_);
  {
    std::lock_guard state(stateMu_);
    if (!inputOK_) return fail(std::string(kInputClosed));
  }
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  return proc_->write(line);
}

void LineProcess::closeInput() {
  {
    std::lock_guard state(stateMu_);
    if (!inputOK_) return;
    inputOK_ = false;
  }
  // Wakes a write blocked on a full pipe before it closes the pipe.
  proc_->closeStdin();
}

void LineProcess::kill() {
  killed_.store(true);
  proc_->kill();
}

size_t LineProcess::read(Process::Stream s, char* buf, size_t n) {
  int i = static_cast<int>(s);
  inRead_[i].store(true);
  activity_.fetch_add(1);
  size_t got = proc_->read(s, buf, n);
  activity_.fetch_add(1);
  inRead_[i].store(false);
  return got;
}

void LineProcess::readLines(const OnLine& onLine) {
  std::unique_ptr<char[]> buf(new char[kLineBuffer]);
  std::string pending;  // the line read so far, however many reads it takes
  auto deliver = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && onLine && !abandoned_.load()) onLine(std::move(line));
  };
  for (;;) {
    size_t n = read(Process::Stream::Out, buf.get(), kLineBuffer);
    if (n == 0) break;
    std::string_view chunk(buf.get(), n);
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      deliver(std::exchange(pending, std::string()));
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
  }
  // The last piece of output without a line feed is a line too.
  if (!pending.empty()) deliver(std::move(pending));
}

void LineProcess::readErrors(const OnStderr& onStderr) {
  std::unique_ptr<char[]> buf(new char[kErrorBuffer]);
  for (;;) {
    size_t n = read(Process::Stream::Err, buf.get(), kErrorBuffer);
    if (n == 0) break;
    if (onStderr && !abandoned_.load()) onStderr(std::string(buf.get(), n));
  }
}

void LineProcess::readerFinished(Process::Stream s) {
  {
    std::lock_guard lk(readersMu_);
    finished_[static_cast<int>(s)] = true;
    --readers_;
  }
  readersCv_.notify_all();
}

bool LineProcess::quietSince(uint64_t activity) {
  if (activity_.load() != activity) return false;
  for (int i = 0; i < 2; ++i) {
    // A reader busy in a callback may still have output to fetch from the pipe.
    if (!finished_[i] && !inRead_[i].load()) return false;
  }
  return true;
}

int LineProcess::waitForEnd() {
  ExitStatus status = proc_->wait();
  {
    // The child is gone. Its output is read to the end, unless something else (a grandchild,
    // perhaps one that left the process group) keeps a pipe open: once the readers have
    // waited in one read for all of waitDelay, or after a kill, they are stopped.
    std::unique_lock lk(readersMu_);
    for (;;) {
      uint64_t before = activity_.load();
      if (readersCv_.wait_for(lk, waitDelay_, [&] { return readers_ == 0; })) break;
      if (killed_.load() || quietSince(before)) {
        proc_->stopReading();
        readersCv_.wait(lk, [&] { return readers_ == 0; });
        break;
      }
    }
  }
  // A write blocked on a pipe that only a grandchild still holds would never end.
  proc_->closeStdin();
  if (status.signal != 0) return killed_.load() ? 1 : -1;
  return status.code >= 0 ? status.code : -1;
}

void LineProcess::abandon() {
  abandoned_.store(true);
  kill();
  proc_->stopReading();
  proc_->closeStdin();
}

Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit) {
  auto started = Process::start(cmd.process);
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<LineProcess> lp(new LineProcess(std::move(*started), cmd.waitDelay));

  // Each task holds the line process until it ends; the tasks are tracked by the group
  // that the program's teardown joins.
  TaskGroup& tasks = lineProcessTasks();
  bool startedAll =
      tasks.spawn([lp, onStderr = std::move(onStderr)] {
        lp->readErrors(onStderr);
        lp->readerFinished(Process::Stream::Err);
      }) &&
      tasks.spawn([lp, onLine = std::move(onLine)] {
        lp->readLines(onLine);
        lp->readerFinished(Process::Stream::Out);
      }) &&
      tasks.spawn([lp, onExit = std::move(onExit)] {
        int code = lp->waitForEnd();
        lp->done_.fire();
        if (onExit) onExit(code);
      }) &&
      (!cmd.ctx.hasDeadline() || tasks.spawn([lp, deadline = cmd.ctx.deadline] {
        if (!lp->done_.waitUntil(deadline)) lp->kill();
      }));
  if (!startedAll) {
    // Tasks that did start end once the child is gone; they call nothing.
    lp->abandon();
    return fail(std::string(kNoLineTasks));
  }

  if (cmd.ctx.stop.stop_possible()) {
    // Runs kill() at once when the stop was requested already.
    LineProcess* raw = lp.get();
    lp->onStop_.emplace(cmd.ctx.stop, std::function<void()>([raw] { raw->kill(); }));
  }
  return lp;
}

}  // namespace brevant
