#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/sync.h"
#include "platform/descriptor_limit.h"
#include "platform/host.h"
#include "platform/keep_awake.h"
#include "platform/mapped_file.h"
#include "platform/reveal_folder.h"
#include "support/temp_dir.h"

namespace brevant::platform {
namespace {

using namespace std::chrono_literals;

// A temporary folder with fake programs in it, removed afterwards.
class Fakes {
 public:
  std::string path(const std::string& name) const { return dir_.file(name); }
  // A shell script named `name`; returns its path.
  std::string program(const std::string& name, const std::string& body) const {
    std::string p = path(name);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  testing::TempDir dir_;
};

// ---- this PC and its processes ----

TEST(Host, TheProgramsOwnFileAndBuildTime) {
  std::string program = programPath();
  ASSERT_FALSE(program.empty());
  struct stat st;
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(programBuilt(),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  EXPECT_EQ(processProgram(::getpid()), program);
}

// ---- keep-awake ----

TEST(KeepAwake, HoldLastsUntilRelease) {
  Fakes f;
  KeepAwakePrograms p;
  // Records its arguments and pid, then runs the command after the options as the real
  // inhibitor does.
  p.inhibit = f.program("inhibit", "printf '%s\\n' \"$@\" > " + f.path("args") + "\n" +
                                       "echo $$ > " + f.path("pid") + "\n" +
                                       "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
                                       "exec \"$@\"");
  auto hold = systemHoldAwake(p);
  ASSERT_TRUE(hold) << hold.error().Message;
  std::string args = f.read("args");
  EXPECT_NE(args.find("--what=sleep\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--mode=block\n"), std::string::npos) << args;
  pid_t pid = std::stoi(f.read("pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the hold is kept while not released";

  (*hold)->release();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  (*hold)->release();  // a second release does nothing
}

TEST(KeepAwake, RefusalsAreErrors) {
  Fakes f;
  struct Case {
    const char* name;
    std::string inhibit;
    const char* want;  // a part of the message
    bool unavailable;  // the PC has no way to hold itself awake at all
  } cases[] = {
      {"refused by the system",
       f.program("refuses", "echo 'Failed to inhibit: Access denied' >&2; exit 1"),
       "Failed to inhibit: Access denied", false},
      {"silent failure", f.program("silent", "exit 3"), "exit status 3", false},
      {"no answer", f.program("hangs", "exec sleep 1000"), "no answer in time", false},
      {"missing program", f.path("absent"), "absent", true},
      {"no system bus",
       f.program("nobus", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1"),
       "Failed to connect to bus", true},
      {"no systemd",
       f.program("nosystemd",
                 "echo 'System has not been booted with systemd as init system (PID 1).' >&2\n"
                 "exit 1"),
       "not been booted with systemd", true},
  };
  for (const Case& c : cases) {
    KeepAwakePrograms p;
    p.inhibit = c.inhibit;
    // Only the hung program waits out its time; the others must answer, however slowly a
    // loaded machine starts them.
    p.timeout = std::string_view(c.want) == "no answer in time" ? 200ms : 60s;
    auto hold = systemHoldAwake(p);
    ASSERT_FALSE(hold) << c.name;
    EXPECT_NE(hold.error().Message.find(c.want), std::string::npos)
        << c.name << ": " << hold.error().Message;
    EXPECT_EQ(hold.error().Code == kHoldUnavailable, c.unavailable) << c.name;
  }
}

// ---- revealing a folder ----

// Waits for a file the fake opener writes after revealFolder returned.
std::string waitForFile(const Fakes& f, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = f.read(name);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::yield();
  }
  return {};
}

TEST(RevealFolder, FileManagerOverTheBus) {
  Fakes f;
  std::string folder = f.path("a b'c");
  std::filesystem::create_directory(folder);
  RevealPrograms p;
  p.gdbus = f.program("gdbus", "printf '%s\\n' \"$@\" > " + f.path("bus"));
  p.opener = f.program("opener", "echo \"$@\" > " + f.path("opened"));
  ASSERT_TRUE(revealFolder(folder, p));
  std::string bus = f.read("bus");
  EXPECT_NE(bus.find("org.freedesktop.FileManager1.ShowFolders\n['" + fileURI(folder) + "']\n"),
            std::string::npos)
      << bus;
  EXPECT_TRUE(fileURI(folder).starts_with("file:///")) << fileURI(folder);
  EXPECT_TRUE(fileURI(folder).ends_with("/a%20b%27c")) << fileURI(folder);
  EXPECT_FALSE(std::filesystem::exists(f.path("opened")));
}

TEST(RevealFolder, OpenerWhenNoFileManagerAnswers) {
  Fakes f;
  std::string folder = f.path("work");
  std::filesystem::create_directory(folder);
  RevealPrograms p;
  p.gdbus = f.program("gdbus", "exit 1");
  p.opener = f.program("opener", "printf '%s\\n' \"$@\" > " + f.path("opened.tmp") + " && mv " +
                                     f.path("opened.tmp") + " " + f.path("opened"));
  ASSERT_TRUE(revealFolder(folder, p));
  EXPECT_EQ(waitForFile(f, "opened"), folder + "\n");
}

TEST(RevealFolder, OnlyExistingAbsoluteFolders) {
  Fakes f;
  std::ofstream(f.path("file.txt")) << "x";
  RevealPrograms p;
  p.gdbus = f.program("gdbus", "echo called > " + f.path("bus"));
  p.opener = p.gdbus;
  for (std::string folder : {f.path("file.txt"), f.path("missing"), std::string("relative"),
                             std::string("-n"), std::string()}) {
    EXPECT_FALSE(revealFolder(folder, p)) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(f.path("bus")));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 128) GTEST_SKIP() << "the hard limit leaves no room below it";
  // Started low, as many systems start a process.
  rlimit low = start;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message;
  EXPECT_EQ(*raised, static_cast<uint64_t>(start.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max) << "the hard limit stays";
  ::setrlimit(RLIMIT_NOFILE, &start);
}

// A mapping shows the file's bytes; pages given back come again at the next read; a file of
// another size, a missing one and a link are not mapped. Replacing the file by rename
// leaves the mapping as it was.
TEST(MappedFile, ShowsTheFilesBytesAndKeepsThemAcrossARename) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  const std::string text(3 * 4096 + 100, 'a');
  ASSERT_TRUE(writeFile(path, text));
  EXPECT_FALSE(MappedFile::Open(path, text.size() + 1));
  EXPECT_FALSE(MappedFile::Open(dir.path() + "/missing", text.size()));
  ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_FALSE(MappedFile::Open(dir.path() + "/link", text.size()));

  auto file = MappedFile::Open(path, text.size());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes(), text);
  file->release(file->bytes().substr(5000, 100));
  file->release(file->bytes());
  EXPECT_EQ(file->bytes(), text);

  ASSERT_TRUE(writeFile(path + ".new", std::string(text.size(), 'b')));
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  file->release(file->bytes());
  EXPECT_EQ(file->bytes(), text);
  EXPECT_TRUE(file->intact()) << "a rename over its path leaves the mapped file alone";
}

// Adopt maps whatever regular file is open, with the time it was modified; an empty file
// and a folder are not mapped.
TEST(MappedFile, AdoptMapsTheOpenFileWhole) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  const std::string text(4096 + 7, 'x');
  ASSERT_TRUE(writeFile(path, text));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto file = MappedFile::Adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes(), text);
  EXPECT_EQ(file->modified().tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(file->modified().tv_nsec, st.st_mtim.tv_nsec);

  ASSERT_TRUE(writeFile(dir.path() + "/empty", ""));
  EXPECT_FALSE(MappedFile::Adopt(::open((dir.path() + "/empty").c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_FALSE(MappedFile::Adopt(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
}

// A mapping of a file that is still linked closes it at once; one of a file unlinked
// meanwhile leaves the close to a worker of the shared pool (its last close frees the
// file's blocks), so it is still open while every worker is busy, and closed once the pool
// ran what was queued.
TEST(MappedFile, ClosesItsFileAndLeavesAnUnlinkedOneToThePool) {
  testing::TempDir dir;
  const auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
  for (bool unlinked : {false, true}) {
    SCOPED_TRACE(unlinked ? "unlinked" : "linked");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(writeFile(path, std::string(3 * 4096, 'a')));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto file = MappedFile::Adopt(fd);
    ASSERT_TRUE(file);
    if (unlinked) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    // Every worker the pool may start takes one of these before anything queued after them.
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    for (size_t i = 0; i < sharedWorkerPool().bound(); ++i) {
      EXPECT_TRUE(sharedWorkerPool().post(nullptr, [going] { going.wait(); }));
    }
    file.reset();
    EXPECT_EQ(closed(fd), !unlinked);
    go.set_value();
    sharedWorkerPool().stop();  // runs what is queued, the close included
    EXPECT_TRUE(closed(fd));
  }
}

// A program that writes into the mapped file in place changes its modification time, and the
// mapping says so; the bytes it shows are the new ones.
TEST(MappedFile, AWriteInPlaceIsNoLongerIntact) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  const std::string text(5000, 'a');
  ASSERT_TRUE(writeFile(path, text));
  auto file = MappedFile::Open(path, text.size());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->intact());
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "b", 1, 10), 1);
  // The write's time may fall in the same tick of the file system's clock as the file's
  // creation: the time a later write leaves is set outright.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::futimens(fd, later), 0);
  ::close(fd);
  EXPECT_FALSE(file->intact());
  EXPECT_EQ(file->bytes()[10], 'b');
}

}  // namespace
}  // namespace brevant::platform
