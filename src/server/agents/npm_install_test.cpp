/*
 * Runs real installs against a fake registry process and a temporary tools folder, and judges them
 * by what they leave behind. A test publishes versions, some with a "tamper" word that has the
 * registry serve them spoiled, calls installPackage, and then looks at the error text, the
 * `current` link, the folder listing and the marks that packaged programs write when run. The
 * fixture starts the registry before each test body and stops it afterwards; each publish rewrites
 * the whole catalog while the registry is running. The address test stands apart and needs only a
 * temporary home folder.
 */
#include "server/agents/npm_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/line_process.h"
#include "server/agents/texts.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The fake registry of tests/fakes, serving what the catalog file says.
class FakeRegistry {
 public:
  explicit FakeRegistry(const TempDir& tmp)
      : catalog_(tmp.file("registry.json")), log_(tmp.file("registry.log")) {
    writeCatalog(Value::object());
    auto started = startLineProcess(command(Context{stop_.get_token()}, "/usr/bin/python3",
                                            {testing::testTools() + "/fakes/fake-npm-registry",
                                             "--catalog", catalog_, "--log", log_}),
                                    [this](std::string line) {
                                      // Runs on the line reader's thread. hello_ is filled before
                                      // ready_ fires, so the waiting constructor finds it
                                      // complete, and later lines are dropped so that it never
                                      // changes under a test.
                                      if (ready_.fired()) return;
                                      hello_ = parseObj(line);
                                      ready_.fire();
                                    },
                                    {}, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().Message);
    if (started) process_ = *started;
    EXPECT_TRUE(ready_.waitFor(30s)) << "the fake registry did not start";
  }
  ~FakeRegistry() {
    stop_.request_stop();
    // The line callback uses members of this object, so the destructor waits for done, which fires
    // after the line reader has finished.
    if (process_) process_->done().waitFor(30s);
  }

  void writeCatalog(const Value& catalog) {
    ASSERT_TRUE(replaceFile(catalog_, stringify(catalog)));
  }
  std::string address() const { return str(hello_, "address"); }
  PinnedKey key() const {
    Value k = arr(hello_, "keys").at(0);
    return {str(k, "keyid"), str(k, "key"), ""};
  }
  std::vector<Value> requests() const { return testing::readLog(log_); }

 private:
  std::string catalog_, log_;
  std::stop_source stop_;
  Signal ready_;
  Value hello_;
  std::shared_ptr<LineProcess> process_;
};

// The leading "::" is needed: inside brevant, plain testing names brevant::testing.
class NpmInstall : public ::testing::Test {
 protected:
  NpmInstall() : registry_(tmp_) {
    std::filesystem::create_directories(marks());
    versions_ = Value::object();
  }

  std::string marks() const { return tmp_.file("marks"); }
  std::string tools() const { return tmp_.file("data/tools"); }
  std::string folder() const { return tools() + "/claude"; }

  // Adds a version of the package "@fake/claude-linux-x64" to the registry.
  void publish(const std::string& version, Value entry = Value::object()) {
    if (!entry.contains("program")) entry.set("program", Value("bin/claude"));
    // Versions add up over a test, since each call writes the whole catalog anew from versions_; a
    // repeated version replaces its entry.
    versions_.set(version, entry);
    Value catalog = Value::object();
    catalog.set("marks", Value(marks()));
    Value pkg = Value::object();
    pkg.set("versions", versions_);
    Value packages = Value::object();
    packages.set("@fake/claude-linux-x64", pkg);
    catalog.set("packages", packages);
    registry_.writeCatalog(catalog);
  }

  // Trusts the key the registry announced at its start. Another program changes the folder and the
  // refusal texts, while the package stays the same.
  InstallRequest request(const std::string& version, const std::string& program = "claude") {
    InstallRequest r;
    r.access.registry = registry_.address();
    r.access.keys = {registry_.key()};
    r.name = "@fake/claude-linux-x64";
    r.version = version;
    r.toolsDir = tools();
    r.program = program;
    r.executable = "bin/claude";
    return r;
  }

  std::string current() const {
    auto link = std::filesystem::read_symlink(folder() + "/current", ec_);
    return ec_ ? "" : link.string();
  }

  // The names in the program's folder, sorted.
  std::vector<std::string> entries(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path, ec_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The lines a packaged program wrote when run.
  std::vector<std::string> marksOf(const std::string& version) const {
    std::vector<std::string> lines;
    // The "/" of the package name appears as "+" in the file name. A version that never ran has no
    // file, and the result is empty.
    std::ifstream in(marks() + "/@fake+claude-linux-x64@" + version);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared before registry_, whose constructor writes into it; it is also destroyed after it, so
  // the child is stopped before its files are removed.
  TempDir tmp_;
  FakeRegistry registry_;
  Value versions_;
  mutable std::error_code ec_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(NpmInstall, InstallsAVerifiedVersionAndKeepsThePreviousOneOnUpdate) {
  publish("1.0.0", parseObj(R"({"files": {"lib/readme.txt": "hello"}})"));
  auto first = installPackage(request("1.0.0"));
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_EQ(current(), "1.0.0");
  EXPECT_EQ(first->executable, folder() + "/current/bin/claude");
  EXPECT_EQ(first->previous, "");
  EXPECT_EQ(modeOf(folder() + "/1.0.0/bin/claude"), 0700u);
  EXPECT_EQ(modeOf(folder() + "/1.0.0/lib/readme.txt"), 0600u);
  EXPECT_EQ(modeOf(folder() + "/1.0.0/lib"), 0700u);
  EXPECT_EQ(marksOf("1.0.0"), std::vector<std::string>{"--version"});

  publish("1.1.0");
  auto second = installPackage(request("1.1.0"));
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_EQ(current(), "1.1.0");
  EXPECT_EQ(second->previous, "1.0.0");
  EXPECT_EQ(entries(folder()), (std::vector<std::string>{"1.0.0", "1.1.0", "current"}));

  publish("1.2.0");
  ASSERT_TRUE(installPackage(request("1.2.0")));
  // Only the version that was current before the install is kept beside the new one, so 1.0.0 is
  // gone by the third.
  EXPECT_EQ(entries(folder()), (std::vector<std::string>{"1.1.0", "1.2.0", "current"}));

  // Installing the current version again asks the registry nothing.
  size_t asked = registry_.requests().size();
  ASSERT_TRUE(installPackage(request("1.2.0")));
  EXPECT_EQ(registry_.requests().size(), asked);

  for (const Value& r : registry_.requests()) {
    EXPECT_FALSE(obj(r, "headers").contains("authorization")) << stringify(r);
    EXPECT_FALSE(obj(r, "headers").contains("cookie")) << stringify(r);
  }
}

TEST_F(NpmInstall, AVersionWithoutSignaturesIsRefused) {
  publish("1.0.0", parseObj(R"({"tamper": "unsigned"})"));
  auto r = installPackage(request("1.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, kUnsignedRefused);
  EXPECT_EQ(current(), "");
  EXPECT_TRUE(marksOf("1.0.0").empty());
  EXPECT_FALSE(std::filesystem::exists(folder() + "/1.0.0", ec_));
}

// With unsigned versions allowed, one without signatures installs and is marked so; every
// other check still holds, and a signed version is not marked.
TEST_F(NpmInstall, AllowingUnsignedVersionsAcceptsOnlyMissingSignatures) {
  struct Case {
    const char* tamper;  // "" for a signed, sound version
    bool installs;
    bool markedUnsigned;
  };
  const Case cases[] = {
      {"unsigned", true, true},     {"", true, false},           {"signature", false, false},
      {"unknownKey", false, false}, {"integrity", false, false}, {"dotdot", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    // A fresh number per case, from 3.0.0 to 3.0.5, keeps an install from ending early because its
    // version is already current.
    std::string version = "3.0." + std::to_string(n++);
    Value entry = Value::object();
    if (*c.tamper != '\0') entry.set("tamper", Value(c.tamper));
    publish(version, entry);
    InstallRequest allowing = request(version);
    // Set for the signed case too, which shows that the mark follows the version and not the
    // setting.
    allowing.access.allowUnsigned = true;
    auto r = installPackage(allowing);
    ASSERT_EQ(r.has_value(), c.installs) << (r ? "" : r.error().Message);
    if (!r) continue;
    EXPECT_EQ(r->installedUnsigned, c.markedUnsigned);
    EXPECT_EQ(current(), version);
    EXPECT_EQ(currentInstalledUnsigned(tools(), "claude"), c.markedUnsigned);
    // Asked again while current, the install still knows how it came.
    auto again = installPackage(allowing);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->installedUnsigned, c.markedUnsigned);
  }
}

TEST_F(NpmInstall, RefusalsKeepCurrentRunNothingAndLeaveNothing) {
  struct Case {
    const char* tamper;
    const char* program;
    std::string_view text;  // empty: the transfer's own text
  };
  const Case cases[] = {
      {"integrity", "claude", kClaudeNotOfficial},
      {"signature", "claude", kSignatureMismatch},
      {"unknownKey", "claude", kSignatureMismatch},
      {"truncate", "claude", ""},
      {"absolute", "claude", kClaudeNotOfficial},
      {"dotdot", "claude", kClaudeNotOfficial},
      {"linkOut", "claude", kClaudeNotOfficial},
      {"hardlink", "claude", kClaudeNotOfficial},
      {"device", "claude", kClaudeNotOfficial},
      {"fifo", "claude", kClaudeNotOfficial},
      {"badVersion", "claude", kClaudeNotOfficial},
      {"integrity", "node", kNodeNotOfficial},
      {"dotdot", "node", kNodeArchiveInvalid},
      {"integrity", "codex", kSignatureMismatch},
      {"fifo", "codex", kSignatureMismatch},
      {"unsigned", "claude", kUnsignedRefused},
      {"damaged", "claude", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.tamper);
    // Case 1 installs 1.0.1 while 1.0.0 from case 0 stays beside it, then tries 2.0.1. The numbers
    // never repeat across programs because the marks files are named by package and version only.
    std::string good = "1.0." + std::to_string(n);
    std::string bad = "2.0." + std::to_string(n);
    ++n;
    publish(good);
    ASSERT_TRUE(installPackage(request(good, c.program)));
    std::string programFolder = tools() + "/" + c.program;
    // Taken after the sound install and with any previous version in it, so the later comparison
    // also catches a refusal that removed a kept version or left a temporary entry.
    auto before = entries(programFolder);
    Value entry = Value::object();
    entry.set("tamper", Value(c.tamper));
    publish(bad, entry);

    auto r = installPackage(request(bad, c.program));
    ASSERT_FALSE(r);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message, c.text);
    } else {
      EXPECT_FALSE(r.error().Message.empty());
    }
    EXPECT_EQ(std::filesystem::read_symlink(programFolder + "/current", ec_).string(), good);
    EXPECT_EQ(entries(programFolder), before);
    // A wrong version number shows only when the program is run, so this case alone leaves a mark;
    // the others are refused before the trial run.
    if (std::string_view(c.tamper) == "badVersion") {
      EXPECT_EQ(marksOf(bad), std::vector<std::string>{"--version"});
    } else {
      EXPECT_TRUE(marksOf(bad).empty());
    }
  }
  // The folder listings above cannot see files unpacked elsewhere, so these places outside the
  // program folders are checked on their own.
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("outside"), ec_));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("data/tools/escaped"), ec_));
  EXPECT_FALSE(std::filesystem::exists("/tmp/fake-npm-absolute", ec_));
}

TEST_F(NpmInstall, AKeyPastItsExpiryVouchesOnlyForVersionsPublishedBefore) {
  publish("1.0.0", parseObj(R"({"published": "2025-06-01T00:00:00.000Z"})"));
  publish("1.1.0", parseObj(R"({"published": "2025-08-01T00:00:00.000Z"})"));
  auto expiring = [&](const std::string& version) {
    InstallRequest r = request(version);
    // The expiry lies between the two publish times, one month from each, so under the same key
    // 1.0.0 passes and 1.1.0 is refused.
    r.access.keys[0].expires = "2025-07-01T00:00:00.000Z";
    return r;
  };
  ASSERT_TRUE(installPackage(expiring("1.0.0")));
  auto refused = installPackage(expiring("1.1.0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, kSignatureMismatch);
  EXPECT_EQ(current(), "1.0.0");
}

TEST_F(NpmInstall, AMissingPackageOrVersionIsRefusedWithItsText) {
  auto r = installPackage(request("1.0.0"));
  ASSERT_FALSE(r);
  // No package is published yet, so the document request itself fails and its status fills the
  // "%d" of the text.
  EXPECT_EQ(r.error().Message, "내려받지 못했습니다 (404)");
  publish("1.0.0");
  auto unknown = installPackage(request("9.9.9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message, kClaudeInfoUnreadable);
}

TEST_F(NpmInstall, AHangingRegistryFailsAtTheStallLimit) {
  publish("1.0.0");
  ASSERT_TRUE(installPackage(request("1.0.0")));
  publish("1.1.0");
  // Replaces the whole catalog after 1.0.0 is installed, so there is a `current` for the failure
  // to leave alone.
  registry_.writeCatalog(parseObj(R"({"hang": true})"));
  InstallRequest r = request("1.1.0");
  r.access.limits.connect = 2s;
  r.access.limits.stall = 1s;
  // Shortened from the default of 300 seconds, as the stall limit is from 60, so that the test
  // ends soon.
  r.access.limits.document = 2s;
  auto got = installPackage(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(current(), "1.0.0");
  EXPECT_EQ(entries(folder()), (std::vector<std::string>{"1.0.0", "current"}));
}

TEST_F(NpmInstall, AStopRequestAbortsTheDownload) {
  registry_.writeCatalog(parseObj(R"({"hang": true})"));
  std::stop_source stop;
  InstallRequest r = request("1.0.0");
  r.access.stop = stop.get_token();
  std::optional<Result<InstalledProgram>> got;
  std::thread installer([&] { got = installPackage(r); });
  // The stop waits for a logged request so that it meets a download under way, not an install that
  // has yet to start.
  EXPECT_TRUE(testing::eventually([&] { return !registry_.requests().empty(); }, 30s));
  stop.request_stop();
  installer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST(RegistryAddress, SettingThenTheUsersNpmrcThenThePublicRegistry) {
  TempDir home;
  EXPECT_EQ(registryAddress("", home.path()), "https://registry.npmjs.org");
  // The token line must not be taken for the registry although its key contains that word; the
  // spaces around "=" and the final slash must go.
  testing::writeText(home.file(".npmrc"),
                     "; comment\n//registry.example.org/:_authToken=secret\n"
                     "registry = https://mirror.example.org/npm/\n");
  EXPECT_EQ(registryAddress("", home.path()), "https://mirror.example.org/npm");
  EXPECT_EQ(registryAddress("http://127.0.0.1:4873", home.path()), "http://127.0.0.1:4873");
  // A plain http address of another host is passed over for the public registry, while the
  // loopback one above was accepted.
  testing::writeText(home.file(".npmrc"), "registry=http://mirror.example.org/\n");
  EXPECT_EQ(registryAddress("", home.path()), "https://registry.npmjs.org");
}

}  // namespace
}  // namespace brevant
