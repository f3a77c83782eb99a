// The fake account server (tests/fakes/fake-account-server) run from a unit test: HTTPS on
// 127.0.0.1 with a CA made for the test in the test's folder, a script the test rewrites
// between requests, and the log of the requests it received.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/line_process.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/value.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant::testing {

class FakeAccountServer {
 public:
  // name: the fake's own subfolder of the test folder (its certificates, script and log);
  // plain: serve plain HTTP.
  FakeAccountServer(const TempDir& tmp, const std::string& name = "account", bool plain = false)
      : folder_(tmp.file(name)),
        script_(joinPath(folder_, "script.json")),
        log_(joinPath(folder_, "requests.log")) {
    EXPECT_TRUE(makeDirs(folder_));
    script(Value::object());
    std::vector<std::string> args = {testTools() + "/fakes/fake-account-server",
                                     "--certs",
                                     joinPath(folder_, "certs"),
                                     "--script",
                                     script_,
                                     "--log",
                                     log_};
    if (plain) args.push_back("--plain");
    auto started = startLineProcess(command(Context{stop_.get_token()}, "/usr/bin/python3", args),
                                    [this](std::string line) {
                                      if (ready_.fired()) return;
                                      hello_ = parseObj(line);
                                      ready_.fire();
                                    },
                                    {}, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().Message);
    if (started) process_ = *started;
    EXPECT_TRUE(ready_.waitFor(std::chrono::seconds(60)))
        << "the fake account server did not start";
  }
  ~FakeAccountServer() {
    stop_.request_stop();
    if (process_) process_->done().waitFor(std::chrono::seconds(30));
  }
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  // "https://127.0.0.1:PORT" (or http with plain).
  std::string address() const { return str(hello_, "address"); }
  // The CA that signed the server's certificate.
  std::string caFile() const { return str(hello_, "ca"); }
  // Replaces the script: {"account", "faults": {path: fault}, "location"}.
  void script(const Value& s) const { ASSERT_TRUE(replaceFile(script_, stringify(s))); }
  // Makes one route misbehave (and nothing else).
  void fault(const std::string& path, const std::string& what) const {
    script(Value::object({{"faults", Value::object({{path, what}})}}));
  }
  // The requests received so far, oldest first.
  std::vector<Value> requests() const { return readLog(log_); }

 private:
  std::string folder_, script_, log_;
  std::stop_source stop_;
  Signal ready_;
  Value hello_;
  std::shared_ptr<LineProcess> process_;
};

}  // namespace brevant::testing
