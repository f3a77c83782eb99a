#include "hostlink/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant::hostlink {
namespace {

TEST(Identity, MadeOnceThenReadBack) {
  testing::TempDir dir;
  std::string path = dir.path() + "/data/relay-identity.json";
  auto made = LoadIdentity(path);
  ASSERT_TRUE(made.has_value()) << made.error().Message;
  EXPECT_EQ(made->HostID().size(), 43u);
  EXPECT_EQ(made->PublicKey().size(), 43u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = readFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\"sign\":\"")) << *text;
  EXPECT_NE(text->find("\",\"noise\":\""), std::string::npos) << *text;

  auto again = LoadIdentity(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->HostID(), made->HostID());
  EXPECT_EQ(again->PublicKey(), made->PublicKey());
  EXPECT_EQ(again->Sign, made->Sign);
  // Nothing but the identity file is left in the folder.
  auto entries = listFolder(dir.path() + "/data");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
}

TEST(Identity, CreatorsRacingOnAFirstStartAllEndWithTheOneSavedIdentity) {
  constexpr int kRounds = 20;
  constexpr int kCreators = 4;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    std::string path = dir.path() + "/data/relay-identity.json";
    std::latch start(kCreators);
    std::vector<std::optional<Result<Identity>>> got(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
      creators.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = LoadIdentity(path);
      });
    }
    for (auto& t : creators) t.join();
    auto saved = LoadIdentity(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message;
    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value() && g->has_value()) << (g ? g->error().Message : "");
      EXPECT_EQ((*g)->HostID(), saved->HostID()) << "round " << round;
      EXPECT_EQ((*g)->PublicKey(), saved->PublicKey()) << "round " << round;
    }
    auto entries = listFolder(dir.path() + "/data");
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 1u) << "a temporary file was left";
  }
}

TEST(Identity, DamagedFileIsReportedAndKept) {
  std::string k31 = base64url(std::string(31, 'a'));
  std::string k32 = base64url(std::string(32, 'a'));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"sign\":\"" + k31 + "\",\"noise\":\"" + k32 + "\"}", "hostlink: damaged identity file"},
      {"{\"sign\":\"" + k32 + "\",\"noise\":\"!!\"}", "hostlink: damaged identity file"},
      {"{\"noise\":\"" + k32 + "\"}", "hostlink: damaged identity file"},
      {"{\"sign\":\"" + k32 + "\",\"noise\":\"" + k31 + "\"}",
       "tunnel: encryption key must be 32 bytes"},
      {"not json", "hostlink: unreadable identity file: "},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string path = dir.path() + "/relay-identity.json";
    ASSERT_TRUE(writeFile(path, c.text).has_value());
    auto got = LoadIdentity(path);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Message.starts_with(c.error)) << got.error().Message;
    EXPECT_EQ(readFile(path).value_or(""), c.text);
  }
}

}  // namespace
}  // namespace brevant::hostlink
