// A session bus of the test's own: a dbus-daemon started for the test, whose address is
// put into DBUS_SESSION_BUS_ADDRESS before anything in the process connects, and fakes of
// desktop services (tests/fakes) connected to it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace brevant::testing {

// Reads a child's standard output line by line.
class LineReader {
 public:
  explicit LineReader(Process& p) : p_(p) {}
  // The next line; "" at the end of the output.
  std::string line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[512];
      size_t n = p_.read(Process::Stream::Out, chunk, sizeof chunk);
      if (n == 0) return "";
      buf_.append(chunk, n);
    }
  }

 private:
  Process& p_;
  std::string buf_;
};

class PrivateBus {
 public:
  PrivateBus() {
    ProcessSpec daemon;
    daemon.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
    auto p = Process::start(daemon);
    if (!p) {
      ADD_FAILURE() << p.error().Message;
      return;
    }
    daemon_ = std::move(*p);
    address_ = LineReader(*daemon_).line();
    EXPECT_FALSE(address_.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    fakes_.clear();
    if (daemon_) {
      daemon_->kill();
      daemon_->wait(true);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A fake from tests/fakes on this bus; it prints "ready" once it serves, then one line
  // per thing it saw.
  struct Fake {
    std::unique_ptr<Process> proc;
    std::unique_ptr<LineReader> out;
    std::string line() { return out->line(); }
    void send(const std::string& command) { (void)proc->write(command + "\n"); }
  };
  Fake& start(const std::string& fake, const std::vector<std::string>& args = {}) {
    const char* tools = std::getenv("BREVANT_TEST_TOOLS");
    ProcessSpec cmd;
    cmd.argv = {"/usr/bin/python3", std::string(tools ? tools : "tests") + "/fakes/" + fake};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto p = Process::start(cmd);
    EXPECT_TRUE(p.has_value()) << fake;
    auto f = std::make_unique<Fake>();
    f->proc = std::move(*p);
    f->out = std::make_unique<LineReader>(*f->proc);
    EXPECT_EQ(f->line(), "ready") << fake;
    fakes_.push_back(std::move(f));
    return *fakes_.back();
  }

  // Runs the default main context until the condition holds or a generous deadline passed.
  static bool iterateUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
  std::vector<std::unique_ptr<Fake>> fakes_;
};

}  // namespace brevant::testing
