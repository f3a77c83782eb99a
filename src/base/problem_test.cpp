#include "base/problem.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brevant {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd");
  return n / 2;
}

TEST(Problem, StatusAndCode) {
  EXPECT_EQ(statusOf(Problem{0, "plain", ""}), 400);
  EXPECT_EQ(statusOf(failStatus(409, "busy").error()), 409);
  EXPECT_EQ(statusOf(fail("x").error()), 400);
  Problem p = failCode(400, "gone", "CLAUDE_LOGIN_REQUIRED").error();
  EXPECT_EQ(codeOf(p), "CLAUDE_LOGIN_REQUIRED");
  Problem w = wrapped("Relay: ", failStatus(403, "no").error());
  EXPECT_EQ(w.Message, "Relay: no");
  EXPECT_EQ(statusOf(w), 403);
}

TEST(Problem, ResultCarriesValueOrProblem) {
  EXPECT_EQ(half(4).value(), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "odd");
}

TEST(Problem, SystemErrorsReadAsTheSystemDescribesThem) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(99999), "error 99999");
  Problem p = sysFail("read file", "/x/y", EACCES).error();
  EXPECT_EQ(p.Message, "read file /x/y: Permission denied");
  EXPECT_EQ(statusOf(p), 400);
}

}  // namespace
}  // namespace brevant
