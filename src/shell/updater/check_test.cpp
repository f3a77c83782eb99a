/*
 * Exercises the update pass against a fake server and a temporary data folder. A typical test
 * publishes a release, gets back the key that goes into the config, runs checkAndDownload, and
 * then judges the outcome, the log messages and the requests the server saw. The request count
 * tells a refusal before the download from one after it. Tests that loop over cases share one
 * server and one folder, so leftovers of the case before are removed or subtracted.
 */
#include "shell/updater/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "shell/updater/failed_version.h"
#include "shell/updater/update_test_support.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateServer;
using testing::logMessages;
using testing::packageEntries;

// The map is moved into the returned function, so the environment outlives the call; a name that
// is not in it reads as unset, which differs from set but empty.
Environment envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The announced version and the version inside the package are separate, so a test can make the
// two disagree.
Value release(const std::string& version, const std::string& packaged) {
  return Value::object({{"version", Value(version)}, {"entries", packageEntries(packaged)}});
}

// googletest builds a new fixture for each test, so server and folder start fresh per test but are
// shared by the cases inside one loop.
class UpdateCheck : public ::testing::Test {
 protected:
  // With the default empty environment, a BREVANT_UPDATE_URL set on the machine that runs the
  // tests cannot steer the pass.
  CheckOutcome check(const UpdaterConfig& config, std::optional<std::string> pending = {},
                     const Environment& env = envOf({})) {
    CheckRequest request;
    request.dataDir = data_.path();
    request.pendingVersion = std::move(pending);
    return checkAndDownload(config, request, env);
  }
  std::vector<std::string> log() { return logMessages(data_.path()); }

  FakeUpdateServer server_;
  brevant::testing::TempDir data_;
};

TEST_F(UpdateCheck, DownloadsAndVerifiesANewerRelease) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Log lines add up over the loop, and the exact comparison below would also see those of the
    // first signature kind.
    std::filesystem::remove(data_.file("update.log"));
    Value r = release("0.3.0", "0.3.0");
    r.set("legacy", Value(legacy));
    std::string key = server_.publish(r);
    auto outcome = check(server_.config(key));
    auto* done = std::get_if<Downloaded>(&outcome);
    ASSERT_NE(done, nullptr) << testing::fileText(data_.file("update.log"));
    EXPECT_EQ(done->update.version, "0.3.0");
    EXPECT_EQ(*done->update.package, testing::fileText(server_.file("site/package.tar.gz")));
    EXPECT_EQ(log(), (std::vector<std::string>{"downloading 0.3.0", "ready 0.3.0"}));
  }
}

TEST_F(UpdateCheck, RefusedDownloadsKeepNothing) {
  // Published under other.json with the key named other, so it yields a second public key while
  // latest.json remains for the releases of the cases.
  std::string otherKey = server_.publish(Value::object({{"version", Value("0.1.0")},
                                                        {"entries", packageEntries("0.1.0")},
                                                        {"key", Value("other")},
                                                        {"manifest", Value("other.json")}}));
  struct Case {
    const char* what;
    Value change;  // members set on the release
    bool wrongKey;
    std::chrono::milliseconds stall;
    const char* reason;  // the start of the text after "download failed: "
  };
  // An empty reason accepts any text after the prefix, for failures whose wording this test does
  // not fix. The announced size of 40 becomes the transfer's cap, so a longer body is refused, and
  // the stalled package gets 1s instead of 60s so that the test need not wait a minute.
  const Case cases[] = {
      {"another key", Value::object(), true, 60s, "the signature was made with another key"},
      {"tampered package", Value::object({{"tamper", Value("archive")}}), false, 60s,
       "the package does not match its signature"},
      {"tampered trusted comment", Value::object({{"tamper", Value("comment")}}), false, 60s,
       "the trusted comment does not match"},
      {"an older signed package under a newer manifest",
       Value::object({{"entries", packageEntries("0.2.30")}}), false, 60s,
       "the package holds version 0.2.30, not the announced 0.3.0"},
      {"a package below the announced version",
       Value::object({{"entries", packageEntries("0.2.99")}}), false, 60s,
       "the package holds version 0.2.99"},
      {"a truncated package", Value::object({{"prefix", Value("/short")}}), false, 60s, ""},
      {"a body longer than announced", Value::object({{"size", Value(40)}}), false, 60s, ""},
      {"a stalled package", Value::object({{"prefix", Value("/stall")}}), false, 1s, ""},
      {"a redirect to http", Value::object({{"prefix", Value("/to-http")}}), false, 60s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(data_.file("update.log"));
    Value r = release("0.3.0", "0.3.0");
    // The case's members are laid over a valid release, so each case departs from it only in what
    // it names.
    assign(r, c.change);
    std::string key = server_.publish(r);
    UpdaterConfig config = server_.config(c.wrongKey ? otherKey : key);
    config.stall = c.stall;
    auto outcome = check(config, "0.2.50");
    EXPECT_TRUE(std::holds_alternative<CheckFailed>(outcome));
    auto lines = log();
    // Two lines show that the manifest was accepted and the refusal came from the package stage.
    ASSERT_EQ(lines.size(), 2u) << testing::fileText(data_.file("update.log"));
    EXPECT_EQ(lines[0], "downloading 0.3.0");
    EXPECT_TRUE(lines[1].starts_with("download failed: " + std::string(c.reason))) << lines[1];
  }
}

TEST_F(UpdateCheck, NothingNewerFetchesNoPackage) {
  struct Case {
    const char* announced;
    std::optional<std::string> pending;
  };
  // 0.2.9 guards against comparing versions as text, where it would sort above 0.2.36; as numbers,
  // 9 is below 36. The third case is a release that is already pending.
  const Case cases[] = {{"0.2.36", std::nullopt}, {"0.2.9", std::nullopt}, {"0.3.0", "0.3.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    std::string key = server_.publish(release(c.announced, c.announced));
    auto before = server_.requests().size();
    auto outcome = check(server_.config(key), c.pending);
    EXPECT_TRUE(std::holds_alternative<NothingNew>(outcome));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), "https /latest.json");
    EXPECT_TRUE(log().empty());
  }
}

// Plain http is spoken only to this machine: an update address on the local server, and a
// package there, are fetched; plain http anywhere else is refused before anything is asked.
TEST_F(UpdateCheck, PlainHttpOnlyToThisMachine) {
  const std::string plainPackage = server_.plainOrigin() + "/package.tar.gz";
  const std::string plainManifest = server_.plainOrigin() + "/latest.json";
  struct Case {
    const char* what;
    std::string setting;  // BREVANT_UPDATE_URL; empty: desktop.json's updateUrl
    std::string address;  // the update address
    std::string package;  // the package address announced; empty: the https one
    const char* outcome;  // "ready", "refused" (nothing asked) or a "check failed: " text
  };
  const Case cases[] = {
      {"an http address on this machine", "1", plainManifest, plainPackage, "ready"},
      {"the same in desktop.json", "", plainManifest, "", "ready"},
      {"an http address elsewhere", "1", "http://192.0.2.1/latest.json", "", "refused"},
      {"an http address with a user", "1", "http://u@" + plainManifest.substr(7), "", "refused"},
      {"an http package elsewhere", "1", server_.origin() + "/latest.json",
       "http://192.0.2.1/package.tar.gz",
       "check failed: the manifest's package address is neither https nor http to this "
       "machine"},
      {"a redirect to http", "", server_.origin() + "/to-http/latest.json", "", "check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(data_.file("update.log"));
    Value r = release("0.3.0", "0.3.0");
    if (!c.package.empty()) r.set("url", Value(c.package));
    std::string key = server_.publish(r);
    auto before = server_.requests().size();
    // desktop.json is written in every case, with the same address the setting gets, so an empty
    // setting only changes where the address is read from.
    ASSERT_TRUE(writeFile(data_.file("desktop.json"),
                          stringify(Value::object({{"updateUrl", Value(c.address)}}))));
    auto env = envOf(c.setting.empty()
                         ? std::map<std::string, std::string>{}
                         : std::map<std::string, std::string>{{"BREVANT_UPDATE_URL", c.address}});
    auto outcome = check(server_.config(key), {}, env);
    auto requests = server_.requests();
    // Drops what earlier cases asked, so front and back are the first and last request of this
    // pass alone.
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    std::string expected = c.outcome;
    if (expected == "ready") {
      ASSERT_TRUE(std::holds_alternative<Downloaded>(outcome))
          << testing::fileText(data_.file("update.log"));
      EXPECT_EQ(log(), (std::vector<std::string>{"downloading 0.3.0", "ready 0.3.0"}));
      EXPECT_EQ(requests.front(), "http /latest.json");
      EXPECT_EQ(requests.back(),
                c.package.empty() ? "https /package.tar.gz" : "http /package.tar.gz");
    } else if (expected == "refused") {
      EXPECT_TRUE(std::holds_alternative<CheckFailed>(outcome));
      EXPECT_TRUE(requests.empty());
      EXPECT_TRUE(log().empty());
    } else {
      EXPECT_TRUE(std::holds_alternative<CheckFailed>(outcome));
      ASSERT_EQ(log().size(), 1u);
      EXPECT_TRUE(log()[0].starts_with(expected)) << log()[0];
      ASSERT_FALSE(requests.empty());
      EXPECT_TRUE(requests.front().starts_with("https /")) << requests.front();
    }
  }
}

TEST_F(UpdateCheck, AnnouncedVersionMustBeSemanticVersionText) {
  // The first case would put a second, made-up line into the log if the version were written there
  // unchecked; the others are a pre-release part of 60 letters, a character outside ASCII, a
  // leading v and a missing third number.
  const std::string cases[] = {"0.3.0\n9 ready 9.9.9", "0.3.0-" + std::string(60, 'a'),
                               "0.3.0-\xEA\xB0\x80", "v0.3.0", "0.3"};
  for (const std::string& version : cases) {
    SCOPED_TRACE(version);
    std::filesystem::remove(data_.file("update.log"));
    std::string key = server_.publish(release(version, "0.3.0"));
    auto outcome = check(server_.config(key));
    EXPECT_TRUE(std::holds_alternative<CheckFailed>(outcome));
    EXPECT_EQ(log(), std::vector<std::string>{
                         "check failed: the manifest's version is not a semantic version"});
  }
}

TEST_F(UpdateCheck, PackageAboveTheCapIsNotFetched) {
  std::string key = server_.publish(release("0.3.0", "0.3.0"));
  UpdaterConfig config = server_.config(key);
  // 100 bytes is below the size of the published package, so readManifest refuses the announced
  // size after a single request.
  config.limits.packageBytes = 100;
  auto before = server_.requests().size();
  EXPECT_TRUE(std::holds_alternative<CheckFailed>(check(config)));
  EXPECT_EQ(server_.requests().size(), before + 1);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].starts_with("check failed: the manifest's package size")) << log()[0];
}

// A manifest may announce any size up to the cap; memory is taken only for the bytes that
// arrive. The cap here is far beyond what any allocator grants at once.
TEST_F(UpdateCheck, TheAnnouncedSizeTakesNoMemoryUpFront) {
  // 1 << 41 is 2,199,023,255,552 bytes, a power of two that a double holds exactly, so the JSON
  // number and the text in the expected log line agree.
  constexpr uint64_t kAnnounced = uint64_t{1} << 41;
  Value r = release("0.3.0", "0.3.0");
  r.set("size", Value(static_cast<double>(kAnnounced)));
  std::string key = server_.publish(r);
  UpdaterConfig config = server_.config(key);
  // Only a size above the cap is refused, so an equal one gets through to the download.
  config.limits.packageBytes = kAnnounced;
  EXPECT_TRUE(std::holds_alternative<CheckFailed>(check(config)));
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "downloading 0.3.0", "download failed: the package is shorter than the announced " +
                                         std::to_string(kAnnounced) + " bytes"}));
}

// A version that was rolled back is not fetched again, nor any version below it; a newer
// one is, and a note that cannot be read holds nothing back.
TEST_F(UpdateCheck, AVersionThatFailedIsPassedOverUntilANewerOne) {
  struct Case {
    const char* note;  // failed-update.json; nullptr: none
    const char* announced;
    bool downloaded;
  };
  // Against a note of 0.3.0, the same version and 0.2.40 are held back and 0.3.1 is not. A
  // pre-release ranks below its release, so a failed 0.3.0-beta lets 0.3.0 through.
  const Case cases[] = {
      {R"({"version":"0.3.0"})", "0.3.0", false},
      {R"({"version":"0.3.0"})", "0.2.40", false},
      {R"({"version":"0.3.0"})", "0.3.1", true},
      {R"({"version":"0.3.0-beta"})", "0.3.0", true},
      {R"({"version":"not a version"})", "0.3.0", true},
      {"[", "0.3.0", true},
      {nullptr, "0.3.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.note ? c.note : "no note") + " / " + c.announced);
    std::filesystem::remove(data_.file("update.log"));
    // The last case expects no note at all, so the one from the case before has to go before the
    // optional write.
    std::filesystem::remove(data_.file("failed-update.json"));
    if (c.note) {
      ASSERT_TRUE(writeFile(data_.file("failed-update.json"), c.note));
    }
    std::string key = server_.publish(release(c.announced, c.announced));
    auto before = server_.requests().size();
    auto outcome = check(server_.config(key));
    if (c.downloaded) {
      EXPECT_TRUE(std::holds_alternative<Downloaded>(outcome))
          << testing::fileText(data_.file("update.log"));
      EXPECT_EQ(server_.requests().size(), before + 2);
    } else {
      EXPECT_TRUE(std::holds_alternative<NothingNew>(outcome));
      EXPECT_TRUE(log().empty());
      // The manifest only: the package is never asked for.
      EXPECT_EQ(server_.requests().size(), before + 1);
    }
  }
}

TEST(FailedVersion, TheNoteIsWrittenOwnerOnlyAndReadBack) {
  brevant::testing::TempDir data;
  EXPECT_FALSE(failedVersion(data.path()));
  ASSERT_TRUE(rememberFailedVersion(data.path(), "0.3.0"));
  EXPECT_EQ(failedVersion(data.path()), "0.3.0");
  EXPECT_TRUE(passedOver(data.path(), "0.3.0"));
  EXPECT_FALSE(passedOver(data.path(), "0.3.1"));
  struct stat st;
  ASSERT_EQ(::stat(data.file("failed-update.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdateCheck, CopyInstanceWithoutAddressAsksNothing) {
  CheckRequest request;
  request.dataDir = data_.path();
  request.copyInstance = true;
  // The pass returns before the key is parsed, so its text plays no part.
  auto outcome = checkAndDownload(server_.config("unused"), request, envOf({}));
  EXPECT_TRUE(std::holds_alternative<NothingNew>(outcome));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(UpdateAddress, SettingThenDesktopFile) {
  brevant::testing::TempDir data;
  auto desktop = [&](const std::string& text) {
    ASSERT_TRUE(writeFile(data.file("desktop.json"), text));
  };
  desktop(R"({"updateUrl":"https://a.example/latest.json"})");
  // A setting that does not parse yields none even though the file holds a good address; an empty
  // one, next, counts as unset and lets the file answer.
  EXPECT_FALSE(updateAddress(data.path(), envOf({{"BREVANT_UPDATE_URL", "not a url"}})));
  auto fromFile = updateAddress(data.path(), envOf({{"BREVANT_UPDATE_URL", ""}}));
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->host, "a.example");
  auto fromSetting =
      updateAddress(data.path(), envOf({{"BREVANT_UPDATE_URL", "https://127.0.0.1:9/x"}}));
  ASSERT_TRUE(fromSetting);
  EXPECT_EQ(fromSetting->host, "127.0.0.1");
  // A number is not accepted as an address, and the bytes EF BB BF are a UTF-8 byte order mark,
  // with which the file yields no address either.
  for (const char* text : {R"({"updateUrl":5})", R"({"updateUrl":""})",
                           "\xEF\xBB\xBF{\"updateUrl\":\"https://a.example/\"}"}) {
    SCOPED_TRACE(text);
    desktop(text);
    EXPECT_FALSE(updateAddress(data.path(), envOf({})));
  }
}

}  // namespace
}  // namespace brevant::shell
