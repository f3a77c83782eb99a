#include "base/line_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/io_pool.h"
#include "support/eventually.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

// Generous: the tests never wait this long unless something is broken.
constexpr auto kPatience = 30s;

// Collects what a line process reports, in the order it arrives.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> chunks;
  std::vector<int> exits;
  std::vector<std::string> events;  // "line", "stderr" and "exit", in arrival order
  bool exitedInside = false;
  std::shared_ptr<LineProcess> proc;

  OnLine onLine() {
    return [this](std::string line) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
      events.push_back("line");
      cv.notify_all();
    };
  }
  OnStderr onStderr() {
    return [this](std::string chunk) {
      std::lock_guard lk(mu);
      chunks.push_back(std::move(chunk));
      events.push_back("stderr");
    };
  }
  OnExit onExit() {
    return [this](int code) {
      std::lock_guard lk(mu);
      exits.push_back(code);
      events.push_back("exit");
      exitedInside = proc && proc->exited();
      cv.notify_all();
    };
  }

  // Starts the command with all three callbacks. The collector's lock is held across the
  // start, so that no callback (onExit reads `proc`) runs before `proc` is set, however soon
  // the child ends.
  void start(Command cmd) {
    std::lock_guard lk(mu);
    auto lp = startLineProcess(std::move(cmd), onLine(), onStderr(), onExit());
    ASSERT_TRUE(lp.has_value()) << lp.error().Message;
    proc = *lp;
  }
  // Waits for onExit and gives its code (-100 when it never came).
  int waitExit() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kPatience, [&] { return !exits.empty(); })) return -100;
    return exits.front();
  }
  bool waitLines(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return lines.size() >= n; });
  }
};

Command python(std::string code) {
  return command({}, "/usr/bin/python3", {"-c", std::move(code)});
}
Command shell(std::string script) { return command({}, "/bin/sh", {"-c", std::move(script)}); }
// A child that reads one byte of its input, says so in a line, and reads no more.
Command readsOneByteThenStops() {
  return python(
      "import sys, time\n"
      "sys.stdin.buffer.read(1)\n"
      "print('reading stopped', flush=True)\n"
      "time.sleep(60)\n");
}

TEST(LineProcess, TenMegabyteLineArrivesWhole) {
  Collector c;
  c.start(
      python("import sys\n"
             "for _ in range(10):\n"
             "    sys.stdout.write('x' * 1000000); sys.stdout.flush()\n"
             "sys.stdout.write('\\nafter\\n')\n"));
  EXPECT_EQ(c.waitExit(), 0);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].size(), 10000000u);
  EXPECT_EQ(std::count(c.lines[0].begin(), c.lines[0].end(), 'x'), 10000000);
  EXPECT_EQ(c.lines[1], "after");
}

// In groups, the lines are the ones a line-by-line reader gets, line ends and the last
// line without a line feed included, in their order; a burst written at once comes in fewer
// calls than lines, and no call is empty.
TEST(LineProcess, GroupsHoldTheLinesInOrderAndABurstTogether) {
  std::mutex mu;
  std::vector<std::vector<std::string>> groups;
  Signal exited;
  auto lp = startLineGroupProcess(
      python("import sys\n"
             "sys.stdout.buffer.write(b''.join(b'line %d\\r\\n\\n' % i for i in range(200)))\n"
             "sys.stdout.flush()\n"
             "sys.stdout.buffer.write(b'split ')\n"
             "sys.stdout.flush()\n"
             "sys.stdout.buffer.write(b'across writes\\nlast')\n"),
      [&](std::vector<std::string> lines) {
        std::lock_guard lk(mu);
        groups.push_back(std::move(lines));
      },
      nullptr, [&](int) { exited.fire(); });
  ASSERT_TRUE(lp.has_value()) << lp.error().Message;
  ASSERT_TRUE(exited.waitFor(kPatience));
  std::lock_guard lk(mu);
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) want.push_back("line " + std::to_string(i));
  want.push_back("split across writes");
  want.push_back("last");
  std::vector<std::string> got;
  for (const auto& group : groups) {
    EXPECT_FALSE(group.empty());
    got.insert(got.end(), group.begin(), group.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_LT(groups.size(), 200u) << "the burst came a line a call";
}

TEST(LineProcess, LineEndsAndTheLastLineWithoutLineFeed) {
  Collector c;
  c.start(
      python("import sys\n"
             "sys.stdout.buffer.write(b'one\\r\\n\\n\\r\\n\\r\\r\\n two \\r\\r\\nin\\rside\\n')\n"
             "sys.stdout.flush()\n"
             "sys.stdout.buffer.write(b'last')\n"));
  EXPECT_EQ(c.waitExit(), 0);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", " two ", "in\rside", "last"}));
  // The last line is handed over before the end is reported.
  EXPECT_EQ(c.events.back(), "exit");
  EXPECT_TRUE(c.exitedInside);
}

TEST(LineProcess, StandardErrorInChunksOfAtMost32KiB) {
  Collector c;
  c.start(
      python("import sys\n"
             "sys.stderr.buffer.write(bytes(range(256)) * 1000)\n"));
  EXPECT_EQ(c.waitExit(), 0);
  std::string all;
  for (const std::string& chunk : c.chunks) {
    EXPECT_GE(chunk.size(), 1u);
    EXPECT_LE(chunk.size(), 32768u);
    all += chunk;
  }
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    for (int b = 0; b < 256; ++b) want += static_cast<char>(b);
  }
  EXPECT_EQ(all, want);
}

// An echoing child: every line written comes back whole, even with several writers.
TEST(LineProcess, WritesAreWholeLinesUntilInputCloses) {
  Collector c;
  c.start(
      python("import sys\n"
             "for line in sys.stdin:\n"
             "    sys.stdout.write(line); sys.stdout.flush()\n"
             "sys.exit(4)\n"));

  ASSERT_TRUE(c.proc->writeJSON(Value::object({{"b", 1}, {"a", Value::array({1, "x"})}})));
  ASSERT_TRUE(c.waitLines(1));
  EXPECT_EQ(c.lines[0], R"({"a":[1,"x"],"b":1})");

  constexpr int kWriters = 8, kLines = 40;
  std::set<std::string> want;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLines; ++i) {
      want.insert(std::to_string(w) + "-" + std::to_string(i) + std::string(5000, 'a' + w));
    }
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(w) + "-" + std::to_string(i) + std::string(5000, 'a' + w);
        EXPECT_TRUE(c.proc->writeLine(line));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(c.waitLines(1 + kWriters * kLines));

  c.proc->closeInput();
  c.proc->closeInput();  // a second close does nothing
  auto late = c.proc->writeLine("too late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message, kInputClosed);
  EXPECT_EQ(c.waitExit(), 4);

  std::set<std::string> got(c.lines.begin() + 1, c.lines.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.lines.size(), 1u + kWriters * kLines);
}

// The child reads one line and then closes its input: posted lines go out in order until a
// write fails; that line's handler learns the error before the end is reported, and the
// input is closed from then on.
TEST(LineProcess, AFailedPostedWriteClosesTheInputBeforeTheEnd) {
  Collector c;
  c.start(
      python("import os, sys\n"
             "print(sys.stdin.readline().strip(), flush=True)\n"
             "os.close(0)\n"
             "print('closed', flush=True)\n"
             "import time; time.sleep(60)\n"));
  auto ok = [&](const Problem& e) { ADD_FAILURE() << "the first line failed: " << e.Message; };
  ASSERT_TRUE(c.proc->post("first", ok));
  ASSERT_TRUE(c.waitLines(2));
  EXPECT_EQ(c.lines, (std::vector<std::string>{"first", "closed"}));

  Signal failed;
  std::string error;
  ASSERT_TRUE(c.proc->post(std::string(1 << 20, 'x'), [&](const Problem& e) {
    {
      std::lock_guard lk(c.mu);
      error = e.Message;
      c.events.push_back("failed");
    }
    failed.fire();
  }));
  ASSERT_TRUE(failed.waitFor(kPatience));
  EXPECT_NE(error, "");
  auto late = c.proc->post("late", ok);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message, kInputClosed);

  c.proc->kill();
  EXPECT_EQ(c.waitExit(), 1);
  std::lock_guard lk(c.mu);
  EXPECT_EQ(std::count(c.events.begin(), c.events.end(), "failed"), 1);
  EXPECT_EQ(c.events.back(), "exit");
}

TEST(LineProcess, KillASilentChild) {
  Collector c;
  c.start(command({}, "sleep", {"60"}));
  EXPECT_FALSE(c.proc->exited());
  c.proc->kill();
  EXPECT_EQ(c.waitExit(), 1);
  EXPECT_TRUE(c.exitedInside);
  EXPECT_TRUE(c.proc->exited());
  c.proc->kill();  // after the end only the mark
  EXPECT_EQ(c.exits, std::vector<int>{1});
}

// The child never reads its input, so a large write blocks on the full pipe while it holds
// the write lock; closing the input or killing must still end it.
TEST(LineProcess, EndingNeverWaitsBehindABlockedWrite) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closeInput, then kill" : "kill");
    Collector c;
    c.start(command({}, "sleep", {"60"}));
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<>> written;
    std::thread writer([&] {
      auto r = c.proc->writeLine(std::string(8 << 20, 'x'));
      std::lock_guard lk(mu);
      written = r;
      cv.notify_all();
    });
    if (closeFirst) {
      c.proc->closeInput();
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, kPatience, [&] { return written.has_value(); }));
    }
    c.proc->kill();
    EXPECT_EQ(c.waitExit(), 1);
    writer.join();
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->has_value());
  }
}

// A kill that comes right behind closeInput, while a write still blocks on the full pipe,
// finds the input already closed and the write not yet ended: it ends the process all the
// same, with nothing thrown.
TEST(LineProcess, AKillRightAfterClosingTheInputEndsAWriteInFlight) {
  Collector c;
  c.start(readsOneByteThenStops());
  std::atomic<int> failed = 0;
  ASSERT_TRUE(c.proc->post(std::string(8 << 20, 'x'), [&](const Problem&) { ++failed; }));
  ASSERT_TRUE(c.waitLines(1));  // the big line is being written
  c.proc->closeInput();
  c.proc->kill();
  EXPECT_EQ(c.waitExit(), 1);
  EXPECT_EQ(failed.load(), 1);
}

// The child reads one byte and then no more: posting returns at once however much is
// queued. A kill ends the write that blocks on the full pipe, whose handler learns it; the
// line behind it is dropped without a report, since the end itself says it was never
// written.
TEST(LineProcess, PostingNeverWaitsForTheChild) {
  Collector c;
  c.start(readsOneByteThenStops());
  std::mutex mu;
  std::vector<std::string> failures;
  auto note = [&](std::string which) {
    return [&, which](const Problem&) {
      std::lock_guard lk(mu);
      failures.push_back(which);
    };
  };
  ASSERT_TRUE(c.proc->post(std::string(8 << 20, 'x'), note("big")));
  ASSERT_TRUE(c.waitLines(1));  // the big line is being written
  ASSERT_TRUE(c.proc->post("behind", note("behind")));
  c.proc->kill();
  EXPECT_EQ(c.waitExit(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(failures, std::vector<std::string>{"big"});
}

// A grandchild in the child's process group keeps standard error (and output) open; a kill
// reaches it, so the readers end without waiting for the grace period.
TEST(LineProcess, KillEndsAGrandchildHoldingTheStreams) {
  Collector c;
  Command cmd = shell("sleep 60 & echo started; wait");
  cmd.waitDelay = 600s;  // longer than the test waits: only the group kill can end it
  c.start(std::move(cmd));
  ASSERT_TRUE(c.waitLines(1));
  c.proc->kill();
  EXPECT_EQ(c.waitExit(), 1);
}

// A child whose grandchild leaves the process group, prints its pid and keeps the child's
// output streams open for a minute; the child goes on once the grandchild has started.
constexpr std::string_view kEscapedGrandchild =
    "import os, sys, time\n"
    "r, w = os.pipe()\n"
    "if os.fork() == 0:\n"
    "    os.setsid()\n"
    "    print(os.getpid(), flush=True)\n"
    "    os.write(w, b'x')\n"
    "    time.sleep(60)\n"
    "    os._exit(0)\n"
    "os.read(r, 1)\n";

// A grandchild that left the process group outlives the child and holds both streams;
// once they stay quiet for the wait delay the readers stop and the child's own exit code
// is reported.
TEST(LineProcess, ChildEndsWhileAnEscapedGrandchildHoldsTheStreams) {
  Collector c;
  Command cmd = python(std::string(kEscapedGrandchild) + "sys.exit(3)\n");
  cmd.waitDelay = 200ms;
  c.start(std::move(cmd));
  EXPECT_EQ(c.waitExit(), 3);
  ASSERT_EQ(c.lines.size(), 1u);
  pid_t grandchild = std::stoi(c.lines[0]);
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

// Whether the process has ended: gone, or a zombie not reaped yet.
bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A consumer that is slow just as the child ends loses nothing, even while an escaped
// grandchild keeps the pipe open: only readers that wait in a read are stopped.
TEST(LineProcess, SlowConsumerLosesNothingAfterTheChildEnds) {
  Collector c;
  Command cmd = python(std::string(kEscapedGrandchild) + "print('a\\nb\\nc', flush=True)\n");
  cmd.waitDelay = 100ms;
  std::atomic<pid_t> child{0};
  auto slow = [&c, &child, first = true](std::string line) mutable {
    // The first line is held until the child has ended and then for several wait delays.
    if (first) {
      auto until = std::chrono::steady_clock::now() + kPatience;
      while (!(child != 0 && processEnded(child)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(child != 0 && processEnded(child));
      std::this_thread::sleep_for(500ms);
    }
    first = false;
    c.onLine()(std::move(line));
  };
  auto lp = startLineProcess(std::move(cmd), slow, c.onStderr(), c.onExit());
  ASSERT_TRUE(lp.has_value());
  child = (*lp)->pid();
  EXPECT_EQ(c.waitExit(), 0);
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(c.lines.begin() + 1, c.lines.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  ::kill(std::stoi(c.lines[0]), SIGKILL);
}

TEST(LineProcess, WithoutCallbacksBothStreamsAreDrained) {
  Signal exited;
  int code = -100;
  auto lp = startLineProcess(python("import sys\n"
                                    "sys.stderr.write('e' * 2000000)\n"
                                    "sys.stdout.write('o\\n' * 1000000)\n"),
                             nullptr, nullptr, [&](int c) {
                               code = c;
                               exited.fire();
                             });
  ASSERT_TRUE(lp.has_value());
  ASSERT_TRUE(exited.waitFor(kPatience));
  EXPECT_EQ(code, 0);
}

TEST(LineProcess, FailedStartCallsNothing) {
  bool called = false;
  auto lp = startLineProcess(
      command({}, "/nonexistent/agent", {}), [&](std::string) { called = true; },
      [&](std::string) { called = true; }, [&](int) { called = true; });
  ASSERT_FALSE(lp.has_value());
  EXPECT_EQ(lp.error().Code, kProgramMissing);
  EXPECT_FALSE(called);
}

TEST(LineProcess, ExitCodes) {
  std::stop_source stop;
  struct Case {
    const char* name;
    Command cmd;
    int want;
  };
  Case cases[] = {
      {"success", shell("exit 0"), 0},
      {"own exit code", shell("exit 7"), 7},
      {"signal not sent by us", shell("kill -TERM $$"), -1},
      {"deadline of its context", command(Context::withTimeout(100ms), "sleep", {"60"}), 1},
      {"stop of its context", command(Context{stop.get_token()}, "sleep", {"60"}), 1},
  };
  std::vector<std::unique_ptr<Collector>> running;
  for (Case& c : cases) {
    running.push_back(std::make_unique<Collector>());
    running.back()->start(std::move(c.cmd));
  }
  stop.request_stop();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(running[i]->waitExit(), cases[i].want);
    EXPECT_EQ(running[i]->exits.size(), 1u);
  }
}

// The threads of this test program.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Running children that print nothing cost no thread: their pipes and exits are watched on
// the shared I/O context, and their callbacks' task ends while there is nothing to call.
TEST(LineProcess, QuietChildrenHoldNoThreads) {
  sharedIoContext();  // its threads are the program's, whatever the children
  size_t before = threadCount();
  constexpr int kChildren = 8;
  std::vector<std::unique_ptr<Collector>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Collector>());
    children.back()->start(command({}, "sleep", {"60"}));
  }
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= before; }))
      << threadCount() << " threads, " << before << " before the children";
  for (auto& c : children) c->proc->kill();
  for (auto& c : children) EXPECT_EQ(c->waitExit(), 1);
}

// Callbacks often hold the owner of their process; once the end was reported they are let
// go, so that such a cycle does not keep the process and its owner alive.
TEST(LineProcess, CallbacksAreLetGoAfterTheEnd) {
  auto owner = std::make_shared<std::shared_ptr<LineProcess>>();
  Signal exited;
  auto lp = startLineProcess(
      shell("read line"), [owner](std::string) {}, [owner](std::string) {},
      [owner, &exited](int) { exited.fire(); });
  ASSERT_TRUE(lp.has_value());
  *owner = *lp;
  std::weak_ptr<LineProcess> weak = *lp;
  lp->reset();
  (*owner)->closeInput();
  owner.reset();
  ASSERT_TRUE(exited.waitFor(kPatience));
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace brevant
