#include "base/line_process.h"

#include <future>
#include <memory>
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

LineProcess::LineProcess(std::unique_ptr<Process> proc, const Command& cmd)
    : proc_(std::move(proc)),
      child_(*proc_, ChildRun::Options{cmd.ctx.deadline, cmd.ctx.stop, cmd.waitDelay, false}) {}

LineProcess::~LineProcess() = default;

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

void LineProcess::kill() { proc_->kill(); }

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

ChildRun::Reader LineProcess::lineReader(OnLine onLine) {
  // Shared by the reader's two callbacks, which run one after the other on the reader.
  struct Lines {
    OnLine onLine;
    std::string pending;  // the line read so far, however many reads it takes
    void deliver(std::string line) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!line.empty() && onLine) onLine(std::move(line));
    }
  };
  auto lines = std::make_shared<Lines>(Lines{std::move(onLine), {}});
  ChildRun::Reader reader{kLineBuffer, nullptr, nullptr};
  reader.onChunk = [lines](std::string_view chunk) {
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      lines->pending.append(chunk.substr(0, nl));
      lines->deliver(std::exchange(lines->pending, std::string()));
      chunk.remove_prefix(nl + 1);
    }
    lines->pending.append(chunk);
  };
  // The last piece of output without a line feed is a line too.
  reader.onClose = [lines] {
    if (!lines->pending.empty()) lines->deliver(std::exchange(lines->pending, std::string()));
  };
  return reader;
}

int LineProcess::finish(const ChildEnd& end) {
  // A write blocked on a pipe that only a grandchild still holds would never end; the
  // writer ends once the input is closed.
  closeInput();
  {
    std::unique_lock lk(queueMu_);
    queueCv_.wait(lk, [&] { return writerDone_; });
  }
  if (end.status.signal != 0) return proc_->killed() ? 1 : -1;
  return end.status.code >= 0 ? end.status.code : -1;
}

Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit) {
  auto started = Process::start(cmd.process);
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<LineProcess> lp(new LineProcess(std::move(*started), cmd));

  // Each task holds the line process until it ends; the tasks are tracked by the group
  // that the program's teardown joins. The writer starts first, so that the waiter, which
  // waits for it, never starts without it.
  TaskGroup& tasks = lineProcessTasks();
  if (!tasks.spawn([lp] {
        lp->writeLines();
        lp->writerFinished();
      })) {
    return fail(std::string(kNoLineTasks));  // the child is killed as the process goes
  }
  auto spawn = [&tasks, lp](std::function<void()> task) {
    return tasks.spawn([lp, task = std::move(task)] { task(); });
  };
  ChildRun::Reader errors{kErrorBuffer, nullptr, nullptr};
  if (onStderr) {
    errors.onChunk = [onStderr = std::move(onStderr)](std::string_view chunk) {
      onStderr(std::string(chunk));
    };
  }
  // The engine's tasks hold the line process, which holds the engine: the callbacks may
  // use it through a plain pointer.
  LineProcess* raw = lp.get();
  auto onEnd = [raw, onExit = std::move(onExit)](const ChildEnd& end) {
    int code = raw->finish(end);
    raw->done_.fire();
    if (onExit) onExit(code);
  };
  bool startedAll = raw->child_.start(spawn, LineProcess::lineReader(std::move(onLine)),
                                      std::move(errors), std::move(onEnd));
  if (!startedAll) {
    // Tasks that did start end once the child is gone; they call nothing.
    lp->closeInput();
    return fail(std::string(kNoLineTasks));
  }
  return lp;
}

Result<std::shared_ptr<LineChannel>> openLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                     OnExit onExit) {
  auto started =
      startLineProcess(std::move(cmd), std::move(onLine), std::move(onStderr), std::move(onExit));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<LineChannel>(std::move(*started));
}

}  // namespace brevant
