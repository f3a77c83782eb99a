/*
 * Checks the two halves of the owner link separately, then the polling around them. The acceptance
 * table feeds launch texts straight to acceptedLink; the other tests use a temporary data folder
 * in which no server runs, so what they see is the shell's side alone.
 */
#include "shell/server/owner_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

constexpr std::string_view kServer = "http://127.0.0.1:4317";
constexpr std::string_view kNonce = "6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11";

// Each refused row breaks one rule. Port 43170 begins with the digits of 4317 and fails on the
// slash that must follow. The \n stands in a raw string, so it is a JSON escape that becomes a
// real newline in the token.
TEST(OwnerLink, AcceptsOnlyItsNonceOnItsServerWithAWholeToken) {
  struct Case {
    std::string launch;
    bool accepted;
  } cases[] = {
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:4317/#setup=Ab_9-z"})",
       true},
      {R"({"pid":7,"url":"http://127.0.0.1:4317/#setup=Ab9"})", false},
      {R"({"nonce":"other","url":"http://127.0.0.1:4317/#setup=Ab9"})", false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:4317/#setup="})",
       false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:4317/#setup=a.b"})",
       false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:4317/#setup=ab\n"})",
       false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:4318/#setup=ab"})",
       false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11","url":"http://127.0.0.1:43170/#setup=ab"})",
       false},
      {R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptedLink(c.launch, kNonce, kServer).has_value(), c.accepted) << c.launch;
  }
}

TEST(OwnerLink, TheRequestIsWrittenWholeAndPrivate) {
  testing::TempDir dir;
  ASSERT_TRUE(writeOwnerRequest(dir.path(), std::string(kNonce)));
  const std::string path = dir.file("owner-request.json");
  EXPECT_EQ(readFile(path).value_or(""), R"({"nonce":"6f1c1a52-8f0e-4b8a-9d55-0d5c1f3a2b11"})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: read and write for the user,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it: the file appears by a rename of a whole one.
  auto entries = listFolder(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST(OwnerLink, FallsBackToTheServerAddressWhenNothingAnswers) {
  testing::TempDir dir;
  // Three tries, one millisecond apart, keep the unanswered wait short.
  EXPECT_EQ(ownerLink(dir.path(), std::string(kServer), {std::chrono::milliseconds(1), 3}),
            kServer);
  EXPECT_TRUE(fileExists(dir.file("owner-request.json"))) << "the server deletes it, not us";
  // The default times would pause before every try; the failed write returns before the first.
  EXPECT_EQ(ownerLink(dir.file("missing/folder"), std::string(kServer)), kServer)
      << "no request written: no wait";
}

}  // namespace
}  // namespace brevant::shell
