// Real git for test fixtures: repositories made and changed the way a user would, with a
// fixed identity so that commits work on any machine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace brevant::testing {

// Runs git in the folder with the test process's environment as it is; its output. A
// command that cannot run, or (unless `ok` is false) ends with a failure, fails the test.
inline std::string git(const std::string& dir, std::vector<std::string> args, bool ok = true) {
  std::vector<std::string> argv = {
      "-c", "user.name=Test",       "-c", "user.email=test@example.com",
      "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run(runOptions(command({}, "git", std::move(argv), dir)));
  if (!ran) {
    ADD_FAILURE() << ran.error().Message;
    return {};
  }
  if (ok) {
    EXPECT_EQ(ran->status.code, 0) << ran->err;
  }
  return ran->out;
}

}  // namespace brevant::testing
