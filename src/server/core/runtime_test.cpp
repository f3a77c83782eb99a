/*
 * Checks the helpers that prepare and run child programs, accept a workspace folder and compare
 * version numbers. The child's environment is tested twice, first as a plain transformation of
 * lists, then through a real child whose log shows what it received. The other tests walk tables
 * of inputs, and some start system tools or small shell scripts, so they need a POSIX system.
 */
#include "server/core/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/value.h"
#include "server/core/app.h"
#include "support/app_support.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

using testing::fakeClaude;
using testing::readLog;

// Names are matched whole and with letter case, so `anthropic_api_key` and
// `ANTHROPIC_API_KEY_FILE` survive while `ANTHROPIC_API_KEY` is dropped. The comparison also fixes
// the order: what is left of the base first, then the extras.
TEST(SubscriptionEnv, DropsVendorVariablesAndLetsExtrasWin) {
  std::vector<std::string> base = {
      "PATH=/usr/bin",
      "OPENAI_API_KEY=a",
      "ANTHROPIC_API_KEY=b",
      "ANTHROPIC_AUTH_TOKEN=c",
      "CLAUDE_CODE_OAUTH_TOKEN=d",
      "CLAUDE_CODE_USE_BEDROCK=1",
      "CLAUDE_CODE_USE_VERTEX=1",
      "CLAUDE_CODE_USE_FOUNDRY=1",
      "ANTHROPIC_BASE_URL=https://elsewhere",
      "OPENAI_BASE_URL=https://elsewhere",
      "anthropic_api_key=other case stays",
      "ANTHROPIC_API_KEY_FILE=/similar/name/stays",
      "=C:=C:\\empty name stays",
      "CLAUDE_CODE_ENABLE_TODO_TOOLS=0",
      "HOME=/home/u",
  };
  // The first extra removes the base's `=0` entry instead of standing beside it, and of two extras
  // with one name the last stays: `X=1`, `X=2` leaves `X=2`.
  std::vector<std::string> extra = {"CLAUDE_CODE_ENABLE_TODO_TOOLS=1", "X=1", "X=2"};
  std::vector<std::string> want = {
      "PATH=/usr/bin",
      "anthropic_api_key=other case stays",
      "ANTHROPIC_API_KEY_FILE=/similar/name/stays",
      "=C:=C:\\empty name stays",
      "HOME=/home/u",
      "CLAUDE_CODE_ENABLE_TODO_TOOLS=1",
      "X=2",
  };
  EXPECT_EQ(subscriptionEnvFrom(base, extra), want);
}

// The child sees the server's environment without the vendors' variables, and the extra
// entry's value in place of the server's.
TEST(SubscriptionEnv, ReachesTheChild) {
  TempDir tmp;
  testing::EnvGuard env;
  for (std::string_view name : apiKeyVariable) env.set(name, "secret");
  env.set("CLAUDE_CODE_ENABLE_TODO_TOOLS", "0");
  env.set("BREVANT_TEST_MARKER", "kept");
  std::string log = tmp.file("fake.log");
  // The fake program learns its log path from this variable, so it has to be set before
  // `subscriptionEnv` takes the server's environment.
  env.set("FAKE_CLAUDE_LOG", log);

  Command cmd = command({}, fakeClaude(), {"--print"}, tmp.path(),
                        subscriptionEnv({"CLAUDE_CODE_ENABLE_TODO_TOOLS=1"}));
  auto res = run(runOptions(cmd));
  ASSERT_TRUE(res.has_value()) << res.error().Message;
  EXPECT_EQ(res->status.code, 0) << res->err;

  auto entries = readLog(log);
  ASSERT_FALSE(entries.empty());
  Value start = entries.front();
  EXPECT_EQ(str(start, "cwd"), tmp.path());
  Value childEnv = start["env"];
  // The name itself must be absent; a variable passed on with an empty value would fail here.
  for (std::string_view name : apiKeyVariable) EXPECT_FALSE(childEnv.contains(name)) << name;
  EXPECT_EQ(str(childEnv, "CLAUDE_CODE_ENABLE_TODO_TOOLS"), "1");
  EXPECT_EQ(str(childEnv, "BREVANT_TEST_MARKER"), "kept");
}

TEST(Command, ContextEndsTheChild) {
  struct Case {
    const char* name;
    Context ctx;
  };
  // The stop is requested before any child exists, so this case covers a token that is already
  // stopped when `run` begins.
  std::stop_source stopped;
  stopped.request_stop();
  const Case cases[] = {
      {"deadline passes", Context::withTimeout(std::chrono::milliseconds(200))},
      {"deadline passed already", Context::withTimeout(-std::chrono::seconds(1))},
      {"stop requested", Context{stopped.get_token()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto res = run(runOptions(command(c.ctx, "sleep", {"60"})));
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->timedOut || res->stopped);
    // The child would sleep for 60 seconds, so a return within 20 shows that it was ended early,
    // with room left for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  // Without a context the child runs to its own end.
  auto res = run(runOptions(command({}, "sh", {"-c", "exit 3"})));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status.code, 3);
  EXPECT_FALSE(res->timedOut || res->stopped);
}

TEST(WorkspaceFolder, Table) {
  TempDir tmp;
  fs::create_directories(tmp.file("real/project"));
  std::ofstream(tmp.file("file.txt")) << "x";
  fs::create_directory_symlink(tmp.file("real/project"), tmp.file("link"));
  constexpr std::string_view kChoose = "PC의 작업 폴더를 선택해 주세요.";
  constexpr std::string_view kNotFolder = "작업 폴더가 아닙니다.";
  struct Case {
    std::string folder;
    std::string want;
    std::string_view error;
  };
  // An accepted folder comes back with links and `..` resolved and without its trailing slash. The
  // last case passes the length 9 so that the zero byte stays in the string; cut at that byte, the
  // path would name the existing folder `real`.
  const Case cases[] = {
      {"", "", kChoose},
      {"coding", "", kChoose},
      {tmp.file("missing"), "", kChoose},
      {tmp.file("file.txt"), "", kNotFolder},
      {tmp.file("link"), tmp.file("real/project"), {}},
      {tmp.file("real/../real/project/"), tmp.file("real/project"), {}},
      {std::string(tmp.file("real")) + std::string("\0/project", 9), "", kChoose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = workspaceFolder(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message, c.error);
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    }
  }
}

// True only when the first version is strictly newer. Parts compare as numbers, so 1.10.0 beats
// 1.9.9; a missing part counts as 0, which makes 2.0 and 2.0.0 equal in both directions; a fourth
// part has no effect.
TEST(NewerVersion, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false},  {"2.0", "2.0.0", false},
      {"2.0.0", "2.0", false},   {"1.2.3.9", "1.2.3", false}, {"1.2.4", "1.2.3.9", true},
      {"1.x.1", "1.0.0", true},  {"", "0.0.1", false},        {"0.0.1", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(ProgramVersion, ReadsTheFirstVersionNumberOfASuccessfulRun) {
  TempDir tmp;
  struct Case {
    const char* script;  // empty: no file
    const char* version;
  } cases[] = {
      {"", ""},
      {"#!/bin/sh\necho 'tool 2.1.30 (build 4.5.6)'\n", "2.1.30"},
      {"#!/bin/sh\necho 'no number'\n", ""},
      {"#!/bin/sh\necho 1.2.3; exit 1\n", ""},
  };
  // Gives each case its own path, so a script written for an earlier case cannot answer for a case
  // without a file.
  int n = 0;
  for (const auto& c : cases) {
    std::string program = tmp.file("p" + std::to_string(n++));
    if (*c.script) {
      testing::writeText(program, c.script);
      fs::permissions(program, fs::perms::owner_all);
    }
    // No file, no number in the output and a failed exit all end in the same empty string; the
    // last script prints 1.2.3 but exits with 1.
    EXPECT_EQ(programVersion(program), c.version) << c.script;
  }
}

}  // namespace
}  // namespace brevant
