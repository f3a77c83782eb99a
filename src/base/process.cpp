#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

extern char** environ;

namespace brevant {
namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the server. It is
// ignored once for the whole process (writes then fail with EPIPE); children get the
// default disposition back through POSIX_SPAWN_SETSIGDEF.
void ignoreSigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor to 3 or above, so that the dup2 actions onto 0, 1 and 2 in the child
// never overwrite one another (a server started with a closed standard stream could get
// a pipe end numbered 0, 1 or 2).
bool moveAbove2(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void signalEvent(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  // Non-blocking eventfd: it only fails when the counter is full, and then it is set.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string defaultPath() {
  char buf[256];
  size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
  if (n == 0 || n > sizeof buf) return "/usr/bin:/bin";
  return std::string(buf);
}

// Descriptors closed when the scope ends, for the child's pipe ends and failed starts.
struct FdGuard {
  int fds[3] = {-1, -1, -1};
  ~FdGuard() {
    for (int& fd : fds) closeFd(fd);
  }
};

std::unexpected<Problem> startFailure(std::string message, std::string code = {}) {
  return std::unexpected(Problem{ErrorKind::Invalid, std::move(message), std::move(code)});
}

}  // namespace

std::string lookPath(std::string_view name, std::string_view path) {
  if (name.empty()) return {};
  std::string n(name);
  if (n.find('/') != std::string::npos) return isExecutable(n) ? n : std::string();
  // Empty and relative entries would mean the server's own working folder; like Go's
  // exec.LookPath (ErrDot) they are never searched.
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += n;
    if (isExecutable(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> childEnvironment(const ProcessSpec& cmd) {
  // Each name keeps the place of its first appearance; the last entry decides its value
  // or its removal.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  std::unordered_map<std::string, size_t> index;
  auto apply = [&](std::string_view entry) {
    std::string_view name = envName(entry);
    if (name.empty()) return;
    std::optional<std::string> value;
    if (name.size() < entry.size()) value = std::string(entry);
    auto [it, fresh] = index.try_emplace(std::string(name), entries.size());
    if (fresh) {
      entries.emplace_back(std::string(name), std::move(value));
    } else {
      entries[it->second].second = std::move(value);
    }
  };
  if (cmd.inheritEnv && environ) {
    for (char** e = environ; *e; ++e) apply(*e);
  }
  for (const std::string& e : cmd.env) apply(e);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& [name, value] : entries) {
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& cmd) {
  ignoreSigpipe();
  if (cmd.argv.empty() || cmd.argv[0].empty()) return startFailure("no program to start");
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (std::ranges::any_of(cmd.argv, holdsNul) || std::ranges::any_of(cmd.env, holdsNul)) {
    return startFailure("an argument holds a NUL character");
  }
  const std::string& name = cmd.argv[0];
  std::vector<std::string> env = childEnvironment(cmd);

  std::string program;
  if (name.find('/') != std::string::npos) {
    // A path: relative ones are resolved by the child after it changed into dir.
    std::string at = name;
    if (name.front() != '/' && !cmd.dir.empty()) at = cmd.dir + "/" + name;
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return startFailure("program not found: " + name, std::string(kProgramMissing));
    }
    program = name;  // exists; a file that cannot run fails below with its errno
  } else {
    std::string path;
    bool found = false;
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) {
        path = e.substr(5);
        found = true;
        break;
      }
    }
    if (!found) path = defaultPath();
    program = lookPath(name, path);
    if (program.empty()) {
      return startFailure("program not found: " + name, std::string(kProgramMissing));
    }
  }

  std::unique_ptr<Process> p(new Process());
  FdGuard child;  // the child's ends: stdin read, stdout write, stderr write
  auto sysFailure = [&](const char* what) {
    return startFailure("start " + name + ": " + what + ": " + errnoText(errno));
  };
  int inP[2], outP[2], errP[2];
  if (cmd.inputNull) {
    child.fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child.fds[0] < 0) return sysFailure("/dev/null");
  } else {
    if (::pipe2(inP, O_CLOEXEC) != 0) return sysFailure("pipe");
    child.fds[0] = inP[0];
    p->in_ = inP[1];
  }
  // One output stream: appended to its file, or a pipe we read.
  auto output = [&](const std::string& file, int pipeFds[2], int& ours, int& childs) -> bool {
    if (!file.empty()) {
      childs = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      return childs >= 0;
    }
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    ours = pipeFds[0];
    childs = pipeFds[1];
    return true;
  };
  if (!output(cmd.appendOut, outP, p->out_, child.fds[1])) {
    return cmd.appendOut.empty() ? sysFailure("pipe") : sysFailure(cmd.appendOut.c_str());
  }
  if (!output(cmd.appendErr, errP, p->err_, child.fds[2])) {
    return cmd.appendErr.empty() ? sysFailure("pipe") : sysFailure(cmd.appendErr.c_str());
  }
  for (int* fd : {&child.fds[0], &child.fds[1], &child.fds[2]}) {
    if (!moveAbove2(*fd)) return sysFailure("fcntl");
  }
  for (int fd : {p->in_, p->out_, p->err_}) {
    if (fd >= 0 && !setNonBlocking(fd)) return sysFailure("fcntl");
  }
  p->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_ < 0) return sysFailure("eventfd");
  p->wakeWrite_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wakeWrite_ < 0) return sysFailure("eventfd");

  posix_spawn_file_actions_t fa;
  if (int rc = ::posix_spawn_file_actions_init(&fa); rc != 0) {
    errno = rc;
    return sysFailure("posix_spawn_file_actions_init");
  }
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { ::posix_spawn_file_actions_destroy(fa); }
  } faGuard{&fa};
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    errno = rc;
    return sysFailure("posix_spawnattr_init");
  }
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { ::posix_spawnattr_destroy(a); }
  } attrGuard{&attr};

  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  int rc = 0;
  if (!cmd.dir.empty() && rc == 0) {
    rc = ::posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, child.fds[0], 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, child.fds[1], 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, child.fds[2], 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0) {
    short group = cmd.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    rc = ::posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0 && !cmd.newSession) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &allSignals);
  if (rc != 0) {
    errno = rc;
    return sysFailure("posix_spawn setup");
  }

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    std::string message = "start " + name + ": ";
    if (!cmd.dir.empty()) {
      // The chdir action failed when the folder itself is not usable.
      struct stat st;
      if (::stat(cmd.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        message += "working folder " + cmd.dir + ": ";
      }
    }
    return startFailure(message + errnoText(rc));
  }
  p->pid_ = pid;
  return p;  // the child's ends close with the guard
}

Process::~Process() {
  if (pid_ > 0) {
    bool reaped;
    {
      std::lock_guard lk(waitMu_);
      reaped = reaped_;
    }
    if (!reaped) {
      kill();
      wait();
    }
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(wake_);
  closeFd(wakeWrite_);
}

void Process::release() {
  std::lock_guard lk(waitMu_);
  reaped_ = true;
}

Result<> Process::write(std::string_view bytes) {
  std::lock_guard lk(inMu_);
  if (in_ < 0) return fail(std::string(kInputClosed));
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd fds[2] = {{wakeWrite_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("write to child: " + errnoText(errno));
    }
    if (fds[0].revents != 0) {
      return fail(killed_.load() ? std::string("process killed") : std::string(kInputClosed));
    }
    if (fds[1].revents == 0) continue;
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("write to child: " + errnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void Process::closeStdin() {
  // Wake a write blocked on a full pipe first: it holds inMu_ until it gives up.
  signalEvent(wakeWrite_);
  std::lock_guard lk(inMu_);
  closeFd(in_);
}

int Process::takeInput() {
  std::lock_guard lk(inMu_);
  return std::exchange(in_, -1);
}

int Process::takeOutput(Stream s) { return std::exchange(s == Stream::Out ? out_ : err_, -1); }

size_t Process::read(Stream s, char* buf, size_t n) {
  int fd = s == Stream::Out ? out_ : err_;
  if (fd < 0 || n == 0) return 0;
  for (;;) {
    if (stopped_.load()) return 0;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents != 0) return 0;
    if (fds[1].revents == 0) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return 0;
    if (errno == EAGAIN || errno == EINTR) continue;
    return 0;
  }
}

void Process::stopReading() {
  stopped_.store(true);
  signalEvent(wake_);
}

void Process::kill() {
  killed_.store(true);
  signalEvent(wakeWrite_);
  // waitMu_ is never held across a blocking call, and reaped_ is set under it in the same
  // step as the reap, so the pid (and the group named by it) is still ours here.
  std::lock_guard lk(waitMu_);
  if (pid_ > 0 && !reaped_) {
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child moved itself to another group
  }
}

ExitStatus Process::wait(bool endGroup) {
  std::lock_guard serial(waiterMu_);
  {
    std::lock_guard lk(waitMu_);
    if (reaped_ || pid_ <= 0) return status_;
  }
  // Wait without reaping, so that kill() can still signal the (zombie) child's group
  // until the reap below, which then takes no time.
  siginfo_t info;
  bool zombie = false;  // ended and not reaped: its id still names its group
  for (;;) {
    memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      zombie = true;
      break;
    }
    if (errno != EINTR) break;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
  }
  std::lock_guard lk(waitMu_);
  if (endGroup && zombie) ::killpg(pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ && WIFEXITED(st)) {
    status_ = ExitStatus{WEXITSTATUS(st), 0};
  } else if (r == pid_ && WIFSIGNALED(st)) {
    status_ = ExitStatus{-1, WTERMSIG(st)};
  } else {
    status_ = ExitStatus{-1, 0};
  }
  reaped_ = true;
  return status_;
}

bool Process::ended() {
  std::lock_guard lk(waitMu_);
  if (reaped_ || pid_ <= 0) return true;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

ChildRun::~ChildRun() {
  // A stop callback that runs right now finishes before the engine goes.
  onStop_.reset();
}

bool ChildRun::start(const Spawn& spawn, Reader out, Reader err, OnEnd onEnd) {
  // The readers go first and the waiter last: a start that fails on the way leaves no
  // waiter behind, so onEnd is never called for it.
  auto tryStart = [&](std::function<void()> task) {
    bool ok = false;
    try {
      ok = spawn(std::move(task));
    } catch (...) {
      abandon();
      throw;
    }
    if (!ok) abandon();
    return ok;
  };
  bool started = tryStart([this, err = std::move(err)] {
                   read(Process::Stream::Err, err);
                   finished(Process::Stream::Err);
                 }) &&
                 tryStart([this, out = std::move(out)] {
                   read(Process::Stream::Out, out);
                   finished(Process::Stream::Out);
                 }) &&
                 (opts_.deadline == Deadline::max() || tryStart([this] {
                    if (!exited_.waitUntil(opts_.deadline)) killFor(&ChildEnd::timedOut);
                  })) &&
                 tryStart([this, onEnd = std::move(onEnd)] { waitForEnd(onEnd); });
  if (!started) return false;
  if (opts_.stop.stop_possible()) {
    // Runs at once when the stop was requested already.
    onStop_.emplace(opts_.stop, std::function<void()>([this] { killFor(&ChildEnd::stopped); }));
  }
  return true;
}

void ChildRun::abandon() {
  abandoned_.store(true);
  proc_.kill();
  proc_.stopReading();
  exited_.fire();
}

void ChildRun::killFor(bool ChildEnd::*cause) {
  std::lock_guard lk(endMu_);
  if (reaped_ || end_.timedOut || end_.stopped) return;
  end_.*cause = true;
  proc_.kill();
}

void ChildRun::waitForEnd(const OnEnd& onEnd) {
  ExitStatus status = proc_.wait(opts_.endGroupAtExit);
  ChildEnd end;
  {
    std::lock_guard lk(endMu_);
    reaped_ = true;
    end_.status = status;
    end = end_;
  }
  exited_.fire();
  drain();
  if (onEnd && !abandoned_.load()) onEnd(end);
}

void ChildRun::read(Process::Stream s, const Reader& reader) {
  std::unique_ptr<char[]> buf(new char[reader.bufferSize]);
  int i = static_cast<int>(s);
  for (;;) {
    inRead_[i].store(true);
    activity_.fetch_add(1);
    size_t n = proc_.read(s, buf.get(), reader.bufferSize);
    activity_.fetch_add(1);
    inRead_[i].store(false);
    if (n == 0) break;
    if (reader.onChunk && !abandoned_.load()) reader.onChunk(std::string_view(buf.get(), n));
  }
  if (reader.onClose && !abandoned_.load()) reader.onClose();
}

void ChildRun::finished(Process::Stream s) {
  {
    std::lock_guard lk(mu_);
    finished_[static_cast<int>(s)] = true;
    --readers_;
  }
  cv_.notify_all();
}

bool ChildRun::quietSince(uint64_t activity) {
  if (activity_.load() != activity) return false;
  for (int i = 0; i < 2; ++i) {
    // A reader busy in its callback may still have output to fetch from the pipe.
    if (!finished_[i] && !inRead_[i].load()) return false;
  }
  return true;
}

void ChildRun::drain() {
  std::unique_lock lk(mu_);
  for (;;) {
    uint64_t before = activity_.load();
    if (cv_.wait_for(lk, opts_.waitDelay, [&] { return readers_ == 0; })) return;
    if (opts_.boundedDrain || proc_.killed() || quietSince(before)) {
      proc_.stopReading();
      cv_.wait(lk, [&] { return readers_ == 0; });
      return;
    }
  }
}

Result<RunResult> run(const RunOptions& opts) {
  RunResult res;
  if (opts.stop.stop_requested()) {
    res.stopped = true;
    return res;
  }
  auto started = Process::start(opts.cmd);
  if (!started) return std::unexpected(std::move(started.error()));
  Process& p = **started;
  ChildRun::Options watch;
  if (opts.timeout.count() > 0) watch.deadline = std::chrono::steady_clock::now() + opts.timeout;
  watch.stop = opts.stop;
  watch.waitDelay = opts.waitDelay;
  // A grandchild that keeps the pipes open and keeps printing must not hold the call open.
  watch.boundedDrain = true;
  ChildRun child(p, std::move(watch));
  ChildEnd end;
  Signal ended;
  // Declared after the engine, so that the threads are joined before it goes.
  std::vector<std::jthread> threads;
  threads.reserve(5);

  // Keeps up to outputCap bytes of a stream; the rest is drained and dropped, or with
  // endAtCap ends the child once standard output has more.
  auto keep = [&opts, &p](std::string& into, bool& truncated, bool endsChild) {
    ChildRun::Reader reader;
    reader.onChunk = [&opts, &p, &into, &truncated, endsChild](std::string_view chunk) {
      size_t room = opts.outputCap > into.size() ? opts.outputCap - into.size() : 0;
      if (chunk.size() > room) {
        truncated = true;
        if (endsChild) p.kill();
      }
      into.append(chunk.substr(0, room));
    };
    return reader;
  };
  auto spawn = [&](std::function<void()> task) {
    threads.emplace_back(std::move(task));
    return true;
  };
  child.start(spawn, keep(res.out, res.outTruncated, opts.endAtCap),
              keep(res.err, res.errTruncated, false), [&](const ChildEnd& e) {
                end = e;
                ended.fire();
              });
  if (opts.input.empty()) {
    p.closeStdin();
  } else {
    try {
      threads.emplace_back([&] {
        (void)p.write(opts.input);  // a child that stops reading ends the write early
        p.closeStdin();
      });
    } catch (...) {
      child.abandon();
      p.closeStdin();
      throw;
    }
  }
  ended.wait();
  // A writer blocked on a pipe that only a grandchild holds ends here.
  p.closeStdin();
  threads.clear();  // joins

  res.status = end.status;
  res.timedOut = end.timedOut;
  res.stopped = end.stopped;
  return res;
}

Context Context::withTimeout(Duration limit, std::stop_token stop) {
  return Context{std::move(stop), std::chrono::steady_clock::now() + limit};
}

Command command(Context ctx, std::string program, std::vector<std::string> args, std::string dir,
                std::optional<std::vector<std::string>> env) {
  Command cmd;
  cmd.process.argv.reserve(args.size() + 1);
  cmd.process.argv.push_back(std::move(program));
  for (std::string& a : args) cmd.process.argv.push_back(std::move(a));
  cmd.process.dir = std::move(dir);
  if (env) {
    cmd.process.inheritEnv = false;
    cmd.process.env = std::move(*env);
  }
  cmd.ctx = std::move(ctx);
  return cmd;
}

RunOptions runOptions(const Command& cmd) {
  RunOptions opts;
  opts.cmd = cmd.process;
  opts.stop = cmd.ctx.stop;
  opts.waitDelay = cmd.waitDelay;
  if (cmd.ctx.hasDeadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(cmd.ctx.deadline -
                                                             std::chrono::steady_clock::now());
    // A deadline that has passed already still kills the child at once (0 would mean none).
    opts.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  return opts;
}

}  // namespace brevant
