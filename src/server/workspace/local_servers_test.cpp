/*
 * Tests the listing of local development servers at three depths. The first tests hand made-up
 * ports and processes to developmentServers and compare the records that come back. The cache
 * tests run LocalServers on a counted snapshot source and a clock moved by hand, so that age,
 * failure and shared readings can be checked without sleeping. The last tests start real child
 * processes, or open a socket in the test program itself, and read the PC's actual ports. Those
 * children announce their port on standard output, and a test reads it before it takes the
 * snapshot.
 */
#include "server/workspace/local_servers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/proc.h"
#include "base/process.h"
#include "platform/host.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using platform::ListenPort;
using platform::ProcessInfo;

// ---- choosing and naming ----

ProcessInfo process(int64_t pid, std::string name, std::string exe, std::string args,
                    std::string cwd = "/") {
  // The parent and the creation date are filled by rule: pid 11 gets the date "500011", which
  // comes back as the last part of the record's id in the address test.
  ProcessInfo p;
  p.ProcessId = pid;
  p.ParentProcessId = 1;
  p.Name = std::move(name);
  p.ExecutablePath = std::move(exe);
  p.CommandLine = std::move(args);
  p.CreationDate = "5000" + std::to_string(pid);
  p.WorkingFolder = std::move(cwd);
  return p;
}

// The (name, port, inWorkspace) of each record, in order.
struct Listed {
  std::string name;
  int port;
  bool inWorkspace;
  // Lets EXPECT_EQ compare whole vectors of records, order included.
  bool operator==(const Listed&) const = default;
};
// GoogleTest finds this operator by argument lookup and prints a failed comparison as "Vite:3000
// in" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << l.name << ":" << l.port << (l.inWorkspace ? " in" : " out");
}
// Reduces full records to the three fields the tables compare; the order of the records is kept,
// so a comparison also checks the sorting.
std::vector<Listed> listed(const Value& servers) {
  std::vector<Listed> out;
  for (const Value& s : servers.asArray()) {
    out.push_back({str(s, "name"), static_cast<int>(s.get("port").asNumber()),
                   s.get("inWorkspace").asBool()});
  }
  return out;
}

// Each case pairs one process with the single port 3000 of pid 10, so the wanted list holds one
// record or, when the process is filtered out, none.
TEST(DevelopmentServers, WhichProcessesAreListedAndTheirNames) {
  const std::string w = "/home/me/coding/shop";
  struct Case {
    const char* name;
    ProcessInfo p;
    std::vector<Listed> want;
  } cases[] = {
      {"vite inside the folder",
       process(10, "node", "/usr/bin/node", "node " + w + "/node_modules/vite/bin/vite.js"),
       {{"Vite", 3000, true}}},
      {"vite of another folder is still a development server",
       process(10, "node", "/usr/bin/node", "node /srv/other/node_modules/vite/bin/vite.js"),
       {{"Vite", 3000, false}}},
      {"next",
       process(10, "node", "/usr/bin/node", "node " + w + "/node_modules/next/dist/bin"),
       {{"Next.js", 3000, true}}},
      {"webpack's own program",
       process(10, "node", "/usr/bin/node", "node /x/webpack/bin/a.js"),
       {{"프론트엔드", 3000, false}}},
      {"webpack named without a folder is no framework word",
       process(10, "node", "/usr/bin/node", "node /x/webpack-serve.js"),
       {}},
      {"react-scripts",
       process(10, "node", "/usr/bin/node", "node /x/react-scripts start"),
       {{"프론트엔드", 3000, false}}},
      {"a backend name from anywhere",
       process(10, "my-api", "/opt/my-api", "/opt/my-api serve"),
       {{"my-api", 3000, false}}},
      {"a backend name with .exe",
       process(10, "Shop_Backend.EXE", "", ""),
       {{"Shop_Backend", 3000, false}}},
      {"uvicorn under python",
       process(10, "python3.11", "/usr/bin/python3.11", "python3 -m uvicorn app:app"),
       {{"백엔드", 3000, false}}},
      {"a plain program outside the folder",
       process(10, "redis-server", "/usr/bin/redis-server", "redis-server *:6379"),
       {}},
      {"a plain program inside the folder keeps its name",
       process(10, "server", w + "/bin/server", w + "/bin/server"),
       {{"server", 3000, true}}},
      {"a process started in the folder (npm run dev names no path)",
       process(10, "node", "/usr/bin/node", "node server.js", w + "/web"),
       {{"node", 3000, true}}},
      {"a folder whose name only begins alike",
       process(10, "node", "/usr/bin/node", "node " + w + "-old/server.js", w + "-old"),
       {}},
      {"a quoted folder",
       process(10, "node", "/usr/bin/node", "node --root \"" + w + "\""),
       {{"node", 3000, true}}},
      {"letter case counts",
       process(10, "node", "/usr/bin/node", "node /home/me/coding/Shop/a.js"),
       {}},
      {"a backend word inside a name is no backend name",
       process(10, "rapid", "/usr/bin/rapid", "rapid"),
       {}},
  };
  for (const Case& c : cases) {
    // The folder is passed with a trailing slash although the cases are built without one. Both
    // spellings must match the same processes, and "/home/me/coding/shop-old" must still stay
    // outside. The own pid 1 differs from 10, so no case is dropped for being the server itself.
    Value got = developmentServers({{10, 3000, "127.0.0.1"}}, {c.p}, w + "/", 1);
    EXPECT_EQ(listed(got), c.want) << c.name;
  }
}

TEST(DevelopmentServers, RecordsAddressesAndOrder) {
  const std::string w = "/w/app";
  std::vector<ProcessInfo> processes = {
      process(10, "node", "/usr/bin/node", "node /elsewhere/node_modules/vite/bin/vite.js"),
      process(11, "node", "/usr/bin/node", "node " + w + "/node_modules/vite/bin/vite.js"),
      process(12, "my-api", "/opt/my-api", "my-api"),
      process(99, "brevant-server", "/opt/brevant-server", "brevant-server", w),
  };
  // The ports are out of order and mix both address families, so neither the sorting nor the
  // addresses can come out right by merely copying the input.
  std::vector<ListenPort> ports = {
      {10, 5174, "0.0.0.0"},   {12, 8000, "[::]"},      {11, 5173, "[::1]"},
      {11, 4000, "127.0.0.1"}, {99, 4317, "127.0.0.1"},  // the server itself
      {50, 9000, "127.0.0.1"},  // its process ended meanwhile
  };
  // Process 99 works in the folder and would be listed as a server of it; passing 99 as the own
  // pid is what removes port 4317.
  Value servers = developmentServers(ports, processes, w, 99);
  // Process 11 listens twice and gives two records. Its ports 4000 and 5173 come first because
  // they belong to the folder; 5174 and 8000 follow as outsiders, again by port.
  EXPECT_EQ(listed(servers), (std::vector<Listed>{{"Vite", 4000, true},
                                                  {"Vite", 5173, true},
                                                  {"Vite", 5174, false},
                                                  {"my-api", 8000, false}}));
  // The second record is port 5173 of pid 11. Its id joins pid, port and creation date, and the
  // bracketed IPv6 address goes into the link as it stands.
  const Value& first = servers.asArray()[1];
  EXPECT_EQ(first, Value::object({{"id", "11:5173:500011"},
                                  {"pid", 11},
                                  {"port", 5173},
                                  {"name", "Vite"},
                                  {"url", "http://[::1]:5173"},
                                  {"inWorkspace", true},
                                  {"state", "listening"}}));
  EXPECT_EQ(str(servers.asArray()[2], "url"), "http://127.0.0.1:5174");
  EXPECT_EQ(str(servers.asArray()[3], "url"), "http://[::1]:8000");
}

// ---- the 5-second cache ----

struct CacheFixture {
  // Both functions capture this, so the fixture has to stay where it was built while its
  // LocalServers is in use.
  CacheFixture() {
    LocalServersOptions o;
    o.read = [this]() -> Result<platform::ServerSnapshot> {
      // Counted before the gate, so a test can tell that a reading has begun while it is still
      // held there.
      ++reads;
      if (gate) gate->wait();
      if (failing) return fail("the table cannot be read");
      platform::ServerSnapshot snap;
      // The count is part of the time: the first reading is stamped 1'700'000'000'001 and the
      // second ends in 002, so checkedAt tells which reading answered a request.
      snap.at = fromMillis(1'700'000'000'000 + reads);
      snap.ports = {{10, 3000, "127.0.0.1"}};
      snap.processes = {process(10, "my-api", "/opt/my-api", "")};
      return snap;
    };
    o.monotonic = [this] {
      ++clockReads;
      return Deadline(now.load());
    };
    o.ownPid = 1;
    servers = std::make_unique<LocalServers>(std::move(o));
  }
  // A load followed by a store, not one atomic step; it relies on a single thread moving the
  // clock.
  void advance(Duration d) { now = now.load() + d; }

  std::atomic<int> reads{0};
  std::atomic<int> clockReads{0};  // one per request, read under the cache's lock
  // Starts at one hour, well away from the zero of a default Deadline.
  std::atomic<Duration> now{1h};
  std::atomic<bool> failing{false};
  // When empty, readings pass at once. It is a plain pointer that the reading tests without a
  // lock, so it must be set before the first request starts.
  std::shared_ptr<Signal> gate;
  // Declared last and therefore destroyed first, while the counters and flags its functions use
  // still exist.
  std::unique_ptr<LocalServers> servers;
};

TEST(LocalServers, ASnapshotServesForFiveSeconds) {
  CacheFixture f;
  auto first = f.servers->Read("/w");
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_EQ(str(*first, "checkedAt"), isoTime(fromMillis(1'700'000'000'001)));
  EXPECT_EQ(listed(first->get("servers")), (std::vector<Listed>{{"my-api", 3000, false}}));
  // The age is now 4999 ms, the last millisecond at which the snapshot still serves. The request
  // below names another folder, which must not cause a reading of its own.
  f.advance(4999ms);
  ASSERT_TRUE(f.servers->Read("/other"));
  EXPECT_EQ(f.reads, 1);
  // The age is now exactly 5000 ms, which no longer counts as younger than 5 s, so the second
  // reading happens.
  f.advance(1ms);
  auto again = f.servers->Read("/w");
  ASSERT_TRUE(again);
  EXPECT_EQ(f.reads, 2);
  EXPECT_EQ(str(*again, "checkedAt"), isoTime(fromMillis(1'700'000'000'002)));
}

TEST(LocalServers, AFailedReadingIsNotKept) {
  CacheFixture f;
  ASSERT_TRUE(f.servers->Read("/w"));
  // Past the age limit, so the next request has to read and meets the failure.
  f.advance(6s);
  f.failing = true;
  auto failed = f.servers->Read("/w");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message, "the table cannot be read");
  // The older snapshot is not served again: the next request reads anew.
  f.failing = false;
  // The clock has not moved since the failure, so success here shows that the error itself is not
  // cached either.
  ASSERT_TRUE(f.servers->Read("/w"));
  // One good reading, one failed and one anew make three.
  EXPECT_EQ(f.reads, 3);
}

TEST(LocalServers, RequestsDuringAReadingShareIt) {
  // The waiting requests must receive the outcome of the shared reading whether it is a snapshot
  // or an error, so both are tried.
  for (bool failing : {false, true}) {
    CacheFixture f;
    f.failing = failing;
    // Set before the first thread starts, because the reading tests the pointer without a lock.
    f.gate = std::make_shared<Signal>();
    auto first = std::async(std::launch::async, [&] { return f.servers->Read("/w"); });
    // The second request arrives while the first reading waits at the gate.
    while (f.reads == 0) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return f.servers->Read("/w"); });
    auto third = std::async(std::launch::async, [&] { return f.servers->snapshot(); });
    // Each request looks at the clock under the cache's lock, which the reading needs
    // before it can finish: once all three have, the two later ones wait for the reading.
    while (f.clockReads < 3) std::this_thread::yield();
    f.gate->fire();
    auto a = first.get();
    auto b = second.get();
    auto c = third.get();
    // Three requests but one reading; a request that missed the pending one would have raised the
    // count to two.
    EXPECT_EQ(f.reads, 1) << failing;
    EXPECT_EQ(a.has_value(), !failing);
    EXPECT_EQ(b.has_value(), !failing);
    EXPECT_EQ(c.has_value(), !failing);
    if (failing) {
      EXPECT_EQ(b.error().Message, "the table cannot be read");
    } else {
      // Equal values include checkedAt, so both answers come from the same snapshot.
      EXPECT_EQ(*a, *b);
    }
  }
}

// ---- real servers on real sockets ----

// A child that prints its listening port on its first output line; killed at the end.
struct Listener {
  // A failure cannot be returned from a constructor, so it is recorded with ADD_FAILURE and leaves
  // port at 0, which the test checks before going on.
  Listener(std::vector<std::string> argv, const std::string& dir) {
    ProcessSpec child;
    child.argv = std::move(argv);
    child.dir = dir;
    auto started = Process::start(child);
    if (!started) {
      ADD_FAILURE() << started.error().Message;
      return;
    }
    proc = std::move(*started);
    std::string line;
    char c;
    // Reads byte by byte until the line ends, or until the child closes its output. The servers
    // used here print the line once they listen, so this wait also makes sure the port is open
    // before the snapshot is taken.
    while (line.find('\n') == std::string::npos && proc->read(Process::Stream::Out, &c, 1) == 1) {
      line += c;
    }
    // "Serving HTTP on 127.0.0.1 port 41234 (...)" or "port 41234".
    size_t at = line.find("port ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no port in: " << line;
      return;
    }
    // Skips the five characters of "port "; stoi stops at the first non-digit, so "port 41234
    // (..." gives 41234.
    port = std::stoi(line.substr(at + 5));
  }
  ~Listener() {
    // Empty when the child could not be started. Waiting after the kill reaps the child, so no
    // zombie process stays behind.
    if (proc) {
      proc->kill();
      proc->wait();
    }
  }
  std::unique_ptr<Process> proc;
  int port = 0;
};

constexpr const char* kPython = "/usr/bin/python3";
// Port 0 lets the kernel choose a free port, so parallel runs do not collide; the script then
// prints the chosen one.
constexpr const char* kNodeServer =
    "const s = require('http').createServer((q, r) => r.end('ok'));\n"
    "s.listen(0, '127.0.0.1', () => console.log('port ' + s.address().port));\n";

// The script is a plain HTTP server. Only its path, node_modules/vite/bin/vite.js, makes the
// process look like Vite.
void makeScript(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::writeText(path, kNodeServer);
}

// The pointer leads into the given value, which must outlive it; null means that the port is not
// listed.
const Value* serverOn(const Value& servers, int port) {
  for (const Value& s : servers.asArray()) {
    if (s.get("port").asNumber() == port) return &s;
  }
  return nullptr;
}

TEST(LocalServers, RealServersOfTheFolderAndElsewhere) {
  std::string node = lookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  testing::TempDir folder, elsewhere;
  makeScript(folder.file("node_modules/vite/bin/vite.js"));
  makeScript(elsewhere.file("node_modules/vite/bin/vite.js"));
  // A copy of the Python program under a backend name.
  std::string myApi = elsewhere.file("my-api");
  // The copy runs the same HTTP server as the other Python child, but its process carries the
  // backend name my-api.
  std::filesystem::copy_file(std::filesystem::canonical(kPython), myApi);
  ::chmod(myApi.c_str(), 0700);

  // The -u switch turns off output buffering; without it the port line could stay in the child's
  // buffer and the constructor would wait for it.
  Listener python({kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, folder.path());
  // This child works elsewhere, so only the script path on its command line ties it to the folder,
  // whereas the Python child above is tied by its working folder alone.
  Listener vite({node, folder.file("node_modules/vite/bin/vite.js")}, elsewhere.path());
  Listener otherVite({node, elsewhere.file("node_modules/vite/bin/vite.js")}, elsewhere.path());
  Listener api({myApi, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, elsewhere.path());
  ASSERT_TRUE(python.port && vite.port && otherVite.port && api.port);

  LocalServers servers;
  auto read = servers.Read(folder.path());
  ASSERT_TRUE(read) << read.error().Message;
  // Kept as a value of its own because serverOn returns pointers into it.
  const Value list = read->get("servers");
  struct Want {
    const char* what;
    int port;
    const char* name;
    bool inWorkspace;
  } wants[] = {
      {"python started in the folder", python.port, "백엔드", true},
      {"vite of the folder", vite.port, "Vite", true},
      {"vite of elsewhere", otherVite.port, "Vite", false},
      {"a program named my-api", api.port, "my-api", false},
  };
  // The PC may run other servers too, so each expected one is looked up by port instead of
  // comparing the whole list.
  for (const Want& w : wants) {
    const Value* s = serverOn(list, w.port);
    ASSERT_NE(s, nullptr) << w.what << " in " << stringify(list);
    EXPECT_EQ(str(*s, "name"), w.name) << w.what;
    EXPECT_EQ(s->get("inWorkspace").asBool(), w.inWorkspace) << w.what;
    EXPECT_EQ(str(*s, "url"), "http://127.0.0.1:" + std::to_string(w.port)) << w.what;
  }
  // Those in the folder come first.
  EXPECT_TRUE(list.asArray()[0].get("inWorkspace").asBool());
  // Two of the four children belong to the folder, so the first two places must both be theirs.
  EXPECT_TRUE(list.asArray()[1].get("inWorkspace").asBool());
}

// The test program's own listening port, in a folder its command line names, is left out
// of its own listing and shown in that of another process.
TEST(LocalServers, TheServersOwnPortIsNeverListed) {
  // Must stay open until both listings below have been read.
  testing::LoopbackListener listener = testing::listenOnLoopback();
  ASSERT_NE(listener.port, 0);
  const int port = listener.port;
  const std::string program = programPath();
  // Cuts the program's path at its last slash, so "/build/tests/run" gives "/build/tests". The
  // process then counts as running in that folder and only the own pid can keep it out.
  const std::string folder = program.substr(0, program.rfind('/'));

  auto own = LocalServers().Read(folder);
  ASSERT_TRUE(own) << own.error().Message;
  EXPECT_EQ(serverOn(own->get("servers"), port), nullptr);
  LocalServersOptions another;
  // A different own pid stands for another process looking at the same PC; the second LocalServers
  // also has a cache of its own, so it reads afresh.
  another.ownPid = 1;
  auto other = LocalServers(another).Read(folder);
  ASSERT_TRUE(other);
  EXPECT_NE(serverOn(other->get("servers"), port), nullptr) << stringify(other->get("servers"));
}

}  // namespace
}  // namespace brevant
