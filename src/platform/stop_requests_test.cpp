/*
 * Drives the watcher through real pipes and a real file, each source on its own or beside one that
 * has ended. A test waits for one of the watcher's two signals instead of sleeping, so it goes on
 * as soon as the watcher has acted. Descriptors are declared before the watcher that polls them
 * and so outlive its thread.
 */
#include "platform/stop_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

namespace brevant::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An upper bound for a failing test only; a wait returns once its signal fires.
constexpr auto kWait = 10s;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds[0]);
  }
  void write(std::string_view text) {
    // A write may take only part of the text, so the rest is offered again.
    while (!text.empty()) {
      ssize_t n = ::write(fds[1], text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Marks the end as closed, so the destructor's second call closes nothing and cannot hit a
  // reused descriptor.
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(StopWatchers, OnlyTheLineShutdownOnTheInputStops) {
  struct Case {
    const char* name;
    std::string input;
    bool stops;
  } cases[] = {
      {"the line", "shutdown\n", true},
      {"with blanks and a carriage return", "  shutdown \r\n", true},
      {"after other lines", "hello\n\nshutdown\n", true},
      {"the last line without its line end", "shutdown", true},
      {"other letter case", "Shutdown\n", false},
      {"inside a line", "shutdown now\n", false},
      {"after a line too long", std::string(70000, 'x') + "\nshutdown\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in;
    StopSources sources;
    sources.input = in.fds[0];
    StopWatchers w(sources);
    // Written from a second thread, because 70000 bytes can exceed what a pipe holds and the write
    // then blocks until the watcher reads.
    std::thread writer([&] {
      in.write(c.input);
      in.closeWrite();
    });
    if (c.stops) {
      EXPECT_TRUE(w.requested.waitFor(kWait));
    } else {
      // Once the input has ended it can ask for nothing more, so checking `requested` after this
      // wait gives a final answer.
      EXPECT_TRUE(w.inputEnded.waitFor(kWait));
      EXPECT_FALSE(w.requested.fired());
    }
    writer.join();
  }
}

TEST(StopWatchers, TheStopFileStopsAndIsDeleted) {
  TempDir dir;
  std::string file = dir.file("stop-request.json");
  StopSources sources;
  sources.stopFile = file;
  sources.stopFilePoll = 10ms;
  StopWatchers w(sources);
  // An empty file is enough, as its appearance alone is the request.
  std::ofstream(file) << "";
  ASSERT_TRUE(w.requested.waitFor(kWait));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(StopWatchers, AStopSignalStops) {
  // The watcher reads whatever the signal descriptor delivers; a pipe stands in for it.
  Pipe signals;
  Pipe in;
  StopSources sources;
  sources.signals = signals.fds[0];
  sources.input = in.fds[0];
  StopWatchers w(sources);
  // Ending the input first proves that the watcher goes on with its other sources afterwards.
  in.closeWrite();
  ASSERT_TRUE(w.inputEnded.waitFor(kWait));
  EXPECT_FALSE(w.requested.fired()) << "the input's end stops nothing";
  // 128 bytes fill one signalfd_siginfo, whose content the watcher does not look at.
  signals.write(std::string(128, '\0'));
  EXPECT_TRUE(w.requested.waitFor(kWait));
}

}  // namespace
}  // namespace brevant::platform
