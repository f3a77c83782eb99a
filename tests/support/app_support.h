// Small helpers for the tests of the server core and the subsystems above it: a temporary
// data folder, files with chosen modification times, and a disk that can refuse.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "server/core/app.h"
#include "server/core/statefile.h"
#include "support/app_test_access.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brevant::testing {

// Whether another thread could take the mutex now.
inline bool freeForOthers(std::mutex& mu) {
  bool got = false;
  std::thread t([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  });
  t.join();
  return got;
}

// Sets the file's modification time to a fixed base plus the given seconds.
inline void setAge(const std::string& path, int seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1'700'000'000 + seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> pendingCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : listNames(dir)) {
    if (n.starts_with("state.json.pending-")) out.push_back(n);
  }
  return out;
}

// The real disk, with refusals on demand and a record of what was done.
class ScriptedDisk : public StateDisk {
 public:
  // Where a held write waits: `reached` fires when the write gets there, and the write goes
  // on once `release` is fired.
  struct WriteGate {
    Signal reached;
    Signal release;
  };

  Result<> createSynced(const std::string& path, const std::vector<std::string_view>& data,
                        const std::function<void(size_t piece)>& written) override {
    std::shared_ptr<WriteGate> gate;
    {
      std::lock_guard lock(mu_);
      writeTimes.push_back(std::chrono::steady_clock::now());
      if (failWrites > 0) {
        --failWrites;
        return std::unexpected(
            Problem{ErrorKind::Invalid, "write " + path + ": No space left on device", {}});
      }
      gate = std::move(holdWrite);
    }
    if (gate) {
      gate->reached.fire();
      gate->release.wait();
    }
    return StateDisk::createSynced(path, data, written);
  }
  int rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard lock(mu_);
      renameTimes.push_back(std::chrono::steady_clock::now());
      if (refuseRenames > 0) {
        --refuseRenames;
        return refuseWith;
      }
    }
    return StateDisk::rename(from, to);
  }

  void remove(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      if (keepRemovals > 0) {
        --keepRemovals;
        return;
      }
    }
    StateDisk::remove(path);
  }

  void refuse(int times, int err = EACCES) {
    std::lock_guard lock(mu_);
    refuseRenames = times;
    refuseWith = err;
  }
  // The next write waits at the returned gate before it creates its copy.
  std::shared_ptr<WriteGate> holdNextWrite() {
    std::lock_guard lock(mu_);
    holdWrite = std::make_shared<WriteGate>();
    return holdWrite;
  }
  // Runs `save` on a thread of its own and, once its write waits at a held gate, runs
  // `meanwhile` (the test changes things while the save has let go of the lock); then lets
  // the write go on and joins the thread, also when `meanwhile` fails an assertion.
  void whileWriteHeld(const std::function<void()>& save, const std::function<void()>& meanwhile) {
    std::shared_ptr<WriteGate> gate = holdNextWrite();
    std::thread saver(save);
    struct Finish {
      WriteGate& gate;
      std::thread& saver;
      ~Finish() {
        gate.release.fire();
        saver.join();
      }
    } finish{*gate, saver};
    ASSERT_TRUE(gate->reached.waitFor(std::chrono::seconds(30))) << "the save never wrote";
    meanwhile();
  }
  void failNextWrites(int times) {
    std::lock_guard lock(mu_);
    failWrites = times;
  }
  // The next removals do nothing, as when the file system refuses them.
  void keepNextRemovals(int times) {
    std::lock_guard lock(mu_);
    keepRemovals = times;
  }
  size_t writes() {
    std::lock_guard lock(mu_);
    return writeTimes.size();
  }
  size_t renames() {
    std::lock_guard lock(mu_);
    return renameTimes.size();
  }
  std::vector<std::chrono::steady_clock::time_point> renameLog() {
    std::lock_guard lock(mu_);
    return renameTimes;
  }
  std::vector<std::chrono::steady_clock::time_point> writeLog() {
    std::lock_guard lock(mu_);
    return writeTimes;
  }

 private:
  std::mutex mu_;
  int refuseRenames = 0;
  int refuseWith = EACCES;
  int failWrites = 0;
  int keepRemovals = 0;
  std::shared_ptr<WriteGate> holdWrite;
  std::vector<std::chrono::steady_clock::time_point> writeTimes;
  std::vector<std::chrono::steady_clock::time_point> renameTimes;
};

// Log lines captured in a thread-safe list.
class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets and removes environment variables for one test and puts the earlier values back, in reverse
// order, when it goes out of scope.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(std::string_view name, std::string_view value) {
    save(name);
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  void unset(std::string_view name) {
    save(name);
    ::unsetenv(std::string(name).c_str());
  }

 private:
  void save(std::string_view name) {
    const char* old = std::getenv(std::string(name).c_str());
    saved_.emplace_back(std::string(name), old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The repository's tests folder (fake programs, fixtures), which the build names in
// BREVANT_TEST_TOOLS for every unit test.
inline std::string testTools() {
  const char* tools = std::getenv("BREVANT_TEST_TOOLS");
  EXPECT_NE(tools, nullptr) << "BREVANT_TEST_TOOLS names the repository's tests folder";
  return tools ? tools : "";
}

// The fake Claude program of tests/fakes.
inline std::string fakeClaude() { return testTools() + "/fakes/fake-claude"; }

// The JSON values a fake program wrote to its log, one a line.
inline std::vector<Value> readLog(const std::string& path) {
  std::vector<Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

// The entries of one event ("event" key) in a fake program's log.
inline std::vector<Value> logEvents(const std::string& path, std::string_view event) {
  std::vector<Value> out;
  for (const Value& v : readLog(path)) {
    if (str(v, "event") == event) out.push_back(v);
  }
  return out;
}

// The value of a JSON text a test wrote; a text that does not parse fails the test.
inline Value json(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Whether got holds everything want says: objects key by key ("<absent>" for a key that
// must be missing, "<any>" for one that must be present), arrays item by item with equal
// lengths, other values equal.

inline ::testing::AssertionResult holds(const Value& got, const Value& want,
                                        const std::string& at = "$") {
  if (want.isString() && want.asString() == "<any>") {
    if (got.isNull()) return ::testing::AssertionFailure() << at << " is missing";
    return ::testing::AssertionSuccess();
  }
  if (want.isObject()) {
    if (!got.isObject())
      return ::testing::AssertionFailure() << at << " is no object: " << stringify(got);
    for (const auto& [k, w] : want.asObject()) {
      if (w.isString() && w.asString() == "<absent>") {
        if (got.contains(k)) {
          return ::testing::AssertionFailure()
                 << at << "." << k << " should be absent: " << stringify(got);
        }
        continue;
      }
      if (auto r = holds(got.get(k), w, std::string(at).append(".").append(k)); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (want.isArray()) {
    if (!got.isArray() || got.size() != want.size()) {
      return ::testing::AssertionFailure()
             << at << ": want " << stringify(want) << ", got " << stringify(got);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (auto r = holds(got.at(i), want.at(i), at + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << at << ": want " << stringify(want) << ", got " << stringify(got);
}

// For a test of a time limit on a program that must get somewhere before the limit cuts it
// (start a grandchild, answer): runs `attempt(limit)` with a limit that grows fourfold from
// `first`, as long as the attempt reports that the program did not get that far (a loaded
// machine starts a program slower than a short limit), and gives whether one attempt up to
// `last` did. Each attempt checks what must hold at any limit; the one that got far enough
// checks the rest.
template <typename Attempt>
bool withGrowingLimit(std::chrono::milliseconds first, std::chrono::milliseconds last,
                      Attempt attempt) {
  for (std::chrono::milliseconds limit = first; limit <= last; limit *= 4) {
    if (attempt(limit)) return true;
  }
  return false;
}

// Waits until every handler of the queue that falls due within `delay` from now has run: a
// marker armed now with that delay runs after them, since the queue runs one handler at a
// time in due order. This is how a test shows that a timer which must not fire did not.
inline bool timersPassed(TimerQueue& timers, std::chrono::milliseconds delay,
                         std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  auto passed = std::make_shared<Signal>();
  if (timers.after(delay, [passed] { passed->fire(); }) == 0) return false;
  return passed->waitFor(delay + patience);
}

// The held-lock token for objects tested without an application object (a bare store):
// the only maker of a `Locked` besides `App::lock`.
struct LockedForTests {
  static Locked lock(std::mutex& mu) { return Locked(mu); }
  // The lock if it is free now; a token that holds nothing otherwise.
  static Locked tryLock(std::mutex& mu) { return Locked(mu, std::try_to_lock); }
  // The application lock if it is free now; a token that holds nothing otherwise.
  static Locked tryLock(App& app) { return Locked(AppTestAccess::mutex(app), std::try_to_lock); }
};

// A configuration whose data folder is "data" inside dir and whose page root is dir.
inline Config appConfig(const TempDir& dir) {
  Config cfg;
  cfg.DataDir = dir.file("data");
  cfg.Root = dir.path();
  return cfg;
}

// The application object for the configuration; a failure to build it fails the test
// (and gives null).
inline std::unique_ptr<App> makeApp(Config cfg, AppOptions opts = {}) {
  auto made = newApp(std::move(cfg), std::move(opts));
  if (!made) {
    ADD_FAILURE() << made.error().Message;
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace brevant::testing
