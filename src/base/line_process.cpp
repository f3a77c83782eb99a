// The line process on the shared I/O context. Each process has a strand there that owns its
// pipes: one read in flight per output stream, one write in flight on its input, and a wait
// on a pidfd for its exit, so a running child costs no thread of its own. What the child
// printed is handed to the process's serial queue, which runs the caller's callbacks in
// order off the I/O threads (they take the application lock, which may be held for long);
// a stream is read on only once the callbacks of its last chunk have returned.
#include "base/line_process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "base/io_pool.h"

namespace brevant {
namespace {

namespace asio = boost::asio;

// One read of the output: a pipe as large, so that a burst comes in a few large reads.
constexpr size_t kLineBuffer = 262144;
constexpr size_t kErrorBuffer = 32768;
constexpr std::string_view kNoLineTasks = "start line process: its tasks could not start";
constexpr std::string_view kProcessKilled = "process killed";

// The started line processes that have not ended yet, and their tasks. Never destroyed: a
// task still running when the program exits is left to the exit.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int live = 0;
  TaskGroup tasks;
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

// Our own handle on the child: readable once it has ended. -1 on kernels without pidfds.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

void JoinLineProcesses() {
  Registry& r = registry();
  {
    std::unique_lock lk(r.mu);
    r.closed = true;
    r.cv.wait(lk, [&] { return r.live == 0; });
  }
  r.tasks.join();
}

// The caller's callbacks, the line being assembled, and the serial queue they run on. The
// line state is touched only by the queue's functions, one at a time.
struct LineProcess::Callbacks {
  OnLine onLine;
  OnLines onLines;  // set instead of onLine: the lines of a read come in one call
  OnStderr onStderr;
  OnExit onExit;
  std::string pending;  // the line read so far, however many reads it takes
  std::shared_ptr<SerialQueue> queue;

  // The line without its line end, added to the group when it is not empty.
  static void take(std::string line, std::vector<std::string>& group) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) group.push_back(std::move(line));
  }
  void deliver(std::vector<std::string> group) {
    if (group.empty()) return;
    if (onLines) {
      onLines(std::move(group));
    } else if (onLine) {
      for (std::string& line : group) onLine(std::move(line));
    }
  }
  void lines(std::string_view chunk) {
    std::vector<std::string> group;
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nl));
      take(std::exchange(pending, std::string()), group);
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    deliver(std::move(group));
  }
  // The last piece of output without a line feed is a line too.
  void lastLine() {
    std::vector<std::string> group;
    if (!pending.empty()) take(std::exchange(pending, std::string()), group);
    deliver(std::move(group));
  }
};

// One posted line: its bytes with the line feed, and who learns of its write.
struct LineProcess::Queued {
  std::string bytes;
  OnWriteFailed onFailed;
  // Set for writeLine, which waits for the outcome.
  std::shared_ptr<std::promise<Result<>>> outcome;
};

// The process's side of the I/O context. Everything here is touched on the strand only.
struct LineProcess::Io {
  enum class Reader { Reading, Busy, Done };
  static constexpr int kOut = 0, kErr = 1;

  explicit Io(asio::io_context& ioc)
      : strand(asio::make_strand(ioc)),
        streams{asio::posix::stream_descriptor(strand), asio::posix::stream_descriptor(strand)},
        input(strand),
        exitWatch(strand),
        deadline(strand),
        drain(strand) {
    buffers[kOut].resize(kLineBuffer);
    buffers[kErr].resize(kErrorBuffer);
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor streams[2];
  std::vector<char> buffers[2];
  Reader readers[2] = {Reader::Reading, Reader::Reading};
  // Counts every start and end of a read, so the drain tells readers that wait in a read
  // the whole time (a pipe only a grandchild holds) from readers that are busy.
  uint64_t activity = 0;
  bool readsStopped = false;

  asio::posix::stream_descriptor input;
  bool writing = false;

  asio::posix::stream_descriptor exitWatch;
  asio::steady_timer deadline;
  asio::steady_timer drain;
  bool exited = false;
  ExitStatus status;
  bool ended = false;
};

LineProcess::LineProcess(std::unique_ptr<Process> proc, const Command& cmd, Callbacks callbacks)
    : proc_(std::move(proc)),
      deadline_(cmd.ctx.deadline),
      waitDelay_(cmd.waitDelay),
      io_(std::make_unique<Io>(sharedIoContext())),
      callbacks_(std::make_unique<Callbacks>(std::move(callbacks))) {}

LineProcess::~LineProcess() {
  // A stop callback that runs right now finishes before the process goes.
  onStop_.reset();
}

void LineProcess::onStrand(void (LineProcess::*fn)()) {
  std::shared_ptr<LineProcess> self = weak_from_this().lock();
  if (!self) return;
  asio::post(io_->strand, [self = std::move(self), fn] { ((*self).*fn)(); });
}

Result<> LineProcess::queue(Queued q) {
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_) return fail(std::string(kInputClosed));
    queue_.push_back(std::move(q));
  }
  onStrand(&LineProcess::writeNext);
  return {};
}

Result<> LineProcess::post(std::string line, OnWriteFailed onFailed) {
  line.push_back('\n');
  return queue(Queued{std::move(line), std::move(onFailed), nullptr});
}

Result<> LineProcess::writeLine(std::string_view bytes) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> written = outcome->get_future();
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  if (auto queued = queue(Queued{std::move(line), nullptr, std::move(outcome)}); !queued) {
    return queued;
  }
  return written.get();
}

Result<> LineProcess::writeJSON(const Value& value) { return writeLine(stringify(value)); }

void LineProcess::closeInput() {
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_) return;
    inputOK_ = false;
  }
  onStrand(&LineProcess::closeInputNow);
}

void LineProcess::kill() {
  proc_->kill();
  // A write blocked on a pipe that a grandchild still holds ends now.
  onStrand(&LineProcess::endChild);
}

void LineProcess::endChild() {
  boost::system::error_code ignored;
  if (io_->writing) io_->input.cancel(ignored);
}

void LineProcess::killFor(bool stopped) {
  {
    std::lock_guard lk(endMu_);
    if (reaped_ || timedOut_ || stopped_) return;
    (stopped ? stopped_ : timedOut_) = true;
  }
  kill();
}

// The one place that writes to the child, one line at a time: a full pipe holds back only
// this process's writes, and the child's end, a kill or closeInput ends the write with an
// error.
void LineProcess::writeNext() {
  Io& io = *io_;
  if (io.writing || io.ended) return;
  Queued next;
  {
    std::lock_guard lk(queueMu_);
    if (!inputOK_ || queue_.empty()) return;
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  io.writing = true;
  auto q = std::make_shared<Queued>(std::move(next));
  auto done = [self = shared_from_this(), q](boost::system::error_code ec, size_t) {
    Io& own = *self->io_;
    Result<> written;
    if (ec && self->proc_->killed()) {
      written = fail(std::string(kProcessKilled));
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      written = fail(std::string(kInputClosed));
    } else if (ec) {
      written = fail("write to child: " + errnoText(ec.value()));
    }
    own.writing = false;
    if (!written) {
      {
        std::lock_guard lk(self->queueMu_);
        self->inputOK_ = false;
      }
      self->closeInputNow();
    }
    if (q->outcome) q->outcome->set_value(written);
    if (!written && q->onFailed) {
      self->callbacks_->queue->post(
          [onFailed = std::move(q->onFailed), error = written.error()] { onFailed(error); });
    }
    if (written) self->writeNext();
    self->maybeFinish();
  };
  if (proc_->killed() || !io.input.is_open()) {
    // A kill ends every later write at once, as it ends the one in flight.
    asio::post(io.strand, [done, open = io.input.is_open()] {
      done(open ? asio::error::operation_aborted : asio::error::bad_descriptor, 0);
    });
    return;
  }
  asio::async_write(io.input, asio::buffer(q->bytes), asio::bind_executor(io.strand, done));
}

void LineProcess::closeInputNow() {
  // A write in flight ends with an error (its handler reports it); the rest is dropped.
  boost::system::error_code ignored;
  io_->input.close(ignored);
  std::deque<Queued> dropped;
  {
    std::lock_guard lk(queueMu_);
    inputOK_ = false;
    dropped.swap(queue_);
  }
  for (Queued& q : dropped) {
    if (q.outcome) q.outcome->set_value(fail(std::string(kInputClosed)));
  }
}

bool LineProcess::start() {
  Io& io = *io_;
  Callbacks& cb = *callbacks_;
  for (int s : {Io::kOut, Io::kErr}) {
    int fd = proc_->takeOutput(s == Io::kOut ? Process::Stream::Out : Process::Stream::Err);
    // A pipe that cannot grow (over the user's pipe allowance) keeps its size.
    if (fd >= 0 && s == Io::kOut) (void)::fcntl(fd, F_SETPIPE_SZ, int(kLineBuffer));
    if (fd >= 0) {
      boost::system::error_code ignored;
      io.streams[s].assign(fd, ignored);
    } else {
      io.readers[s] = Io::Reader::Done;
    }
  }
  if (int fd = proc_->takeInput(); fd >= 0) {
    boost::system::error_code ignored;
    io.input.assign(fd, ignored);
  }
  // The callbacks are short work on the shared pool: a quiet child holds no worker.
  cb.queue = std::make_shared<SerialQueue>(registry().tasks);
  bool watch = false;
  if (int pidfd = openPidfd(proc_->pid()); pidfd >= 0) {
    boost::system::error_code failed;
    io.exitWatch.assign(pidfd, failed);
    watch = !failed;
    if (failed) ::close(pidfd);
  }
  // Without pidfds a tracked task of its own waits for the child instead.
  if (!watch && !waitOnTask()) return false;

  asio::post(io.strand, [self = shared_from_this(), watch] {
    Io& own = *self->io_;
    for (int s : {Io::kOut, Io::kErr}) {
      if (own.readers[s] != Io::Reader::Done) self->read(s);
    }
    if (watch) self->watchExit();
    if (self->deadline_ != Deadline::max()) {
      own.deadline.expires_at(self->deadline_);
      own.deadline.async_wait(asio::bind_executor(own.strand, [self](boost::system::error_code ec) {
        if (!ec) self->killFor(false);
      }));
    }
    self->writeNext();
  });
  return true;
}

bool LineProcess::waitOnTask() {
  auto self = shared_from_this();
  return registry().tasks.spawnDedicated([self] {
    self->proc_->wait();
    self->onStrand(&LineProcess::childExited);
  });
}

// The reactor can report the pidfd ready while the child still runs: an event of a
// descriptor closed on another I/O thread, whose reactor slot the pidfd has taken over,
// is then applied to it. childExited reaps the child on the strand, which would hold the
// strand (and the deadline's kill with it) until the child ends, so a wakeup counts only
// once the child has ended; otherwise the watch goes on.
void LineProcess::watchExit() {
  Io& io = *io_;
  io.exitWatch.async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_executor(io.strand, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->io_->exited || self->proc_->ended()) {
          self->childExited();
        } else if (!ec) {
          self->watchExit();
        } else {
          // The watch itself failed: a task of its own waits for the child from now on.
          boost::system::error_code ignored;
          self->io_->exitWatch.close(ignored);
          if (!self->waitOnTask()) self->childExited();
        }
      }));
}

void LineProcess::read(int stream) {
  Io& io = *io_;
  if (io.readsStopped) {
    readDone(stream);
    return;
  }
  io.readers[stream] = Io::Reader::Reading;
  ++io.activity;
  io.streams[stream].async_read_some(
      asio::buffer(io.buffers[stream]),
      asio::bind_executor(
          io.strand, [self = shared_from_this(), stream](boost::system::error_code ec, size_t n) {
            Io& own = *self->io_;
            ++own.activity;
            if (ec || n == 0) {
              self->readDone(stream);
              return;
            }
            own.readers[stream] = Io::Reader::Busy;
            // The callbacks get a copy; the next read waits until they returned.
            std::string chunk(own.buffers[stream].data(), n);
            Callbacks* cb = self->callbacks_.get();
            cb->queue->post([self, cb, stream, chunk = std::move(chunk)]() mutable {
              if (stream == Io::kOut) {
                cb->lines(chunk);
              } else if (cb->onStderr) {
                cb->onStderr(std::move(chunk));
              }
              asio::post(self->io_->strand, [self, stream] { self->read(stream); });
            });
          }));
}

void LineProcess::readDone(int stream) {
  Io& io = *io_;
  io.readers[stream] = Io::Reader::Done;
  boost::system::error_code ignored;
  io.streams[stream].close(ignored);
  if (stream == Io::kOut) {
    callbacks_->queue->post([cb = callbacks_.get()] { cb->lastLine(); });
  }
  maybeFinish();
}

void LineProcess::childExited() {
  Io& io = *io_;
  if (io.exited) return;
  ExitStatus status = proc_->wait();
  {
    std::lock_guard lk(endMu_);
    reaped_ = true;
  }
  io.exited = true;
  io.status = status;
  boost::system::error_code ignored;
  io.exitWatch.close(ignored);
  io.deadline.cancel();
  // A write blocked on a pipe that only a grandchild still holds would never end; the
  // writer ends once the input is closed.
  {
    std::lock_guard lk(queueMu_);
    inputOK_ = false;
  }
  closeInputNow();
  drainAfter(io.activity);
  maybeFinish();
}

// Output that something else (a grandchild, perhaps one that left the process group) keeps
// open after the exit is still read, but not without end. After a kill the readers are
// stopped once the wait delay has passed since the exit; otherwise once both have waited in
// one read for all of it, so a reader whose callbacks are slow loses nothing the child
// printed.
void LineProcess::drainAfter(uint64_t activity) {
  Io& io = *io_;
  if (io.readers[Io::kOut] == Io::Reader::Done && io.readers[Io::kErr] == Io::Reader::Done) return;
  io.drain.expires_after(waitDelay_);
  io.drain.async_wait(asio::bind_executor(io.strand, [self = shared_from_this(),
                                                      activity](boost::system::error_code) {
    Io& own = *self->io_;
    if (own.readers[Io::kOut] == Io::Reader::Done && own.readers[Io::kErr] == Io::Reader::Done) {
      return;
    }
    bool quiet = own.activity == activity;
    for (Io::Reader r : own.readers) {
      if (r == Io::Reader::Busy) quiet = false;
    }
    if (self->proc_->killed() || quiet) {
      self->stopReading();
    } else {
      self->drainAfter(own.activity);
    }
  }));
}

void LineProcess::stopReading() {
  Io& io = *io_;
  io.readsStopped = true;
  // A read in flight ends now; a busy reader stops once its callbacks returned.
  for (int s : {Io::kOut, Io::kErr}) {
    boost::system::error_code ignored;
    if (io.readers[s] == Io::Reader::Reading) io.streams[s].cancel(ignored);
  }
}

void LineProcess::maybeFinish() {
  Io& io = *io_;
  if (io.ended || !io.exited || io.writing) return;
  if (io.readers[Io::kOut] != Io::Reader::Done || io.readers[Io::kErr] != Io::Reader::Done) return;
  io.ended = true;
  io.drain.cancel();
  int code;
  if (io.status.signal != 0) {
    code = proc_->killed() ? 1 : -1;
  } else {
    code = io.status.code >= 0 ? io.status.code : -1;
  }
  // After the last line, error chunk and write failure in the queue, so after their calls.
  callbacks_->queue->post([self = shared_from_this(), code] {
    self->done_.fire();
    Callbacks& cb = *self->callbacks_;
    if (cb.onExit) cb.onExit(code);
    // Nothing is called any more: what the callbacks hold goes now, so that a callback that
    // holds the owner of this process leaves no cycle behind.
    cb.onLine = nullptr;
    cb.onLines = nullptr;
    cb.onStderr = nullptr;
    cb.onExit = nullptr;
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    if (--r.live == 0) r.cv.notify_all();
  });
}

Result<std::shared_ptr<LineProcess>> LineProcess::begin(Command cmd, Callbacks callbacks) {
  Registry& r = registry();
  {
    std::lock_guard lk(r.mu);
    if (r.closed) return fail(std::string(kNoLineTasks));
  }
  auto started = Process::start(cmd.process);
  if (!started) return std::unexpected(std::move(started.error()));
  {
    std::lock_guard lk(r.mu);
    if (r.closed) return fail(std::string(kNoLineTasks));  // the child is killed as it goes
    ++r.live;
  }
  std::shared_ptr<LineProcess> lp(new LineProcess(std::move(*started), cmd, std::move(callbacks)));
  if (!lp->start()) {
    std::lock_guard lk(r.mu);
    if (--r.live == 0) r.cv.notify_all();
    return fail(std::string(kNoLineTasks));
  }
  if (cmd.ctx.stop.stop_possible()) {
    // Runs at once when the stop was requested already.
    lp->onStop_.emplace(cmd.ctx.stop,
                        std::function<void()>([raw = lp.get()] { raw->killFor(true); }));
  }
  return lp;
}

Result<std::shared_ptr<LineProcess>> startLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                      OnExit onExit) {
  return LineProcess::begin(
      std::move(cmd), {std::move(onLine), nullptr, std::move(onStderr), std::move(onExit), {}, {}});
}

Result<std::shared_ptr<LineProcess>> startLineGroupProcess(Command cmd, OnLines onLines,
                                                           OnStderr onStderr, OnExit onExit) {
  return LineProcess::begin(
      std::move(cmd),
      {nullptr, std::move(onLines), std::move(onStderr), std::move(onExit), {}, {}});
}

Result<std::shared_ptr<LineChannel>> openLineProcess(Command cmd, OnLine onLine, OnStderr onStderr,
                                                     OnExit onExit) {
  auto started =
      startLineProcess(std::move(cmd), std::move(onLine), std::move(onStderr), std::move(onExit));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<LineChannel>(std::move(*started));
}

}  // namespace brevant
