/*
 * Finds, starts and stops the local server that belongs to a data folder. startOrAttachServer
 * adopts a server that answers and is tied to the folder by its running record and listening
 * socket; otherwise it starts a child and probes until it answers. A child is stopped through its
 * standard input, an adopted server through a request file in the data folder. Those files are the
 * state shared with the server, so they are read with care: missing or malformed content leads to
 * a defined answer, not an error.
 */
#include "shell/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/instance.h"
#include "base/json_scan.h"
#include "base/proc.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Its 12 characters are also the number of bytes that a probe reads. The protocol version is part
// of the comparison.
constexpr std::string_view kHealthy = "HTTP/1.1 200";
constexpr std::string_view kShutdownLine = "shutdown\n";
constexpr std::string_view kStopRequest = "{}";
constexpr size_t kActivityLimit = 1 << 20;
constexpr size_t kRunningLimit = 1 << 16;
// How often a wait for a server to stop looks again.
constexpr auto kStopPoll = 50ms;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket to 127.0.0.1 and the port, or -1 (with errno) when the connection
// fails or takes longer than `limit`.
UniqueFd connectLoopback(uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and poll can apply the limit.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return UniqueFd();
    // A writable socket says only that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      return UniqueFd();
    }
  }
  // Back to blocking, because the receive timeout set in probeServer has an effect only on calls
  // that block.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which
    // would end the shell. A call may take just part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The inode of this user's listening socket on 127.0.0.1 and the port; none when the
// table shows none.
std::optional<uint64_t> loopbackListener(uint16_t port) {
  auto table = readFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  for (const ListenSocket& s : listeningSockets(*table, ::geteuid())) {
    // A socket bound to all addresses is listed with another host and does not count.
    if (s.port == port && s.host == "127.0.0.1") return s.inode;
  }
  return std::nullopt;
}

// A whole number written as JSON integer text (no fraction, no exponent) that fits 64 bits.
std::optional<int64_t> jsonInteger(std::string_view raw) {
  if (raw.empty() || raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // Text left over after the digits, as in "12x", is refused, and so is a number too large for 64
  // bits.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return n;
}

// Kills a server the start gives up on, and reaps it.
void abandon(ServerChild& child) {
  child.process->kill();
  child.process->wait();
}

}  // namespace

bool probeServer(uint16_t port, ProbeTimes times) {
  UniqueFd fd = connectLoopback(port, times.connect);
  if (!fd.valid()) return false;
  timeval tv{};
  // Split into whole seconds and the rest in microseconds: 1500 ms gives 1 and 500 * 1000 =
  // 500000.
  tv.tv_sec = static_cast<time_t>(times.answer.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(times.answer.count() % 1000 * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  std::string request = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  if (!sendAll(fd.get(), request)) return false;
  char head[kHealthy.size()];
  size_t got = 0;
  // The first bytes may arrive in pieces. A connection that closes or times out before all 12 are
  // there counts as unhealthy.
  while (got < sizeof head) {
    ssize_t n = ::recv(fd.get(), head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(head, sizeof head) == kHealthy;
}

bool portRefuses(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr = loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Only an active refusal proves that nobody listens. A connection that succeeds, or fails in
  // another way, gives false.
  return rc != 0 && errno == ECONNREFUSED;
}

// A healthy answer alone could come from a server of another data folder. This follows the
// evidence from the record to its process, and from the port to its listening socket, and requires
// that the process holds that very socket.
bool serverOfDataFolder(const Settings& settings) {
  auto record = runningInstance(joinPath(settings.dataDir, kRunningFile), kServerProgram);
  if (!record || record->port != settings.port) return false;
  auto listener = loopbackListener(settings.port);
  if (!listener) return false;
  auto held = socketInodes(record->pid);
  return std::find(held.begin(), held.end(), *listener) != held.end();
}

bool adoptedProgramChanged(const Settings& settings) {
  auto built = modifiedMillis(joinPath(settings.appRoot, kServerProgramPath));
  // Without a modification time on disk there is nothing to compare, so no change is reported.
  // From here on doubt counts as changed.
  if (!built || *built < 0) return false;
  auto text = readFile(joinPath(settings.dataDir, kRunningFile), kRunningLimit);
  if (!text) return true;
  auto members = jsonMembers(*text);
  if (!members) return true;
  auto program = jsonMember(*members, "program");
  // An empty optional differs from every number, so a program value that is not a whole number
  // also counts as changed.
  return !program || jsonInteger(*program) != *built;
}

std::string startFailureMessage(const std::string& dataDir) {
  return std::string(kStartFailedPrefix) + joinPath(dataDir, kRuntimeErrorLog);
}

Result<ServerStart> startOrAttachServer(const Settings& settings, StartTimes times) {
  if (probeServer(settings.port, times.probe) && serverOfDataFolder(settings)) return Adopted{};
  auto failed = [&] { return fail(startFailureMessage(settings.dataDir)); };
  if (!makeDirs(settings.dataDir)) return failed();

  std::string root = settings.appRoot;
  // The child gets the root as its working folder as well as in its program path and environment,
  // where a relative path could be resolved from the wrong place.
  if (!root.starts_with('/')) {
    auto resolved = realpath(root);
    if (!resolved) return failed();
    root = *resolved;
  }
  ProcessSpec serverRun;
  serverRun.argv = {joinPath(root, kServerProgramPath)};
  serverRun.dir = root;
  serverRun.env = {"BREVANT_APP_ROOT=" + root, "BREVANT_DATA_DIR=" + settings.dataDir,
                   "BREVANT_PORT=" + std::to_string(settings.port)};
  serverRun.appendOut = joinPath(settings.dataDir, kRuntimeLog);
  serverRun.appendErr = joinPath(settings.dataDir, kRuntimeErrorLog);
  auto started = Process::start(serverRun);
  if (!started) return failed();
  ServerChild child{std::move(*started)};

  for (int attempt = 0; attempt < times.attempts; ++attempt) {
    std::this_thread::sleep_for(times.pause);
    if (probeServer(settings.port, times.probe)) return Started{std::move(child)};
    // Looked at after the probe; a child that has exited ends the wait without using up the
    // remaining attempts.
    if (child.process->ended()) break;
  }
  // Reached both when the child ended and when the attempts ran out. Either way no child may
  // remain once failure is reported.
  abandon(child);
  return failed();
}

void stopServerChild(ServerChild child, std::chrono::milliseconds grace) {
  if (!child.process) return;
  Process& p = *child.process;
  (void)p.write(kShutdownLine);  // a server already gone fails the write
  // The end of input follows the shutdown line, so the line has to be written first.
  p.closeStdin();
  const auto deadline = Clock::now() + grace;
  // The child's end is checked before the deadline, so one that exits just in time is not killed.
  // Both ways lead to the wait below, which reaps it.
  while (!p.ended()) {
    if (Clock::now() >= deadline) {
      p.kill();
      break;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  p.wait();
}

bool requestServerStop(const Settings& settings, std::chrono::milliseconds limit) {
  // Read before the request is written, so that it names the process running at that moment.
  // Without a record the pid is 0 and the refusing port alone decides.
  auto record = readRunningRecord(joinPath(settings.dataDir, kRunningFile));
  const int64_t pid = record ? record->pid : 0;
  const std::string request = joinPath(settings.dataDir, kStopRequestFile);
  if (!writeFile(request, kStopRequest)) return false;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPoll);
    // The port can refuse while the process is still finishing its work, so a known process must
    // be gone too.
    if (portRefuses(settings.port) && (pid == 0 || !processAlive(pid))) return true;
  }
  (void)removeFile(request);
  // The request was withdrawn first, so that no server finds it after the caller was told that the
  // stop failed.
  return false;
}

// Answers true when in doubt: an unreadable file, broken JSON or a working value other than the
// bare word false all count as busy.
bool serverBusy(const std::string& dataDir, int64_t nowSeconds) {
  auto text = readFile(joinPath(dataDir, kActivityFile), kActivityLimit);
  if (!text) return true;
  auto members = jsonMembers(*text);
  if (!members) return true;
  auto working = jsonMember(*members, "working");
  if (!working || *working != "false") return true;
  auto until = jsonMember(*members, "backgroundUntil");
  if (!until) return false;
  auto n = jsonInteger(*until);
  // The end time itself is no longer busy: with backgroundUntil 100, second 99 gives true and
  // second 100 false. A value that is not a whole number gives false.
  return n && nowSeconds < *n;
}

}  // namespace brevant::shell
