// A Python helper of the tests (tests/fakes/*.py) run with the system's Python, and its
// standard output read line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace brevant::testing {

class PythonChild {
 public:
  // script: the file name under tests/fakes.
  PythonChild(const std::string& script, const std::vector<std::string>& args) {
    const char* tools = std::getenv("BREVANT_TEST_TOOLS");
    ProcessSpec cmd;
    cmd.argv = {"/usr/bin/python3", std::string(tools ? tools : "tests") + "/fakes/" + script};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto p = Process::start(cmd);
    EXPECT_TRUE(p.has_value());
    if (p) proc_ = std::move(*p);
  }
  ~PythonChild() {
    if (!proc_) return;
    proc_->kill();
    proc_->wait(true);
  }
  // Ends the child; line() then returns what was left and "".
  void kill() {
    if (proc_) proc_->kill();
  }
  // The next line; "" at the end of the output.
  std::string line() {
    if (!proc_) return "";
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[256];
      size_t n = proc_->read(Process::Stream::Out, chunk, sizeof chunk);
      if (n == 0) return "";
      buf_.append(chunk, n);
    }
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string buf_;
};

}  // namespace brevant::testing
