#include "base/line_process.h"

#include <future>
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
    : proc_(std::move(proc)), output_(*proc_, waitDelay) {}

LineProcess::~LineProcess() {
  // The stop callback may call kill(); it must be gone before the process is.
  onStop_.reset();
}

// One posted line: its bytes with the line feed, and who learns of its write.
struct LineProcess::Queued {
  std::string bytes;
  OnWriteFailed onFailed;
  // Set for writeLine, which waits for the outcome.
  std::shared_ptr<std::promise<Result<>>> outcome;
};

Result<> LineProcess::post(std::string line, OnWriteFailed onFailed) {
  line.push_back('\n');
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_) return fail(std::string(kInputClosed));
    queue_.push_back(Queued{std::move(line), std::move(onFailed), nullptr});
  }
  queueCv_.notify_one();
  return {};
}

Result<> LineProcess::writeLine(std::string_view bytes) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> written = outcome->get_future();
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_) return fail(std::string(kInputClosed));
    queue_.push_back(Queued{std::move(line), nullptr, std::move(outcome)});
  }
  queueCv_.notify_one();
  return written.get();
}

Result<> LineProcess::writeJSON(const Value& value) { return writeLine(stringify(value)); }

void LineProcess::closeInput() {
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_) return;
    inputOK_ = false;
  }
  queueCv_.notify_all();
  // Wakes a write blocked on a full pipe before it closes the pipe.
  proc_->closeStdin();
}

void LineProcess::kill() {
  killed_.store(true);
  proc_->kill();
}

void LineProcess::writeLines() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lk(queueMu_);
      queueCv_.wait(lk, [&] { return !inputOK_ || !queue_.empty(); });
      if (!inputOK_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The one place that writes to the child: a full pipe blocks only this task, and the
    // child's end, a kill or closeInput ends the write with an error.
    Result<> written = proc_->write(next.bytes);
    if (!written) closeInput();
    if (next.outcome) next.outcome->set_value(written);
    if (!written && next.onFailed) next.onFailed(written.error());
  }
  // The input is closed: what is still queued is never written.
  std::deque<Queued> dropped;
  {
    std::lock_guard lk(queueMu_);
    dropped.swap(queue_);
  }
  for (Queued& q : dropped) {
    if (q.outcome) q.outcome->set_value(fail(std::string(kInputClosed)));
  }
}

void LineProcess::writerFinished() {
  {
    std::lock_guard lk(queueMu_);
    writerDone_ = true;
  }
  queueCv_.notify_all();
}

void LineProcess::readLines(const OnLine& onLine) {
  std::string pending;  // the line read so far, however many reads it takes
  auto deliver = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && onLine && !abandoned_.load()) onLine(std::move(line));
  };
  output_.read(Process::Stream::Out, kLineBuffer, [&](std::string_view chunk) {
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      deliver(std::exchange(pending, std::string()));
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
  });
  // The last piece of output without a line feed is a line too.
  if (!pending.empty()) deliver(std::move(pending));
}

void LineProcess::readErrors(const OnStderr& onStderr) {
  output_.read(Process::Stream::Err, kErrorBuffer, [&](std::string_view chunk) {
    if (onStderr && !abandoned_.load()) onStderr(std::string(chunk));
  });
}

int LineProcess::waitForEnd() {
  ExitStatus status = proc_->wait();
  output_.drain();
  // A write blocked on a pipe that only a grandchild still holds would never end; the
  // writer ends once the input is closed.
  closeInput();
  {
    std::unique_lock lk(queueMu_);
    queueCv_.wait(lk, [&] { return writerDone_; });
  }
  if (status.signal != 0) return killed_.load() ? 1 : -1;
  return status.code >= 0 ? status.code : -1;
}

void LineProcess::abandon() {
  abandoned_.store(true);
  kill();
  proc_->stopReading();
  closeInput();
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
        lp->output_.finished(Process::Stream::Err);
      }) &&
      tasks.spawn([lp, onLine = std::move(onLine)] {
        lp->readLines(onLine);
        lp->output_.finished(Process::Stream::Out);
      }) &&
      tasks.spawn([lp] {
        lp->writeLines();
        lp->writerFinished();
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

Result<std::shared_ptr<LineChannel>> openLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                     OnExit onExit) {
  auto started = startLineProcess(std::move(cmd), std::move(onLine), std::move(onStderr),
                                  std::move(onExit));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<LineChannel>(std::move(*started));
}

}  // namespace brevant
