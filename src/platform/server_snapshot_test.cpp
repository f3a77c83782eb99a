/*
 * Tests each stage of a snapshot on fixed input, then the whole reading on the live system. Rows
 * built in the kernel's table layout are parsed into sockets, hand-made sockets and owner maps are
 * reduced to ports, and `stat` and `cmdline` texts are taken apart. Those stages depend on no
 * process or port of the PC. The last test opens a real socket and compares the reading with what
 * the running program knows of itself.
 */
#include "platform/server_snapshot.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/files.h"
#include "base/proc.h"
#include "platform/host.h"
#include "support/loopback.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// One row of /proc/net/tcp(6) as the kernel prints it (on a little-endian PC).
std::string row(std::string_view local, std::string_view remote, std::string_view state,
                int inode) {
  // The inode is the tenth column counted by blanks. The columns between the state and the inode
  // hold the same filler in each row, so only the four arguments tell rows apart.
  return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A listening socket has no peer, so its remote column is all zeros with port 0.
constexpr std::string_view kAny4 = "00000000:0000";
constexpr std::string_view kAny6 = "00000000000000000000000000000000:0000";

TEST(ListeningSockets, OnlyListeningRowsWithTheirAddresses) {
  // htonl leaves 1 unchanged only on a big-endian PC, where the kernel prints the address words
  // the other way round and the expected hosts would not match.
  if (htonl(1) == 1) GTEST_SKIP() << "the rows below are in little-endian word order";
  // The address is one 32-bit word printed in hex, so its bytes read backwards: 0100007F is 7F 00
  // 00 01, or 127.0.0.1. The port is plain hex, 1F90 being 8080. State 0A is listening, so the row
  // with 01 must vanish, and the garbage row must be skipped without losing the rows before it.
  std::string v4 = std::string(kTcpHeader) +
                   row("0100007F:1F90", kAny4, "0A", 11) +  // 127.0.0.1:8080 listening
                   row("0100007F:1F91", "0100007F:C350", "01", 12) +  // established
                   row("00000000:0050", kAny4, "0A", 13) +  // 0.0.0.0:80
                   row("0500A8C0:0BB8", kAny4, "0A", 14) +  // 192.168.0.5:3000
                   "   9: garbage\n";
  // The LAN address is still expected here, because the choice of local hosts is made later, in
  // listeningPorts.
  EXPECT_EQ(listeningSockets(v4),
            (std::vector<ListenSocket>{
                {"127.0.0.1", 8080, 11}, {"0.0.0.0", 80, 13}, {"192.168.0.5", 3000, 14}}));
  // An IPv6 address is four such words, each reversed on its own: FF005452 gives 5254:00ff and
  // F3C24D12 gives 124d:c2f3. The last row has state 06, which is not listening.
  std::string v6 = std::string(kTcpHeader) +
                   row("00000000000000000000000001000000:1F90", kAny6, "0A", 21) +  // [::1]
                   row("00000000000000000000000000000000:0050", kAny6, "0A", 22) +  // [::]
                   row("000080FE00000000FF005452F3C24D12:0016", kAny6, "0A", 23) +
                   row("00000000000000000000000001000000:1F91", kAny6, "06", 24);
  EXPECT_EQ(listeningSockets(v6),
            (std::vector<ListenSocket>{
                {"[::1]", 8080, 21}, {"[::]", 80, 22}, {"[fe80::5254:ff:124d:c2f3]", 22, 23}}));
}

TEST(ListeningPorts, LocalHostsOnceEachProcessAndPortInOrder) {
  // Owners map an inode to a process id. In the first case inodes 1 and 2 both lead to process 40
  // on port 5173, so the second row repeats the pair (40, 5173) and is dropped, and the host of
  // the first row stays.
  struct Case {
    const char* name;
    std::vector<ListenSocket> sockets;
    std::map<uint64_t, int64_t> owners;
    std::vector<ListenPort> want;
  } cases[] = {
      {"both any-addresses on one port give the first row",
       {{"0.0.0.0", 5173, 1}, {"[::]", 5173, 2}},
       {{1, 40}, {2, 40}},
       {{40, 5173, "0.0.0.0"}}},
      {"only the IPv6 loopback", {{"[::1]", 5173, 1}}, {{1, 40}}, {{40, 5173, "[::1]"}}},
      {"a LAN address is left out",
       {{"192.168.0.5", 3000, 1}, {"127.0.0.1", 3001, 2}},
       {{1, 40}, {2, 40}},
       {{40, 3001, "127.0.0.1"}}},
      {"a socket without a known owner is left out",
       {{"127.0.0.1", 3000, 1}, {"127.0.0.1", 3001, 2}},
       {{2, 41}},
       {{41, 3001, "127.0.0.1"}}},
      {"the same port of two processes stays twice, in order",
       {{"127.0.0.1", 3000, 1}, {"[::1]", 3000, 2}, {"127.0.0.1", 2000, 3}},
       {{1, 41}, {2, 40}, {3, 41}},
       {{41, 3000, "127.0.0.1"}, {40, 3000, "[::1]"}, {41, 2000, "127.0.0.1"}}},
      {"port zero", {{"127.0.0.1", 0, 1}}, {{1, 40}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listeningPorts(c.sockets, c.owners), c.want) << c.name;
  }
}

TEST(ProcessFiles, TheStatLineIsReadAfterTheLastParenthesis) {
  std::string tail;
  // Fields 5 to 21 each hold their own number, so an index that is off by one shows up as that
  // number in the result.
  for (int field = 5; field <= 21; ++field) tail += " " + std::to_string(field);
  // The name holds blanks and parentheses itself, so splitting at the first closing one would
  // shift the fields. After the last one come S (field 3), 77 (field 4, the parent) and, past the
  // filler, 987654 (field 22).
  auto line = parseStat("4242 ((a b) c)) S 77" + tail + " 987654 23 24\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->parent, 77);
  EXPECT_EQ(line->started, "987654");
  // Only fields 3 to 6 are there, so the start time is missing and the whole line is refused,
  // although the parent could be read.
  EXPECT_FALSE(parseStat("4242 (cut short) S 77 1 2"));
  EXPECT_FALSE(parseStat("no name at all"));
}

TEST(ProcessFiles, CommandLinesJoinTheirArgumentsWithBlanks) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literal, which a plain C string would end at. The NUL
  // before 5173 is written with three octal digits, because \05173 would be read as the character
  // \051 followed by 73.
  EXPECT_EQ(commandLineText("node\0/w/vite.js\0--port\0005173\0"s), "node /w/vite.js --port 5173");
  EXPECT_EQ(commandLineText(""), "");
}

// A socket of this test program listening on the loopback address: the snapshot names the
// test program as its owner, with its parent, start time and working folder.
TEST(ServerSnapshot, FindsThisProgramsOwnListeningSocket) {
  // The listener has to stay open until the snapshot is taken, as a closed socket leaves the
  // table.
  testing::LoopbackListener listener = testing::listenOnLoopback();
  // listeningPorts drops port zero, so the search below could not succeed with it.
  ASSERT_NE(listener.port, 0);
  const int port = listener.port;

  auto snap = readServerSnapshot();
  ASSERT_TRUE(snap) << snap.error().Message;
  const int64_t me = processId();
  // The whole entry is compared, host included. It is searched for rather than expected alone,
  // since the same user may have other servers running.
  EXPECT_NE(std::find(snap->ports.begin(), snap->ports.end(), ListenPort{me, port, "127.0.0.1"}),
            snap->ports.end());
  auto info = std::find_if(snap->processes.begin(), snap->processes.end(),
                           [&](const ProcessInfo& p) { return p.ProcessId == me; });
  // The iterator is dereferenced below, so a missing process has to end the test here.
  ASSERT_NE(info, snap->processes.end());
  EXPECT_EQ(info->ExecutablePath, programPath());
  EXPECT_EQ(info->Name, programPath().substr(programPath().rfind('/') + 1));
  EXPECT_EQ(info->ParentProcessId, static_cast<int64_t>(::getppid()));
  EXPECT_FALSE(info->CreationDate.empty());
  // Only containment is checked, as the arguments depend on how the test program was started.
  EXPECT_NE(info->CommandLine.find(info->Name), std::string::npos);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(info->WorkingFolder, cwd);
}

}  // namespace
}  // namespace brevant::platform
