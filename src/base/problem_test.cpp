/*
 * Checks what callers rely on in a Problem: the default kind, the code and remote status kept by
 * the builders, the prefix added by wrapped, and the exact text of system errors. The helper half
 * stands in for a fallible function, to show both outcomes of a Result.
 */
#include "base/problem.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brevant {
namespace {

Result<int> half(int n) {
  // The unexpected value converts to Result<int> here, while the plain int below becomes the
  // success value.
  if (n % 2) return fail("odd");
  return n / 2;
}

TEST(Problem, KindCodeAndRemoteStatus) {
  EXPECT_EQ(Problem{}.Kind, ErrorKind::Invalid);
  EXPECT_EQ(fail("x").error().Kind, ErrorKind::Invalid);
  EXPECT_EQ(fail(ErrorKind::Conflict, "busy").error().Kind, ErrorKind::Conflict);
  Problem p = fail(ErrorKind::Invalid, "gone", "CLAUDE_LOGIN_REQUIRED").error();
  EXPECT_EQ(codeOf(p), "CLAUDE_LOGIN_REQUIRED");
  EXPECT_EQ(p.RemoteStatus, 0);
  Problem r = failRemote(410, "subscription gone", "GONE").error();
  EXPECT_EQ(r.Kind, ErrorKind::Remote);
  EXPECT_EQ(r.RemoteStatus, 410);
  EXPECT_EQ(r.Code, "GONE");
  Problem w = wrapped("Relay: ", fail(ErrorKind::Forbidden, "no").error());
  EXPECT_EQ(w.Message, "Relay: no");
  EXPECT_EQ(w.Kind, ErrorKind::Forbidden);
  // The remote status must survive wrapping, or the peer's 418 would be lost on the way to the
  // caller.
  Problem wr = wrapped("Peer: ", failRemote(418, "teapot").error());
  EXPECT_EQ(wr.Kind, ErrorKind::Remote);
  EXPECT_EQ(wr.RemoteStatus, 418);
}

TEST(Problem, ResultCarriesValueOrProblem) {
  EXPECT_EQ(half(4).value(), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "odd");
}

TEST(Problem, SystemErrorsReadAsTheSystemDescribesThem) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  // No errno has this number, so the fallback text with the bare number is used.
  EXPECT_EQ(errnoText(99999), "error 99999");
  Problem p = sysFail("read file", "/x/y", EACCES).error();
  EXPECT_EQ(p.Message, "read file /x/y: Permission denied");
  EXPECT_EQ(p.Kind, ErrorKind::Invalid);
}

}  // namespace
}  // namespace brevant
