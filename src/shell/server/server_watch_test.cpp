/*
 * Runs the crash watch on a second thread against real child processes, and the restart budget
 * against made-up times. Each slot test stores a shell child, starts the watch before or after
 * that, then kills the child, takes it out or requests a stop, and checks what the watch's future
 * gives.
 */
#include "shell/server/server_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "base/process.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;

// A stand-in server: reads its input to the end, as the server does, and then exits.
ServerChild startChild() {
  ProcessSpec run;
  run.argv = {"/bin/sh", "-c", "cat > /dev/null"};
  auto started = Process::start(run);
  EXPECT_TRUE(started);
  return ServerChild{started ? std::move(*started) : nullptr};
}

std::future<std::optional<ServerChild>> watch(ServerSlot& slot, std::stop_token stop = {}) {
  // The thread holds the slot by reference, so the slot has to outlive it: callers declare the
  // slot first, and the future's destructor waits for the thread.
  return std::async(std::launch::async, [&slot, stop] { return slot.waitForUnaskedEnd(stop); });
}

TEST(ServerSlot, HandsOverAServerThatEndsInTheSlot) {
  ServerSlot slot;
  auto ended = watch(slot);
  ServerChild child = startChild();
  ASSERT_TRUE(child.process);
  // Read before the move, which leaves `child` without its process.
  const pid_t pid = child.process->pid();
  slot.store(std::move(child));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::optional<ServerChild> got = ended.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->process->pid(), pid);
  // The watch hands the child over unreaped, so its exit signal can still be collected here.
  EXPECT_EQ(got->process->wait().signal, SIGKILL);
  EXPECT_FALSE(slot.has());
}

TEST(ServerSlot, AServerTakenOutBeforeItsEndIsNoLongerWatched) {
  ServerSlot slot;
  ServerChild first = startChild();
  ASSERT_TRUE(first.process);
  slot.store(std::move(first));
  auto ended = watch(slot);
  // Stopped on purpose: taken out first, as the quit and the updater do.
  std::optional<ServerChild> taken = slot.take();
  ASSERT_TRUE(taken);
  stopServerChild(std::move(*taken));

  ServerChild second = startChild();
  ASSERT_TRUE(second.process);
  const pid_t pid = second.process->pid();
  slot.store(std::move(second));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The first server's end may wake the watch, but it then finds the slot empty or refilled and
  // waits on.
  std::optional<ServerChild> got = ended.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->process->pid(), pid) << "only the server still in the slot counts";
}

TEST(ServerSlot, AStopEndsTheWatchWithoutAServer) {
  for (bool withServer : {false, true}) {
    ServerSlot slot;
    if (withServer) slot.store(startChild());
    std::stop_source stop;
    auto ended = watch(slot, stop.get_token());
    stop.request_stop();
    // Holds even if the stop comes before the thread first looks at the slot, since the wait
    // checks for it under the lock.
    EXPECT_FALSE(ended.get()) << withServer;
    EXPECT_EQ(slot.has(), withServer);
    if (auto child = slot.take()) stopServerChild(std::move(*child));
  }
}

TEST(RestartBudget, AtMostThreeRestartsWithinAMinute) {
  RestartBudget budget;
  const auto start = RestartBudget::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  } steps[] = {
      {0s, true},        {1s, true},        {2s, true},
      {3s, false},       {59'999ms, false},  // the first restart is still within the minute
      {60s, true},  // a minute after the first one
      {60'500ms, false}, {61s, true},       {62s, true},
      {63s, false},      {10min, true},
  };
  // Refused tries are not counted: at 60 s the restart at 0 s drops out, leaving those at 1 s and
  // 2 s, so one more fits; at 60.5 s three count again.
  for (const Step& s : steps) {
    EXPECT_EQ(budget.take(start + s.at), s.allowed) << s.at.count() << " ms";
  }
}

}  // namespace
}  // namespace brevant::shell
