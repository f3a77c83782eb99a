// The application with both drivers whose Claude program is the fake agent in its control
// mode (tests/fakes/fake_claude_control.py): every control run logs its start, requests are
// answered as FAKE_CLAUDE_CONTROL plans them, and a run can be held at its start until the
// test opens the gate. Shared by the tests of the readers built on control runs.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "support/app_support.h"

namespace brevant::testing {

class ControlFake {
 public:
  explicit ControlFake(const std::string& plans = "{}") {
    Config cfg = appConfig(dir);
    cfg.ClaudePath = testTools() + "/fakes/fake-claude-control";
    app = makeApp(std::move(cfg));
    codex = newCodex(*app);
    env.set("FAKE_CLAUDE_LOG", dir.file("fake.log"));
    env.set("FAKE_CLAUDE_CONTROL", plans);
    env.set("FAKE_CLAUDE_AUTH", "signed-in");
    env.set("FAKE_CLAUDE_GATE", gate);
  }
  ~ControlFake() {
    openGate();
    codex.reset();
  }
  ControlFake(const ControlFake&) = delete;
  ControlFake& operator=(const ControlFake&) = delete;

  // Control runs started so far.
  size_t runs() const {
    size_t n = 0;
    std::ifstream in(dir.file("fake.log"));
    for (std::string line; std::getline(in, line);) {
      if (str(parseObj(line), "event") == "start") ++n;
    }
    return n;
  }
  // Waits until n runs have started (false on time-out).
  bool awaitRuns(size_t n) {
    return eventually([&] { return runs() >= n; }, std::chrono::milliseconds(10000));
  }
  void openGate() { writeFile(gate, ""); }
  // Runs with the gate open from the start.
  void open() { openGate(); }

  TempDir dir;
  EnvGuard env;
  std::string gate = dir.file("gate");
  std::unique_ptr<App> app;
  std::unique_ptr<Codex> codex;
};

}  // namespace brevant::testing
