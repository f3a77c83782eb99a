#include "base/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace brevant {
namespace {

TEST(Proc, AProcessThatEndedButIsNotReapedIsNotAlive) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(child));
  ::waitpid(child, nullptr, 0);
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{INT_MAX} + 1}) {
    EXPECT_FALSE(processAlive(pid)) << pid;
    EXPECT_FALSE(processStarted(pid)) << pid;
    EXPECT_FALSE(processProgram(pid)) << pid;
  }
}

TEST(Proc, ProgramNameDropsTheFolderAndTheMarkOfAReplacedFile) {
  struct Case {
    std::string_view file, name;
  } cases[] = {
      {"/opt/app/bin/brevant-server", "brevant-server"},
      {"/opt/app/bin/brevant-server (deleted)", "brevant-server"},
      {"brevant-server", "brevant-server"},
      {"/opt/app/bin/server (deleted) (deleted)", "server (deleted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(programName(c.file), c.name) << c.file;
}

}  // namespace
}  // namespace brevant
