#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

RunOptions sh(std::string script) {
  RunOptions o;
  o.cmd.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

ProcessSpec cmd(std::vector<std::string> argv) {
  ProcessSpec s;
  s.argv = std::move(argv);
  return s;
}

RunResult mustRun(const RunOptions& o) {
  auto r = run(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message);
  return r ? *r : RunResult{};
}

// Reads one line (without its line feed) of a started child's standard output.
std::string readLine(Process& p) {
  std::string line;
  char c;
  while (p.read(Process::Stream::Out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The exit of a process this test became the parent of (see becomeSubreaper). Bounded by
// the sleeps of the test children, which are a few seconds at most.
int waitOrphan(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

// Orphaned grandchildren are handed to this process, so their end can be waited for.
void becomeSubreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

using testing::TempDir;

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -9 $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const Case& c : cases) {
    RunResult r = mustRun(sh(c.script));
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_FALSE(r.timedOut || r.stopped) << c.script;
  }
}

TEST(Process, CapturesBothStreams) {
  RunResult r = mustRun(sh("printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2'"));
  EXPECT_EQ(r.out, "out 1\nout 2");
  EXPECT_EQ(r.err, "err 1\n");
  EXPECT_FALSE(r.outTruncated || r.errTruncated);
}

TEST(Process, InputOnTheNullDevice) {
  // A character device, not a pipe, on the child's standard input.
  RunOptions o = sh("test -c /dev/stdin && echo device; cat");
  o.cmd.inputNull = true;
  RunResult r = mustRun(o);
  EXPECT_EQ(r.out, "device\n");
  EXPECT_EQ(r.status.code, 0);
}

TEST(Process, ANulByteFailsTheStart) {
  for (ProcessSpec child :
       {cmd({"/bin/echo", std::string("a\0b", 3)}), cmd({std::string("/bin/echo\0x", 11)})}) {
    auto started = Process::start(child);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Message.find("NUL"), std::string::npos) << started.error().Message;
  }
  ProcessSpec withEnv = cmd({"/bin/true"});
  withEnv.env = {std::string("A=1\0B=2", 7)};
  EXPECT_FALSE(Process::start(withEnv));
}

TEST(Process, DeliversInputWhileOutputFlows) {
  // More than both pipe buffers together: input and output must flow at the same time.
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions o;
  o.cmd.argv = {"cat"};
  o.input = input;
  RunResult r = mustRun(o);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, WorkingFolder) {
  TempDir d;
  RunOptions o;
  o.cmd.argv = {"pwd", "-P"};
  o.cmd.dir = d.path();
  RunResult r = mustRun(o);
  EXPECT_EQ(r.out, std::filesystem::canonical(d.path()).string() + "\n");

  // A relative program path is resolved in the working folder.
  ASSERT_EQ(::symlink("/bin/echo", (d.path() + "/say").c_str()), 0);
  o.cmd.argv = {"./say", "hi"};
  r = mustRun(o);
  EXPECT_EQ(r.out, "hi\n");

  o.cmd.argv = {"pwd"};
  o.cmd.dir = d.path() + "/missing";
  auto failed = run(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Code, kProgramMissing);
  EXPECT_NE(failed.error().Message.find("No such file or directory"), std::string::npos)
      << failed.error().Message;
  EXPECT_NE(failed.error().Message.find(o.cmd.dir), std::string::npos);
}

TEST(Process, Environment) {
  ASSERT_EQ(::setenv("BREVANT_T_OVER", "server", 1), 0);
  ASSERT_EQ(::setenv("BREVANT_T_GONE", "server", 1), 0);
  RunOptions o =
      sh("echo \"${BREVANT_T_OVER-unset}|${BREVANT_T_GONE-unset}|${BREVANT_T_NEW-unset}\"");
  o.cmd.env = {"BREVANT_T_OVER=first", "BREVANT_T_GONE", "BREVANT_T_NEW=x=y",
               "BREVANT_T_OVER=last"};
  EXPECT_EQ(mustRun(o).out, "last|unset|x=y\n");

  // Without the server's environment only the given entries reach the child.
  RunOptions bare;
  bare.cmd.argv = {"/usr/bin/env"};
  bare.cmd.inheritEnv = false;
  bare.cmd.env = {"A=1", "B=2", "A=3"};
  EXPECT_EQ(mustRun(bare).out, "A=3\nB=2\n");
  ::unsetenv("BREVANT_T_OVER");
  ::unsetenv("BREVANT_T_GONE");
}

TEST(Process, ChildEnvironmentKeepsFirstPlaceAndLastValue) {
  ProcessSpec s;
  s.inheritEnv = false;
  s.env = {"A=1", "B=2", "C=3", "A=4", "B", "D=5", "C=", "B=6", "", "NOEQ"};
  EXPECT_EQ(childEnvironment(s), (std::vector<std::string>{"A=4", "B=6", "C=", "D=5"}));

  ASSERT_EQ(::setenv("BREVANT_T_INHERIT", "1", 1), 0);
  s.env = {"BREVANT_T_INHERIT=2"};
  s.inheritEnv = true;
  auto env = childEnvironment(s);
  EXPECT_EQ(std::count(env.begin(), env.end(), "BREVANT_T_INHERIT=2"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "BREVANT_T_INHERIT=1"), 0);
  ::unsetenv("BREVANT_T_INHERIT");
}

TEST(Process, LookPath) {
  TempDir d;
  std::string exe = d.path() + "/tool", plain = d.path() + "/plain", sub = d.path() + "/sub";
  ASSERT_EQ(::close(::open(exe.c_str(), O_CREAT | O_WRONLY, 0755)), 0);
  ASSERT_EQ(::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d.path() + "/bin2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(exe.c_str(), (d.path() + "/bin2/tool").c_str()), 0);
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"tool", "/nonexistent:" + d.path(), exe},
      {"tool", d.path() + "/bin2:" + d.path(), d.path() + "/bin2/tool"},
      {"plain", d.path(), ""},  // not executable
      {"sub", d.path(), ""},  // a folder
      {"tool", "", ""},  // empty PATH
      {"tool", "relative:.", ""},  // relative entries are never searched
      {exe, "", exe},  // a path is taken as it is
      {plain, "", ""},
      {d.path() + "/none", d.path(), ""},
      {"", d.path(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookPath(c.name, c.path), c.want) << c.name << " on " << c.path;
  }
}

TEST(Process, MissingProgram) {
  for (std::string name : {"brevant-no-such-program", "/nonexistent/brevant-tool"}) {
    RunOptions o;
    o.cmd.argv = {name};
    auto r = run(o);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Code, kProgramMissing);
    EXPECT_EQ(r.error().Message, "program not found: " + name);
  }
  // The child's PATH decides, not the server's.
  RunOptions o;
  o.cmd.argv = {"sh", "-c", "exit 0"};
  o.cmd.env = {"PATH=/nonexistent"};
  auto r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, kProgramMissing);
}

TEST(Process, OutputCapDrainsTheRest) {
  RunOptions o = sh("head -c 300000 /dev/zero; echo done >&2; exit 7");
  o.outputCap = 1000;
  RunResult r = mustRun(o);
  EXPECT_EQ(r.status.code, 7);  // the child was not stalled by a full pipe
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.errTruncated);
}

// How long a call of these cases may take before it counts as hanging. Their children sleep
// far longer (kLongSleep), so a call that waits for them shows as a failure, not as a
// slower pass.
constexpr auto kReturnDeadline = 30s;
constexpr const char* kLongSleep = "60";

// Runs the work on another thread and expects it to return within kReturnDeadline.
template <typename Fn>
auto returns(Fn work) {
  auto call = std::async(std::launch::async, std::move(work));
  EXPECT_EQ(call.wait_for(kReturnDeadline), std::future_status::ready) << "the call hangs";
  return call.get();
}

RunResult mustReturn(const RunOptions& o) {
  return returns([&o] { return mustRun(o); });
}

// Runs a child that prints a pid and is then ended by the timeout. On a loaded machine the
// timeout may come before the child got as far as printing; the run is then repeated with a
// longer timeout.
RunResult runPastTimeout(RunOptions o) {
  RunResult r;
  for (int attempt = 0; attempt < 4; ++attempt, o.timeout *= 2) {
    r = mustReturn(o);
    if (!r.out.empty()) break;
  }
  return r;
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  becomeSubreaper();
  RunOptions o = sh(std::string("sleep ") + kLongSleep + " & echo $!; wait");
  o.timeout = 200ms;
  RunResult r = runPastTimeout(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.status.code, -1);
  EXPECT_EQ(r.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_EQ(waitOrphan(grandchild), SIGKILL);
}

TEST(Process, GrandchildHoldingOutputDoesNotHangRun) {
  RunOptions o = sh(std::string("sleep ") + kLongSleep + " & echo $!");
  o.waitDelay = 100ms;
  RunResult r = mustReturn(o);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_FALSE(r.timedOut);
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  ::kill(grandchild, SIGKILL);
}

// A grandchild in the child's group keeps the output pipe open and keeps printing after the
// child has exited: run() stops reading once waitDelay has passed since the exit, so the
// pipe never goes quiet and yet the call returns.
TEST(Process, AGrandchildThatKeepsPrintingDoesNotHoldRunOpen) {
  TempDir d;
  std::string pidFile = d.path() + "/printer";
  RunOptions o = sh("(while :; do echo x; sleep 0.01; done) & echo $! > \"$1\"; exit 0");
  o.cmd.argv.insert(o.cmd.argv.end(), {"sh", pidFile});
  o.waitDelay = 200ms;
  auto returned = std::async(std::launch::async, [&o] { return run(o); });
  bool ended = returned.wait_for(30s) == std::future_status::ready;
  pid_t printer = 0;
  std::ifstream(pidFile) >> printer;
  // Also lets a run that did not return end, so the test fails instead of hanging.
  if (printer > 0) ::kill(printer, SIGKILL);
  ASSERT_TRUE(ended) << "run() went on reading the grandchild's output";
  auto r = returned.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_EQ(r->status.code, 0);
  EXPECT_FALSE(r->timedOut);
  EXPECT_GT(printer, 0);
}

TEST(Process, EscapedGrandchildDoesNotHangATimedOutRun) {
  // The inner shell leads a session of its own; its sleep escapes the group kill and holds
  // standard output. It has started when its pid is printed, before the timeout.
  RunOptions o = sh(std::string("setsid sh -c 'sleep ") + kLongSleep + " & echo $!'; exec sleep " +
                    kLongSleep);
  o.timeout = 300ms;
  o.waitDelay = 100ms;
  RunResult r = runPastTimeout(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status.signal, SIGKILL);
  pid_t escaped = std::atoi(r.out.c_str());
  ASSERT_GT(escaped, 0) << r.out;
  EXPECT_EQ(::kill(escaped, 0), 0);  // it really escaped
  ::kill(escaped, SIGKILL);
}

TEST(Process, StopTokenKillsTheChild) {
  TempDir d;
  std::string fifo = d.path() + "/ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source src;
  std::jthread stopper([&] {
    // Blocks until the child opens the FIFO, so the stop comes while it runs.
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[16];
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
    }
    src.request_stop();
  });
  RunOptions o = sh(std::string("echo ready > \"$1\"; exec sleep ") + kLongSleep);
  o.cmd.argv.insert(o.cmd.argv.end(), {"sh", fifo});
  o.stop = src.get_token();
  auto r = returns([&o] { return run(o); });
  if (!r) ::close(::open(fifo.c_str(), O_RDWR));  // release the stopper
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->status.signal, SIGKILL);

  // A stop requested before the run starts nothing.
  TempDir d2;
  RunOptions late = sh("touch started");
  late.cmd.dir = d2.path();
  late.stop = src.get_token();
  auto r2 = run(late);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->stopped);
  EXPECT_FALSE(std::filesystem::exists(d2.path() + "/started"));
}

TEST(Process, StopReadingEndsABlockedRead) {
  auto started =
      Process::start(cmd({"/bin/sh", "-c", std::string("echo ready; exec sleep ") + kLongSleep}));
  ASSERT_TRUE(started.has_value()) << started.error().Message;
  Process& p = **started;
  ASSERT_EQ(readLine(p), "ready");
  size_t got = 1;
  std::jthread reader([&] {
    char buf[64];
    got = p.read(Process::Stream::Out, buf, sizeof buf);  // the child prints nothing more
  });
  p.stopReading();
  reader.join();
  EXPECT_EQ(got, 0u);
  char c;
  EXPECT_EQ(p.read(Process::Stream::Err, &c, 1), 0u);  // later reads end as well
  returns([&started] { started->reset(); });  // kills and reaps the sleeping child
}

TEST(Process, KillEndsAWriteBlockedOnAFullPipe) {
  // An escaped grandchild holds the input pipe open without reading, so the blocked write
  // can only end through kill(), never through a broken pipe.
  auto started = Process::start(cmd({"/bin/sh", "-c",
                                     std::string("setsid sh -c 'sleep ") + kLongSleep +
                                         " <&3 & echo $!' 3<&0; exec sleep " + kLongSleep}));
  ASSERT_TRUE(started.has_value()) << started.error().Message;
  Process& p = **started;
  pid_t escaped = std::atoi(readLine(p).c_str());
  ASSERT_GT(escaped, 0);
  ASSERT_TRUE(p.write(std::string(65536, 'x')).has_value());  // fills the pipe
  auto writer = std::async(std::launch::async, [&p] { return p.write(std::string(1 << 20, 'y')); });
  returns([&p] { p.kill(); });  // kill never waits behind the write
  Result<> written = returns([&writer] { return writer.get(); });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message, "process killed");
  EXPECT_TRUE(p.killed());
  ExitStatus st = p.wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(p.wait().signal, SIGKILL);  // the same status again
  p.kill();  // after the reap: nothing
  ::kill(escaped, SIGKILL);
}

TEST(Process, CloseStdinEndsABlockedWrite) {
  auto started = Process::start(cmd({"/bin/sh", "-c", "exec sleep 5"}));
  ASSERT_TRUE(started.has_value());
  Process& p = **started;
  ASSERT_TRUE(p.write(std::string(65536, 'x')).has_value());
  Result<> written;
  std::jthread writer([&] { written = p.write(std::string(1 << 20, 'y')); });
  p.closeStdin();
  writer.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message, "input closed");
  EXPECT_EQ(p.write("more").error().Message, "input closed");
  p.closeStdin();  // again: nothing
}

TEST(Process, DestructorKillsTheGroup) {
  becomeSubreaper();
  auto started = Process::start(cmd({"/bin/sh", "-c", "sleep 5 & echo $!; exec sleep 5"}));
  ASSERT_TRUE(started.has_value());
  pid_t grandchild = std::atoi(readLine(**started).c_str());
  ASSERT_GT(grandchild, 0);
  started->reset();
  EXPECT_EQ(waitOrphan(grandchild), SIGKILL);
}

TEST(Process, OutputAppendedToFilesNeverTruncatesAndRefusesALink) {
  testing::TempDir dir;
  const std::string out = dir.file("out.log"), err = dir.file("err.log");
  { std::ofstream(out) << "before\n"; }
  ProcessSpec writer = cmd({"/bin/sh", "-c", "echo to-out; echo to-err >&2"});
  writer.appendOut = out;
  writer.appendErr = err;
  for (int round = 0; round < 2; ++round) {
    auto started = Process::start(writer);
    ASSERT_TRUE(started.has_value()) << started.error().Message;
    char buf[8];
    EXPECT_EQ((*started)->read(Process::Stream::Out, buf, sizeof buf), 0u) << "no pipe to read";
    EXPECT_EQ((*started)->wait().code, 0);
  }
  EXPECT_EQ(readFile(out).value_or(""), "before\nto-out\nto-out\n");
  EXPECT_EQ(readFile(err).value_or(""), "to-err\nto-err\n");
  struct stat st;
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0);
  writer.appendOut = link;
  EXPECT_FALSE(Process::start(writer).has_value());
  EXPECT_EQ(readFile(out).value_or(""), "before\nto-out\nto-out\n");
}

TEST(Process, EndedAsksWithoutWaitingOrReaping) {
  auto started = Process::start(cmd({"/bin/sh", "-c", "read line; exit 3"}));
  ASSERT_TRUE(started.has_value());
  Process& p = **started;
  EXPECT_FALSE(p.ended());
  p.closeStdin();
  while (!p.ended()) std::this_thread::yield();
  EXPECT_EQ(::kill(p.pid(), 0), 0) << "not reaped yet";
  EXPECT_EQ(p.wait().code, 3);
  EXPECT_TRUE(p.ended());
}

// A grandchild left behind in the group by a child that has ended is killed by a wait that
// ends the group; a plain wait leaves it running.
TEST(Process, AWaitThatEndsTheGroupKillsWhatTheChildLeftBehind) {
  becomeSubreaper();
  for (bool endGroup : {true, false}) {
    SCOPED_TRACE(endGroup);
    auto started = Process::start(
        cmd({"/bin/sh", "-c", std::string("sleep ") + kLongSleep + " & echo $!; exit 3"}));
    ASSERT_TRUE(started.has_value());
    pid_t grandchild = std::atoi(readLine(**started).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ((*started)->wait(endGroup).code, 3);
    if (!endGroup) {
      EXPECT_EQ(::kill(grandchild, 0), 0) << "a plain wait leaves the group alone";
      ::kill(grandchild, SIGKILL);
    }
    EXPECT_EQ(waitOrphan(grandchild), SIGKILL);
  }
}

// A child started in a session of its own leads it, outside this process's session and
// group; released, it runs on once its handle is dropped: the drop neither kills it nor
// waits for it, and it is left to its parent (here the test) to reap.
TEST(Process, ANewSessionChildLeadsItAndRunsOnOnceReleased) {
  TempDir d;
  const std::string gate = d.file("gate"), out = d.file("out");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open for writing, so the child's open of the gate never blocks and what is
  // written reaches it whenever it reads.
  int gateFd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gateFd, 0);
  ProcessSpec leader =
      cmd({"/bin/sh", "-c", "read line < \"$1\"; echo \"ran on: $line\"; exit 7", "sh", gate});
  leader.newSession = true;
  leader.appendOut = out;
  auto started = Process::start(leader);
  ASSERT_TRUE(started.has_value()) << started.error().Message;
  const pid_t pid = (*started)->pid();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(::getpgid(pid), pid);

  (*started)->release();
  auto drop = std::async(std::launch::async, [&started] { started->reset(); });
  const bool dropReturned = drop.wait_for(kReturnDeadline) == std::future_status::ready;
  // The child goes on only now, so a drop that waited for it could not have returned.
  ASSERT_EQ(::write(gateFd, "after the drop\n", 15), 15);
  drop.wait();
  EXPECT_TRUE(dropReturned) << "the drop waited for the child";

  int st = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &st, 0);
  } while (reaped < 0 && errno == EINTR);
  ::close(gateFd);
  ASSERT_EQ(reaped, pid) << "the child was reaped by someone else";
  ASSERT_TRUE(WIFEXITED(st)) << "the child was killed by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 7);
  EXPECT_EQ(readFile(out).value_or(""), "ran on: after the drop\n");
}

TEST(Process, ChildStartsClean) {
  // What the server has set for itself must not reach the child: ignored and blocked
  // signals, descriptors without close-on-exec, its process group.
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ign {
  }, oldUsr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &oldUsr1), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  RunOptions o;
  o.cmd.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  RunResult r = mustRun(o);
  ASSERT_EQ(r.out.size(), 50u) << r.out;
  EXPECT_EQ(r.out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // None of the 31 standard signals is ignored. (glibc's posix_spawn itself leaves its two
  // internal real-time signals, 32 and 33, ignored in every child it starts.)
  uint64_t ignored = std::stoull(r.out.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << r.out;

  // Only the three pipes reach the child. Once cat echoes a line it is past its start-up
  // (which opens and closes locale files) and holds nothing but what it inherited.
  auto cat = Process::start(cmd({"cat"}));
  ASSERT_TRUE(cat.has_value());
  ASSERT_TRUE((*cat)->write("x\n").has_value());
  ASSERT_EQ(readLine(**cat), "x");
  std::vector<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string((*cat)->pid()) + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  (*cat)->closeStdin();
  EXPECT_EQ((*cat)->wait().code, 0);

  auto started = Process::start(cmd({"cut", "-d", " ", "-f", "5", "/proc/self/stat"}));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(readLine(**started), std::to_string((*started)->pid()));  // its own group
  EXPECT_EQ((*started)->wait().code, 0);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::close(leaked);
}

}  // namespace
}  // namespace brevant
