/*
 * Runs installs in temporary folders against a fake update server. A test publishes and signs a
 * package, hands it to installRelease, then looks at the versions folder, the `current` link and
 * the data folder; one test calls the helper directly instead. The installed programs are shell
 * scripts that leave files under BREVANT_DATA_DIR to show that they ran. The helper goes on after
 * installRelease has returned, so its results are polled. release() has to come before request(),
 * which copies the key that release() stored.
 */
#include "shell/updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/proc.h"
#include "base/process.h"
#include "shell/updater/failed_version.h"
#include "shell/updater/update_helper.h"
#include "shell/updater/update_test_support.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::fileText;
using testing::waitFor;

// The line it appends to old-program is the sign that a rollback started the previous version
// again.
constexpr const char* kOldProgram =
    "#!/bin/sh\necho started >> \"$BREVANT_DATA_DIR/old-program\"\n";
// A new version that came up: its window showed the page, so it writes the mark it was
// given.
constexpr const char* kComesUp = "#!/bin/sh\nprintf '0.3.0\\n' > \"$BREVANT_UPDATE_CAME_UP\"\n";
// A new version killed before its window showed the page: its scheduler had written its
// "running" line and its server (a program from the version's own files, in a session of
// its own) runs on.
constexpr const char* kKilledBeforeThePage =
    "#!/bin/sh\n"
    "echo \"$(date +%s) running 0.3.0\" >> \"$BREVANT_DATA_DIR/update.log\"\n"
    "server=$(readlink -f \"$(dirname \"$0\")\")/server-stand-in\n"
    "cp /bin/sleep \"$server\"\n"
    "setsid \"$server\" 600 < /dev/null > /dev/null 2>&1 &\n"
    "echo $! > \"$BREVANT_DATA_DIR/server-pid\"\n"
    // The server runs its own program before the shell ends.
    "until [ \"$(readlink /proc/$!/exe)\" = \"$server\" ]; do sleep 0.01; done\n"
    "kill -9 $$\n";
// Leaves neither the came-up mark nor a log line, so after a rollback the helper's own line is the
// only one in the log.
constexpr const char* kEndsAtOnce = "#!/bin/sh\nexit 3\n";

// A failed ASSERT_TRUE returns from this function only; the calling test runs on with the failure
// recorded.
void writeProgram(const std::string& path, const std::string& text) {
  fs::create_directories(dirName(path));
  ASSERT_TRUE(writeFile(path, text));
  fs::permissions(path, fs::perms::owner_all);
}

// The id of a process that has ended, for the helper to find gone at once.
pid_t endedPid() {
  auto p = Process::start(ProcessSpec{{"/bin/true"}, "", {}, true});
  EXPECT_TRUE(p.has_value());
  if (!p) return 0;
  (*p)->wait();
  // The id is handed out after wait() has returned, so it cannot name a process that is still
  // running.
  return (*p)->pid();
}

// The target comes back as stored in the link, not resolved. A missing link gives an empty string
// instead of an exception, so the comparison in the test fails with a readable value.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Directory order is not defined, so the names are sorted, as text: "0.2.10" comes before
// "0.2.36". Names with a leading dot are listed too, so a staging folder left behind makes a
// comparison fail.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// An install with 0.2.36 current and an older 0.2.10 beside it. The older one tells the endings
// apart: a finished update leaves 0.2.36 and 0.3.0, a rollback or a refusal leaves 0.2.10 and
// 0.2.36.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole test process, so the earlier value is saved here for
    // TearDown to put back.
    oldDataDir_ = std::getenv("BREVANT_DATA_DIR") ? std::getenv("BREVANT_DATA_DIR") : "";
    ::setenv("BREVANT_DATA_DIR", data_.path().c_str(), 1);
    std::string old = root_.file("versions/0.2.36");
    writeProgram(old + "/bin/brevant-code", kOldProgram);
    ASSERT_TRUE(copyFile(BREVANT_UPDATE_HELPER, old + "/bin/brevant-update"));
    fs::permissions(old + "/bin/brevant-update", fs::perms::owner_all);
    ASSERT_TRUE(writeFile(old + "/VERSION", "0.2.36\n"));
    // An empty folder is enough, since no test starts 0.2.10.
    fs::create_directories(root_.file("versions/0.2.10"));
    // The target is relative to the link's own folder, the form in which linkTarget() reads it
    // back.
    fs::create_directory_symlink("versions/0.2.36", root_.file("current"));
  }
  void TearDown() override {
    if (oldDataDir_.empty()) {
      ::unsetenv("BREVANT_DATA_DIR");
    } else {
      ::setenv("BREVANT_DATA_DIR", oldDataDir_.c_str(), 1);
    }
  }

  // A release of the package published with the given entries (signed, unchanged).
  PendingUpdate release(const std::string& version, const Value& entries) {
    std::string key =
        server_.publish(Value::object({{"version", Value(version)}, {"entries", entries}}));
    key_ = key;
    PendingUpdate update;
    update.version = version;
    // Package and signature are read back from the files the server offers, so a test installs the
    // bytes that were published.
    update.package = std::make_shared<std::string>(fileText(server_.file("site/package.tar.gz")));
    update.signature = fileText(server_.file("site/package.tar.gz.minisig"));
    // Shows whether the installation got as far as the hook; a refused one must not.
    update.beforeInstall = [this] { hookRan_ = true; };
    return update;
  }

  InstallRequest request(bool relaunch) {
    InstallRequest r;
    // The link itself, not the version folder it leads to: OtherLayoutsAreRefused shows that a
    // version folder is turned down.
    r.appRoot = root_.file("current");
    r.dataDir = data_.path();
    r.publicKey = key_;
    r.running = "0.2.36";
    r.relaunch = relaunch;
    r.waitForPid = endedPid();
    return r;
  }

  testing::FakeUpdateServer server_;
  brevant::testing::TempDir root_, data_;
  std::string key_;
  bool hookRan_ = false;
  std::string oldDataDir_;
};

TEST_F(Install, RelaunchedVersionThatComesUpStays) {
  PendingUpdate update = release("0.3.0", testing::packageEntries("0.3.0", kComesUp));
  auto installed = installRelease(request(true), update);
  ASSERT_TRUE(installed) << installed.error().Message;
  EXPECT_TRUE(hookRan_);
  // The unpacked files are private to the user.
  struct stat st;
  // No waiting here: the new version is already unpacked under its final name when installRelease
  // returns.
  ASSERT_EQ(::stat(root_.file("versions/0.3.0/VERSION").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so none of them may
  // be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root_.file("versions/0.3.0/bin/brevant-code").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The helper swaps the link, sees the new program come up and keeps the previous version
  // only.
  EXPECT_TRUE(waitFor(
      [&] {
        // The removal of 0.2.10 is the event waited for. The checks after it read once without
        // polling, so they count on the helper having moved the link and removed the mark by then.
        return names(root_.file("versions")) == std::vector<std::string>{"0.2.36", "0.3.0"};
      },
      60s))
      << fileText(data_.file("update.log"));
  EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.3.0");
  // The script writes no "running" line of its own, so any message here would come from a
  // rollback.
  EXPECT_TRUE(testing::logMessages(data_.path()).empty());
  EXPECT_FALSE(fs::exists(data_.file("old-program")));
  // The mark is the helper's to read and goes with it; nothing is held against 0.3.0.
  EXPECT_FALSE(fs::exists(data_.file("update-came-up")));
  EXPECT_FALSE(fs::exists(data_.file("failed-update.json")));
}

// A "running" line is written before any window exists: a version killed after it but
// before its window showed the page did not come up. It is rolled back, its server does
// not outlive it, and it is noted so that it is not offered again.
TEST_F(Install, VersionKilledBeforeItsPageIsRolledBackWithItsServer) {
  PendingUpdate update = release("0.3.0", testing::packageEntries("0.3.0", kKilledBeforeThePage));
  ASSERT_TRUE(installRelease(request(true), update));
  // The old program's file is the event waited for; link, log, folders and the failed version are
  // expected to be settled before the old version starts.
  EXPECT_TRUE(waitFor([&] { return fs::exists(data_.file("old-program")); }, 60s))
      << fileText(data_.file("update.log"));
  EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.2.36");
  // The first message comes from the killed script, the second from the helper. The time in front
  // of each log line is not part of the message.
  EXPECT_EQ(testing::logMessages(data_.path()),
            (std::vector<std::string>{"running 0.3.0", "rolled back to 0.2.36"}));
  std::string pid = fileText(data_.file("server-pid"));
  ASSERT_FALSE(pid.empty());
  // The server has a session of its own, so a signal to the new program's process group would not
  // have reached it. stoll stops at the line end that echo wrote.
  EXPECT_FALSE(processAlive(std::stoll(pid)));
  EXPECT_EQ(names(root_.file("versions")), (std::vector<std::string>{"0.2.10", "0.2.36"}));
  EXPECT_EQ(failedVersion(data_.path()), "0.3.0");
}

TEST_F(Install, NewVersionThatEndsIsRolledBack) {
  // What an installation cut short by the end of the shell left.
  fs::create_directories(root_.file("versions/.staging-cutShort/bin"));
  PendingUpdate update = release("0.3.0", testing::packageEntries("0.3.0", kEndsAtOnce));
  ASSERT_TRUE(installRelease(request(true), update));
  EXPECT_TRUE(waitFor([&] { return fs::exists(data_.file("old-program")); }, 60s))
      << fileText(data_.file("update.log"));
  EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.2.36");
  EXPECT_EQ(testing::logMessages(data_.path()), std::vector<std::string>{"rolled back to 0.2.36"});
  // The staging folder made above has gone as well, although this update was rolled back.
  EXPECT_EQ(names(root_.file("versions")), (std::vector<std::string>{"0.2.10", "0.2.36"}));
  EXPECT_EQ(failedVersion(data_.path()), "0.3.0");
}

// Runs the helper inside the test process, which gives access to its return value and to a wait of
// 500 ms. No package is involved, so the new version is put in place by hand.
TEST_F(Install, SilentNewVersionIsStoppedAndRolledBack) {
  // exec keeps the process id of the shell, so silent-pid names the sleep that has to be stopped.
  writeProgram(root_.file("versions/0.3.0/bin/brevant-code"),
               "#!/bin/sh\necho $$ > \"$BREVANT_DATA_DIR/silent-pid\"\nexec sleep 600\n");
  HelperOptions o;
  o.root = root_.path();
  o.from = "0.2.36";
  o.to = "0.3.0";
  o.dataDir = data_.path();
  o.relaunch = true;
  o.relaunchWait = 500ms;
  EXPECT_EQ(runUpdateHelper(o), 1);
  EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.2.36");
  EXPECT_EQ(testing::logMessages(data_.path()), std::vector<std::string>{"rolled back to 0.2.36"});
  std::string pid = fileText(data_.file("silent-pid"));
  ASSERT_FALSE(pid.empty());
  // The last character is the line end from echo and is cut off: "4321\n" becomes /proc/4321. A
  // killed process keeps its /proc entry until it is reaped, so this asks for both.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.size() - 1)));
  // The old program writes its line in its own time, possibly after the helper has returned.
  EXPECT_TRUE(waitFor([&] { return fs::exists(data_.file("old-program")); }, 60s));
}

// The package holds the program that ends at once, which with a relaunch leads to a rollback. That
// 0.3.0 stays current shows that it was not started.
TEST_F(Install, WithoutRelaunchTheLinkMovesAndNothingStarts) {
  PendingUpdate update = release("0.3.0", testing::packageEntries("0.3.0", kEndsAtOnce));
  ASSERT_TRUE(installRelease(request(false), update));
  EXPECT_TRUE(waitFor(
      [&] {
        return names(root_.file("versions")) == std::vector<std::string>{"0.2.36", "0.3.0"};
      },
      60s));
  EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.3.0");
  EXPECT_TRUE(testing::logMessages(data_.path()).empty());
}

TEST_F(Install, RefusedPackagesLeaveTheInstallAlone) {
  std::string top = "brevant-code-0.3.0/";
  // Adds one bad entry to an otherwise complete 0.3.0 package, so that the entry is the only
  // reason for a refusal.
  auto with = [&](Value entry) {
    Value entries = testing::packageEntries("0.3.0");
    entries.push(entry);
    return entries;
  };
  auto entry = [](std::string name, std::string type, std::string target) {
    return Value::object({{"name", Value(name)}, {"type", Value(type)}, {"target", Value(target)}});
  };
  struct Case {
    const char* what;
    Value entries;
    std::string version;  // announced
    bool tamper;
  };
  // All but the last case carry a valid signature, so their content has to be the reason for the
  // refusal. The leaving link sits in bin/: the first ".." reaches the top folder, the second its
  // parent, the third goes beyond.
  const Case cases[] = {
      {"an absolute name", with(entry("/tmp/brevant-escape", "file", "")), "0.3.0", false},
      {"a name with ..", with(entry(top + "../escape", "file", "")), "0.3.0", false},
      {"a link leaving the folder", with(entry(top + "bin/out", "symlink", "../../../x")), "0.3.0",
       false},
      {"a hard link", with(entry(top + "bin/hard", "hardlink", top + "VERSION")), "0.3.0", false},
      {"a device", with(entry(top + "dev", "chr", "")), "0.3.0", false},
      {"a FIFO", with(entry(top + "fifo", "fifo", "")), "0.3.0", false},
      {"another VERSION inside", testing::packageEntries("0.3.1"), "0.3.0", false},
      {"a changed package", testing::packageEntries("0.3.0"), "0.3.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the flag must not carry over from an earlier one.
    hookRan_ = false;
    PendingUpdate update = release(c.version, c.entries);
    if (c.tamper) {
      // The bit is flipped after signing and in a copy, so the signature still belongs to the
      // unchanged bytes.
      auto changed = std::make_shared<std::string>(*update.package);
      (*changed)[changed->size() / 2] ^= 1;
      update.package = changed;
    }
    auto installed = installRelease(request(true), update);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(hookRan_);
    EXPECT_EQ(linkTarget(root_.file("current")), "versions/0.2.36");
    // Neither 0.3.0 nor a staging folder may remain, or it would also disturb the cases that
    // follow.
    EXPECT_EQ(names(root_.file("versions")), (std::vector<std::string>{"0.2.10", "0.2.36"}));
    EXPECT_FALSE(fs::exists(root_.file("escape")));
  }
  EXPECT_FALSE(fs::exists("/tmp/brevant-escape"));
}

TEST_F(Install, OtherLayoutsAreRefused) {
  PendingUpdate update = release("0.3.0", testing::packageEntries("0.3.0"));
  brevant::testing::TempDir plain;
  InstallRequest r = request(true);
  // A folder without any versions, and a version folder named directly instead of through
  // `current`.
  for (const std::string& appRoot : {plain.path(), root_.file("versions/0.2.10")}) {
    SCOPED_TRACE(appRoot);
    r.appRoot = appRoot;
    auto installed = installRelease(r, update);
    ASSERT_FALSE(installed);
    // The package itself is good, so the wording has to show that the layout was the reason.
    EXPECT_NE(installed.error().Message.find("updatable install"), std::string::npos)
        << installed.error().Message;
    EXPECT_FALSE(hookRan_);
  }
}

}  // namespace
}  // namespace brevant::shell
