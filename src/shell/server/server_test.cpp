#include "shell/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "shell/texts.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A listener that answers one connection with the given pieces, written one by one after
// the request was read, then closes it.
class RawListener {
 public:
  explicit RawListener(std::vector<std::string> pieces)
      : listener_(testing::listenOnLoopback()), pieces_(std::move(pieces)) {
    thread_ = std::thread([this] {
      int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      UniqueFd conn(fd);
      char buf[1024];
      (void)::recv(conn.get(), buf, sizeof buf, 0);
      for (const std::string& piece : pieces_) {
        (void)::send(conn.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~RawListener() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(listener_.port); }

 private:
  testing::LoopbackListener listener_;
  std::vector<std::string> pieces_;
  std::thread thread_;
};

TEST(Probe, HealthyOnlyWithTheWholeStatusLineOf200) {
  struct Case {
    std::vector<std::string> pieces;
    bool healthy;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n\r\n"}, true},
      {{"HTTP/1.1 2", "00", " OK\r\n"}, true},
      {{"HTTP/1.1 503 Service Unavailable\r\n\r\n"}, false},
      {{}, false},
      {{"HTTP/1.1 20"}, false},
      {{"HTTP/1.0 200 OK\r\n\r\n"}, false},
  };
  for (const Case& c : cases) {
    RawListener listener(c.pieces);
    EXPECT_EQ(probeServer(listener.port()), c.healthy)
        << (c.pieces.empty() ? "closed" : c.pieces[0]);
  }
  auto free = testing::listenOnLoopback();
  uint16_t port = static_cast<uint16_t>(free.port);
  free.fd.reset();
  EXPECT_FALSE(probeServer(port)) << "refused";
  EXPECT_TRUE(portRefuses(port));
}

TEST(ServerBusy, OnlyAnIdleServerWithNoBackgroundWorkAheadIsIdle) {
  TempDir dir;
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    std::optional<std::string> activity;
    bool busy;
  } cases[] = {
      {R"({"working":false})", false},
      {R"({"working":false,"backgroundUntil":0})", false},
      {R"({"working":false,"backgroundUntil":1700000000})", false},
      {R"({"working":false,"backgroundUntil":1700000001})", true},
      {R"({"working":false,"backgroundUntil":1.5})", false},
      {R"({"working":false,"backgroundUntil":1700000001.0})", false},
      {R"({"working":false,"backgroundUntil":2e9})", false},
      {R"({"working":false,"backgroundUntil":99999999999999999999})", false},
      {R"({"working":false,"backgroundUntil":null})", false},
      {R"({"working":false,"backgroundUntil":"1800000000"})", false},
      {R"({"working":true})", true},
      {R"({"working":"no"})", true},
      {R"({})", true},
      {"[]", true},
      {"", true},
      {std::nullopt, true},
  };
  const std::string file = dir.file("activity.json");
  for (const Case& c : cases) {
    (void)removeFile(file);
    if (c.activity) {
      ASSERT_TRUE(writeFile(file, *c.activity));
    }
    EXPECT_EQ(serverBusy(dir.path(), kNow), c.busy) << c.activity.value_or("no file");
  }
}

TEST(AdoptedProgram, UnchangedOnlyWhenTheRecordNamesTheProgramFilesTimeAsAnInteger) {
  TempDir dir;
  Settings settings{4317, dir.file("data"), dir.file("app"), "", false};
  const std::string program = dir.file("app/bin/brevant-server");
  ASSERT_TRUE(makeDirs(dir.file("app/bin")));
  ASSERT_TRUE(makeDirs(settings.dataDir));
  ASSERT_TRUE(writeFile(program, ""));
  // 1700000000.1239 s: 1700000000123 ms, the fraction of a millisecond cut off.
  const timespec times[2] = {{1'700'000'000, 123'900'000}, {1'700'000'000, 123'900'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  struct Case {
    std::optional<std::string> record;
    bool changed;
  } cases[] = {
      {R"({"pid":7,"port":4317,"program":1700000000123,"server":"brevant"})", false},
      {R"({"program":1700000000124})", true},
      {R"({"program":1700000000123.0})", true},
      {R"({"program":1.700000000123e12})", true},
      {R"({"program":-1700000000123})", true},
      {R"({"program":"1700000000123"})", true},
      {R"({"program":null})", true},
      {R"({"pid":7})", true},
      {"[1700000000123]", true},
      {R"({"program":1700000000123)", true},
      {"", true},
      {std::nullopt, true},
  };
  const std::string record = joinPath(settings.dataDir, "running.json");
  for (const Case& c : cases) {
    (void)removeFile(record);
    if (c.record) {
      ASSERT_TRUE(writeFile(record, *c.record));
    }
    EXPECT_EQ(adoptedProgramChanged(settings), c.changed) << c.record.value_or("no record");
  }
  // A program file whose time cannot be read tells nothing.
  ASSERT_TRUE(removeFile(program));
  EXPECT_FALSE(adoptedProgramChanged(settings));
}

// Starts a stand-in server and waits for its "ready" line; null when it did not start.
std::unique_ptr<Process> startReady(const ProcessSpec& run) {
  auto started = Process::start(run);
  EXPECT_TRUE(started.has_value());
  if (!started) return nullptr;
  std::unique_ptr<Process> process = std::move(*started);
  char buf[6];
  size_t got = 0;
  while (got < sizeof buf) {
    size_t n = process->read(Process::Stream::Out, buf + got, sizeof buf - got);
    if (n == 0) break;
    got += n;
  }
  EXPECT_EQ(std::string(buf, got), "ready\n");
  return process;
}

// A stand-in server named brevant-server: a copy of the Python interpreter running a small
// HTTP server on the port that answers 200 and writes running.json as the server does.
class NamedServer {
 public:
  NamedServer(const std::string& root, const std::string& dataDir, int port, int recordPort) {
    const std::string bin = joinPath(root, "bin");
    EXPECT_TRUE(makeDirs(bin));
    const std::string program = joinPath(bin, "brevant-server");
    std::filesystem::copy_file("/usr/bin/python3", program,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0700);
    EXPECT_TRUE(makeDirs(dataDir));
    ProcessSpec run;
    run.argv = {program, "-c", R"(
import http.server, json, os, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
srv = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
with open(os.path.join(sys.argv[2], "running.json"), "w") as f:
    json.dump({"pid": os.getpid(), "port": int(sys.argv[3])}, f)
print("ready", flush=True)
srv.serve_forever()
)", std::to_string(port), dataDir, std::to_string(recordPort)};
    process_ = startReady(run);
  }
  int64_t pid() const { return process_ ? process_->pid() : 0; }

 private:
  std::unique_ptr<Process> process_;
};

int freePort() {
  auto l = testing::listenOnLoopback();
  return l.port;
}

TEST(Adoption, OnlyTheLiveServerOfThisDataFolderThatHoldsThePort) {
  TempDir dir;
  const std::string data = dir.file("data"), other = dir.file("other");
  const int port = freePort();
  NamedServer server(dir.path(), data, port, port);
  Settings ours{static_cast<uint16_t>(port), data, dir.path(), "", false};
  EXPECT_TRUE(probeServer(ours.port));
  EXPECT_TRUE(serverOfDataFolder(ours));

  // Another data folder: its running.json is not there.
  Settings elsewhere = ours;
  elsewhere.dataDir = other;
  ASSERT_TRUE(makeDirs(other));
  EXPECT_FALSE(serverOfDataFolder(elsewhere));

  // A record naming a live process that is no server (this test).
  ASSERT_TRUE(replaceFile(
      joinPath(other, "running.json"),
      R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":)" + std::to_string(port) + "}"));
  EXPECT_FALSE(serverOfDataFolder(elsewhere));

  // A listener answering 200 on another port, while the record names the real server: the
  // listener is not that server's.
  RawListener impostor({"HTTP/1.1 200 OK\r\n\r\n"});
  ASSERT_TRUE(replaceFile(joinPath(other, "running.json"),
                          R"({"pid":)" + std::to_string(server.pid()) + R"(,"port":)" +
                              std::to_string(impostor.port()) + "}"));
  elsewhere.port = impostor.port();
  EXPECT_FALSE(serverOfDataFolder(elsewhere));
  EXPECT_TRUE(probeServer(impostor.port())) << "it answers, yet is not adopted";
}

TEST(StartOrAttach, AdoptsOurServerAndReportsAFailedStartWithTheLogPath) {
  TempDir dir;
  const std::string data = dir.file("data");
  const int port = freePort();
  NamedServer server(dir.path(), data, port, port);
  Settings ours{static_cast<uint16_t>(port), data, dir.path(), "", false};
  auto adopted = startOrAttachServer(ours);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(std::holds_alternative<Adopted>(*adopted));

  // A listener that is not ours holds the port: our server is started, cannot listen and
  // ends; the start fails at its end, not after every attempt.
  RawListener taken({"HTTP/1.1 200 OK\r\n\r\n"});
  TempDir root;
  ASSERT_TRUE(makeDirs(root.file("bin")));
  ASSERT_TRUE(
      writeFile(root.file("bin/brevant-server"), "#!/bin/sh\necho cannot listen >&2\nexit 1\n"));
  ::chmod(root.file("bin/brevant-server").c_str(), 0700);
  Settings blocked{taken.port(), dir.file("blocked"), root.path(), "", false};
  StartTimes times;
  times.pause = 10ms;
  times.attempts = 1'000'000;
  auto failed = startOrAttachServer(blocked, times);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message,
            std::string(kStartFailedPrefix) + dir.file("blocked/runtime-error.log"));
  EXPECT_EQ(readFile(dir.file("blocked/runtime-error.log")).value_or(""), "cannot listen\n");
}

TEST(StopServerChild, SaysShutdownThenKillsWhatDoesNotEnd) {
  TempDir dir;
  // Starts the script, stops it with the grace and gives what it read before it ended.
  // Returns only once the child was reaped: a child that never ends hangs here without the
  // kill.
  auto stop = [&](const std::string& script, std::chrono::milliseconds grace) {
    std::filesystem::remove(dir.file("said"));
    ProcessSpec run;
    run.argv = {"/bin/sh", "-c", script};
    auto started = Process::start(run);
    EXPECT_TRUE(started);
    if (!started) return std::string();
    stopServerChild(ServerChild{std::move(*started)}, grace);
    return readFile(dir.file("said")).value_or("");
  };
  // Reads its input to the end, as the server does, and exits.
  EXPECT_EQ(stop("cat > " + dir.file("said") + "; exit 0", 60s), "shutdown\n");
  // Never ends by itself: killed with its group once the grace has passed. A loaded machine
  // may not run the shell's cat within a short grace, so the grace grows until it does; the
  // kill must come at every grace.
  bool said = false;
  for (auto grace = 100ms; !said && grace <= 25600ms; grace *= 4) {
    said = stop("cat > " + dir.file("said") + "; exec sleep 600", grace) == "shutdown\n";
  }
  EXPECT_TRUE(said) << "the child never read what it was told";
}

// A stand-in server for the stop request: it answers 503 from the moment it sees
// stop-request.json, closes its listener when the file "close" appears, and ends when the
// file "end" appears.
class StoppingServer {
 public:
  StoppingServer(const std::string& dataDir, int port) : dataDir_(dataDir) {
    EXPECT_TRUE(makeDirs(dataDir));
    ProcessSpec run;
    run.argv = {"/usr/bin/python3", "-c", R"(
import http.server, json, os, sys, threading, time
data = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        stopping = os.path.exists(os.path.join(data, "stop-request.json"))
        self.send_response(503 if stopping else 200)
        self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
srv = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
with open(os.path.join(data, "running.json"), "w") as f:
    json.dump({"pid": os.getpid(), "port": int(sys.argv[1])}, f)
print("ready", flush=True)
def until(name):
    while not os.path.exists(os.path.join(data, name)): time.sleep(0.02)
until("close"); srv.shutdown(); srv.server_close()
until("end")
)",
                std::to_string(port), dataDir};
    process_ = startReady(run);
  }
  void step(const char* name) { EXPECT_TRUE(writeFile(joinPath(dataDir_, name), "")); }
  Process& process() { return *process_; }

 private:
  std::string dataDir_;
  std::unique_ptr<Process> process_;
};

TEST(RequestServerStop, WaitsForTheRefusedPortAndTheEndedProcess) {
  TempDir dir;
  const int port = freePort();
  StoppingServer server(dir.file("data"), port);
  Settings settings{static_cast<uint16_t>(port), dir.file("data"), dir.path(), "", false};
  auto stopped = std::async(std::launch::async, [&] { return requestServerStop(settings); });
  const std::string request = dir.file("data/stop-request.json");
  // While it answers 503 the server is still there.
  while (!fileExists(request)) std::this_thread::yield();
  EXPECT_FALSE(probeServer(settings.port));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  server.step("close");
  while (!portRefuses(settings.port)) std::this_thread::yield();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the process still runs";
  server.step("end");
  server.process().wait();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(fileExists(request)) << "the server removes it, not the shell";
}

TEST(RequestServerStop, GivesUpAfterTheLimitAndTakesTheRequestBack) {
  TempDir dir;
  const int port = freePort();
  StoppingServer server(dir.file("data"), port);
  Settings settings{static_cast<uint16_t>(port), dir.file("data"), dir.path(), "", false};
  EXPECT_FALSE(requestServerStop(settings, 300ms));
  EXPECT_FALSE(fileExists(dir.file("data/stop-request.json")));
  server.step("close");
  server.step("end");
}

}  // namespace
}  // namespace brevant::shell
