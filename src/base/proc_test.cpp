/*
 * Tests the /proc readers partly on made-up text and partly on live processes and sockets. A
 * forked child supplies the ended but unreaped state, and handwritten table rows check the filter
 * by user. The last test opens a real listener and follows it from the kernel's table to this
 * process's descriptors by inode, the way the two socket functions are meant to be combined.
 */
#include "base/proc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/files.h"

namespace brevant {
namespace {

TEST(Proc, AProcessThatEndedButIsNotReapedIsNotAlive) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the exit handlers it inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // Waits until the child has ended, but WNOWAIT leaves it unreaped. Without that flag the id
  // would be gone and the zombie check in processAlive would not be reached.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(child));
  ::waitpid(child, nullptr, 0);
  // The last id is one above what pid_t holds, so it must be refused before any cast.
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

// One listening row of /proc/net/tcp for 127.0.0.1 and the port, of the user (as the kernel
// prints it on a little-endian PC).
std::string listenRow(int port, int uid, int inode) {
  char local[32];
  // Port 4317 is written as "0100007F:10DD", four upper-case hex digits after the address.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  return "   0: " + std::string(local) + " 00000000:0000 0A 00000000:00000000 00:00000000 " +
         "00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(Proc, ListeningSocketsOfOneUser) {
  if (htonl(1) == 1) GTEST_SKIP() << "the rows below are in little-endian word order";
  std::string text = "  sl  local_address rem_address   st ...\n" + listenRow(4317, 1000, 11) +
                     listenRow(4318, 0, 12) + listenRow(4319, 1000, 13);
  // Three and not four: the heading line is not counted as a socket.
  EXPECT_EQ(listeningSockets(text).size(), 3u);
  EXPECT_EQ(listeningSockets(text, 1000),
            (std::vector<ListenSocket>{{"127.0.0.1", 4317, 11}, {"127.0.0.1", 4319, 13}}));
  EXPECT_EQ(listeningSockets(text, 0), (std::vector<ListenSocket>{{"127.0.0.1", 4318, 12}}));
}

TEST(Proc, AListenerOfThisProcessIsAmongItsSocketsAndInTheTable) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port was left at zero, so the system chose a free one at bind; it has to be read back
  // before the table can be searched.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto table = readFile("/proc/net/tcp");
  ASSERT_TRUE(table);
  auto rows = listeningSockets(*table, ::geteuid());
  auto row = std::find_if(rows.begin(), rows.end(), [&](const ListenSocket& s) {
    return s.port == port && s.host == "127.0.0.1";
  });
  // Must stop the test on failure, since row is dereferenced below.
  ASSERT_NE(row, rows.end());
  auto mine = socketInodes(::getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), row->inode), mine.end());
  ::close(fd);
  EXPECT_TRUE(socketInodes(0).empty());
}

}  // namespace
}  // namespace brevant
