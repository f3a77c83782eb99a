/*
 * Checks the front door at two levels. Most tests build an application over a temporary page
 * folder, hand requests straight to the front door or its input functions, and read the result
 * from a recording writer. The listener tests put the same application behind a real socket served
 * by a second thread and use curl as the client, so that parsing, the host and origin gates and
 * the size limit are exercised together. Functions that take the lock by reference are called with
 * it held; pairing takes it by itself and so comes first.
 */
#include "server/api/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "net/server.h"
#include "server/core/auth.h"
#include "support/app_support.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::freeForOthers;
using testing::LogLines;
using testing::TempDir;
using testing::writeText;

// Given to Auth when the application is built and redeemed by the pairing test, which also
// searches the state file and the log for it.
constexpr std::string_view kSetup = "setup-token-for-the-test";
// Spelled out again because the server's own constant is private to its source file; a change to
// the policy has to be made in both places.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action "
    "'self'";

// An application whose root holds a small page bundle, with Auth and the front door.
struct Door {
  // The port goes to both the configuration and Auth, so it must be the one that requests name as
  // their host: 4317 matches the default host of request below, and the listener tests pass the
  // port they were given.
  explicit Door(int port = 4317, bool withDist = true) {
    root = dir.file("root");
    std::string dist = root + "/dist";
    ::mkdir(root.c_str(), 0700);
    // Lies beside dist, not in it: the target of the traversal paths and of the link made below.
    writeText(root + "/secret.txt", "outside the page folder");
    if (withDist) {
      ::mkdir(dist.c_str(), 0700);
      ::mkdir((dist + "/assets").c_str(), 0700);
      writeText(dist + "/index.html", "<!doctype html>page");
      writeText(dist + "/assets/app.js", "console.log(1)");
      // The extension table is compared exactly, so ".PNG" does not match ".png" and the file is
      // served as application/octet-stream.
      writeText(dist + "/assets/LOGO.PNG", "png bytes");
      writeText(dist + "/assets/data.bin", "bin");
      writeText(dist + "/icon.svg", "<svg/>");
      writeText(dist + "/manifest.webmanifest", "{}");
      ::symlink((root + "/secret.txt").c_str(), (dist + "/assets/link.js").c_str());
    }
    Config cfg;
    cfg.Port = port;
    cfg.Root = root;
    cfg.DataDir = dir.file("data");
    // Keeps the log lines in memory, where the pairing test searches them for tokens.
    cfg.Log = std::make_shared<Logger>(log.sink());
    app = testing::makeApp(cfg);
    app->setAuth(Auth::NewAuth(app->store(), port, kSetup));
    front = std::make_unique<FrontDoor>(*app);
  }

  // A paired device's token.
  std::string pair(bool admin = false) {
    // Takes the application lock by itself, so the tests call pair before they lock.
    Locked lock = app->lock();
    if (!admin) return app->auth()->AddComputer(lock, "test").token;
    // Redeeming the setup token gives an administrator, but the token works once; a further
    // attempt on the same Door gives "".
    auto made = app->auth()->Redeem(lock, kSetup, "", "127.0.0.1", nullptr);
    return made ? made->token : "";
  }

  // Members are destroyed in reverse order, and that order matters: the front door goes before the
  // application it refers to, and the application before its log and its folder.
  TempDir dir;
  LogLines log;
  std::string root;
  std::unique_ptr<App> app;
  std::unique_ptr<FrontDoor> front;
};

// The response as the client would see it: the headers are those at the time of the
// status.
struct Recorder : net::ResponseWriter {
  net::Headers& Header() override { return live; }
  void WriteHeader(int s) override {
    // The first status stands, as on a real connection, where the status line cannot be taken
    // back.
    if (status != 0) return;
    status = s;
    // A copy, so that a header set after the status does not show up in sent and a test for it
    // fails.
    sent = live;
  }
  Result<> Write(std::string_view bytes) override {
    // A body written without a status counts as 200, and the headers are fixed at that moment.
    if (status == 0) WriteHeader(200);
    body += bytes;
    return {};
  }
  Result<> Flush() override { return {}; }

  net::Headers live, sent;
  // 0 means that no status has been written yet; WriteHeader and Write both rely on it.
  int status = 0;
  std::string body;
};

// The default host fits the default port of Door. The tunnel tests pass an empty host and mark the
// request's context instead.
net::Request request(std::string_view method, std::string_view target,
                     std::string_view host = "127.0.0.1:4317") {
  net::Request r;
  r.method = std::string(method);
  EXPECT_TRUE(r.setTarget(target));
  r.host = std::string(host);
  r.header.Add("Host", host);
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

// Without a token no Cookie header is added, so the request comes from no known device.
net::Request jsonPost(std::string_view target, std::string data, std::string_view token = "") {
  net::Request r = request("POST", target);
  r.header.Add("Content-Type", "application/json");
  if (!token.empty()) r.header.Add("Cookie", "brevant_device=" + std::string(token));
  r.body = std::make_shared<net::StringBody>(std::move(data));
  return r;
}

// ---- the reply ----

TEST(FrontDoor, SecurityHeadersFollowWhereTheRequestCameFrom) {
  Door d;
  d.front->route = [](Locked&, net::ResponseWriter&, net::Request&) -> Result<Reply> {
    Reply r;
    r.value = Value::object({{"ok", true}});
    return r;
  };
  Recorder local;
  net::Request r = request("GET", "/api/x");
  d.front->ServeHTTP(local, r);
  EXPECT_EQ(local.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(local.sent.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(local.sent.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(local.sent.Get("Content-Security-Policy"), kPagePolicy);
  // The literals above are joined from several pieces; the count shows a space lost or doubled at
  // a seam.
  EXPECT_EQ(kPagePolicy.size(), 180u);

  Recorder phone;
  net::Request t = request("GET", "/api/x", "");
  // The mark is put on the request's context, not in a header, so it comes from the server's side
  // of the connection.
  t.ctx = fromTunnel(t.ctx);
  d.front->ServeHTTP(phone, t);
  EXPECT_EQ(phone.sent.Get("X-Frame-Options"), "SAMEORIGIN");
  std::string policy(kPagePolicy);
  // 22 is the length of "frame-ancestors 'none'". The tunnel's policy must differ from the local
  // one in this directive alone.
  policy.replace(policy.find("frame-ancestors 'none'"), 22, "frame-ancestors 'self'");
  EXPECT_EQ(phone.sent.Get("Content-Security-Policy"), policy);
}

TEST(FrontDoor, ARepliesHeadersReplaceEarlierOnes) {
  Door d;
  d.front->route = [](Locked&, net::ResponseWriter&, net::Request&) -> Result<Reply> {
    Reply r;
    r.status = 201;
    // The keys are given in reverse order and the text holds characters that some JSON writers
    // escape; the body below shows sorted keys and the text unchanged.
    r.value = Value::object({{"b", 1}, {"a", "<&>"}});
    r.header["Content-Security-Policy"] = "default-src 'none'";
    r.header["Set-Cookie"] = "x=1";
    return r;
  };
  Recorder w;
  net::Request r = request("GET", "/api/x");
  d.front->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 201);
  // Values rather than Get: a header added beside the front door's own would give two entries
  // here, while Get could hide one of them.
  EXPECT_EQ(w.sent.Values("Content-Security-Policy"),
            std::vector<std::string>{"default-src 'none'"});
  EXPECT_EQ(w.sent.Get("Set-Cookie"), "x=1");
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, R"({"a":"<&>","b":1})") << "sorted keys, no escaping, no line end";
}

TEST(FrontDoor, ErrorsBecomeTheirStatusAndMessage) {
  Door d;
  // The last case carries its own status in the fourth field, 410, and that one is used. The other
  // three get theirs from the kind.
  struct Case {
    Problem p;
    int status;
  } cases[] = {{{ErrorKind::Invalid, "없음", ""}, 400},
               {{ErrorKind::Conflict, "바쁨", ""}, 409},
               {{ErrorKind::Unavailable, "종료", "X"}, 503},
               {{ErrorKind::Remote, "gone", "", 410}, 410}};
  for (const auto& c : cases) {
    Reply r = problem(c.p);
    EXPECT_EQ(r.status, c.status);
    // The message alone goes out: the "X" in the third field of the 503 case must not appear.
    EXPECT_EQ(stringify(r.value), R"({"error":")" + c.p.Message + R"("})");
    EXPECT_TRUE(r.header.empty());
    EXPECT_TRUE(r.file.empty());
  }
  // Without a route table every path is unknown.
  Recorder w;
  net::Request r = request("GET", "/api/x");
  d.front->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"error":"요청을 찾을 수 없습니다."})");
}

TEST(FrontDoor, HandleHoldsTheLockOnlyWhileTheRouteRuns) {
  Door d;
  bool heldInside = false;
  d.front->route = [&](Locked&, net::ResponseWriter&, net::Request& r) -> Result<Reply> {
    // Asked from inside the route, where the lock must be taken; the same question after handle
    // returns must get the opposite answer.
    heldInside = !freeForOthers(AppTestAccess::mutex(*d.app));
    if (r.path == "/api/throw") throw std::runtime_error("handler fault");
    return Reply{};
  };
  Recorder w;
  net::Request ok = request("GET", "/api/ok");
  d.front->handle(w, ok);
  EXPECT_TRUE(heldInside);
  EXPECT_TRUE(freeForOthers(AppTestAccess::mutex(*d.app)));

  net::Request bad = request("GET", "/api/throw");
  // handle does not catch the exception. Its lock object is released while the stack unwinds,
  // which the next check proves; otherwise the next request would wait for ever.
  EXPECT_THROW(d.front->handle(w, bad), std::runtime_error);
  EXPECT_TRUE(freeForOthers(AppTestAccess::mutex(*d.app)))
      << "released when the handler fails abnormally";
}

// The reply may hold live records; what goes out is their text at the time the route
// answered, not whatever another thread makes of them once the lock is free.
TEST(FrontDoor, TheReplyIsRenderedBeforeTheLockIsReleased) {
  Door d;
  Value live = Value::object({{"status", "idle"}});
  d.front->route = [&](Locked&, net::ResponseWriter&, net::Request&) -> Result<Reply> {
    Reply out;
    out.value = Value::object({{"session", live}});
    return out;
  };
  Recorder w;
  net::Request r = request("GET", "/api/x");
  // Calls handle and not ServeHTTP, so that the test can step in between making the text and
  // writing it.
  Reply rep = d.front->handle(w, r);
  // Stands for another thread that changes the session once the lock is free. The text was made
  // inside handle, so it must still say "idle".
  live.set("status", "running");
  EXPECT_EQ(rep.json, R"({"session":{"status":"idle"}})");
}

TEST(FrontDoor, ARouteThatWroteItsOwnResponseKeepsIt) {
  Door d;
  d.front->route = [](Locked&, net::ResponseWriter& w, net::Request&) -> Result<Reply> {
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write("<p>done</p>");
    // The writer given to the route has noted the writes above, so handle marks the reply as
    // written and drops this error.
    return fail(ErrorKind::Internal, "after writing");
  };
  Recorder w;
  net::Request r = request("GET", "/auth/done");
  d.front->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  // The recorder appends whatever is written, so an error reply sent after the page would show up
  // at the end of this body.
  EXPECT_EQ(w.body, "<p>done</p>") << "nothing was appended";
}

TEST(FrontDoor, TheFeedPathIsHandedOverWithoutTheLock) {
  Door d;
  int feedCalls = 0, routeCalls = 0;
  bool lockFree = false;
  d.front->route = [&](Locked&, net::ResponseWriter&, net::Request&) -> Result<Reply> {
    ++routeCalls;
    return Reply{};
  };
  // Stands in for the state feed. It asks whether the lock is free because a feed stays open long,
  // and holding the lock meanwhile would stop all other requests.
  d.front->serveFeed = [&](net::ResponseWriter& w, net::Request&) {
    ++feedCalls;
    lockFree = freeForOthers(AppTestAccess::mutex(*d.app));
    w.WriteHeader(101);
  };
  Recorder local;
  net::Request r = request("GET", "/ws");
  d.front->ServeHTTP(local, r);
  EXPECT_EQ(feedCalls, 1);
  EXPECT_TRUE(lockFree);

  // The path is decided before the route table sees the request, so the method makes no
  // difference.
  for (const char* method : {"GET", "POST"}) {
    Recorder phone;
    net::Request t = request(method, "/ws", "");
    t.ctx = fromTunnel(t.ctx);
    d.front->ServeHTTP(phone, t);
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(phone.body, "Forbidden\n");
    EXPECT_EQ(phone.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(feedCalls, 1) << "a tunnelled /ws never reaches the feed";
  // Counts the local request too: /ws is answered before the route table in each case.
  EXPECT_EQ(routeCalls, 0);
}

TEST(FrontDoor, AReplyFileIsStreamedOrAnsweredWithTheBuildMessage) {
  Door d;
  std::string file = d.root + "/dist/assets/app.js";
  d.front->route = [&](Locked&, net::ResponseWriter&, net::Request& r) -> Result<Reply> {
    Reply out;
    out.status = 202;
    // Three outcomes: a path that cannot be opened, a folder, which opens but is no regular file,
    // and a file that is streamed.
    out.file = r.path == "/api/missing" ? d.root + "/nothing"
               : r.path == "/api/dir"   ? d.root
                                        : file;
    out.fileCT = "text/x-test";
    out.header["Cache-Control"] = "no-store";
    return out;
  };
  Recorder w;
  net::Request r = request("GET", "/api/file");
  d.front->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/x-test");
  EXPECT_EQ(w.body, "console.log(1)");
  for (const char* path : {"/api/missing", "/api/dir"}) {
    Recorder miss;
    net::Request m = request("GET", path);
    d.front->ServeHTTP(miss, m);
    // The route asked for 202, but the file is checked before the status is written, so the 404
    // can still replace it.
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_EQ(miss.body, R"({"error":"앱 화면을 찾을 수 없습니다. 먼저 빌드해 주세요."})");
  }
}

// ---- input ----

TEST(FrontDoorInput, BodyWantsAJsonContentType) {
  Door d;
  std::string token = d.pair();
  // The type is matched by its beginning and by exact case: a charset may follow, while
  // "Application/JSON" and the shortened "application/jso" are refused.
  struct Case {
    const char* type;  // nullptr: none
    int status;  // 0: accepted
  } cases[] = {
      {"application/json", 0},  {"application/json; charset=utf-8", 0},
      {"text/plain", 415},      {"Application/JSON", 415},
      {"application/jso", 415}, {nullptr, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "none");
    net::Request r = jsonPost("/api/x", R"({"a":1})", token);
    // jsonPost has already added a type; it has to go first, or the case would send two.
    r.header.Del("Content-Type");
    if (c.type) r.header.Add("Content-Type", c.type);
    // body needs the lock held on entry, as it releases it for the read and takes it again.
    Locked lock = d.app->lock();
    auto got = body(*d.app, lock, r);
    if (c.status == 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(num(*got, "a"), 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, ErrorKind::UnsupportedMedia);
      EXPECT_EQ(got.error().Message, "JSON 요청이 필요합니다.");
    }
  }
}

TEST(FrontDoorInput, BodyReadsAJsonObjectOrNothing) {
  Door d;
  std::string token = d.pair();
  // Valid JSON that is no object reads as "{}", so handlers can look up fields without asking for
  // the type. An empty body, a cut one and one with text after a value are errors.
  struct Case {
    std::string data;
    int status;  // 0: accepted
    const char* value;
  } cases[] = {
      {R"({"b":[1,2]})", 0, R"({"b":[1,2]})"},
      {"[1,2]", 0, "{}"},
      {"null", 0, "{}"},
      {R"("text")", 0, "{}"},
      {"", 400, nullptr},
      {"{", 400, nullptr},
      {R"({"a":1} x)", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    net::Request r = jsonPost("/api/x", c.data, token);
    Locked lock = d.app->lock();
    auto got = body(*d.app, lock, r);
    if (c.status == 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(stringify(*got), c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
      EXPECT_EQ(got.error().Message, "입력을 읽을 수 없습니다.");
    }
  }
}

// A body whose reading runs a step of the test, as another request would meanwhile.
class ScriptedBody : public net::Body {
 public:
  ScriptedBody(std::string data, std::function<void()> during)
      : data_(std::move(data)), during_(std::move(during)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The step is cleared before it runs, so it happens at the first read only, however many reads
    // the body takes.
    if (during_) std::exchange(during_, nullptr)();
    // Comes after the step, so a test could combine both; the broken body below passes no step.
    if (fail_) return fail("connection reset");
    return inner_.read(buf, n);
  }
  bool fail_ = false;

 private:
  // Must stay declared before inner_, which is initialised from it.
  std::string data_;
  net::StringBody inner_{data_};
  std::function<void()> during_;
};

TEST(FrontDoorInput, BodyIsReadWithoutTheLockAndTheDeviceCheckedAgain) {
  Door d;
  std::string token = d.pair();
  // Runs while body reads, as another request would: it finds the lock free and removes
  // the device meanwhile.
  bool lockWasFree = false;
  auto removeAll = [&] {
    // A second thread, because the question is whether others can take the lock; the reading
    // thread cannot answer that for itself.
    std::thread other([&] {
      // Does not wait: if body still held the lock, a waiting thread would never finish and the
      // join below would hang the test.
      std::unique_lock l(AppTestAccess::mutex(*d.app), std::try_to_lock);
      lockWasFree = l.owns_lock();
      if (lockWasFree) d.app->store().Devices.clear();
    });
    // Joined before the read goes on, so the device is already gone when body takes the lock back.
    other.join();
  };
  for (const char* path : {"/api/x", "/api/pair", "/api/pc-request"}) {
    SCOPED_TRACE(path);
    // Each path starts with one fresh device, paired before the lock is taken below; the round
    // before has removed its own.
    d.app->store().Devices.clear();
    token = d.pair();
    net::Request r = jsonPost(path, R"({"a":1})", token);
    r.body = std::make_shared<ScriptedBody>(R"({"a":1})", removeAll);
    Locked lock = d.app->lock();
    lockWasFree = false;
    auto got = body(*d.app, lock, r);
    EXPECT_TRUE(lockWasFree);
    // The caller goes on using the application's state, so the lock must be held again on return,
    // after a refusal as well.
    EXPECT_TRUE(lock.owns_lock());
    if (std::string_view(path) == "/api/x") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, ErrorKind::Unauthenticated);
      EXPECT_EQ(got.error().Message, "PC에서 기기 연결 코드를 발급해 주세요.");
    } else {
      EXPECT_TRUE(got) << "pairing and PC admission need no device";
    }
  }
  // A read that fails is unreadable input.
  auto broken = std::make_shared<ScriptedBody>("{}", nullptr);
  // The failure comes from the connection, not from the JSON, yet the user gets the same message
  // as for text that does not parse.
  broken->fail_ = true;
  net::Request r = jsonPost("/api/pair", "");
  r.body = broken;
  Locked lock = d.app->lock();
  auto got = body(*d.app, lock, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "입력을 읽을 수 없습니다.");
}

TEST(FrontDoorInput, TextCountsUtf16UnitsAndKeepsTheText) {
  // The limit is inclusive and counts every character, spaces too: " a" passes with 2 and fails
  // with 1. Blank text fails whatever the limit, and so does a value that is no string, such as 5
  // or null.
  struct Case {
    Value v;
    int64_t max;
    bool ok;
  } cases[] = {
      {"a", 1, true},
      {"😀", 1, false},  // two UTF-16 units
      {"😀", 2, true},
      {"한", 1, true},
      {"  ", 5, false},
      {"", 5, false},
      {5, 5, false},
      {nullptr, 5, false},
      {" a", 2, true},
      {" a", 1, false},
      {std::string("\xff"), 1, true},  // an invalid byte counts one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(stringify(c.v));
    auto got = text(c.v, c.max);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.v.asString()) << "unchanged, not trimmed";
    } else {
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
      EXPECT_EQ(got.error().Message, "입력 내용을 확인해 주세요.");
    }
  }
}

// ---- page files ----

TEST(FrontDoorPage, PageFilesComeFromTheDistFolderOnly) {
  Door d;
  // Paths under /assets/, the icon and the manifest name files; any other path gets index.html, so
  // that the page's own addresses load. The cache rule follows the path as asked for: /assets/ is
  // kept for a year, the rest is not stored.
  struct Case {
    // A string and not a char pointer, for the last case: its explicit length of 19 keeps the zero
    // byte and ".png". Without it the path would end as /assets/app.js and be found.
    std::string path;
    int status;
    // Always the cleaned path. "/assets/../../secret.txt" cleans to a file beside dist and fails
    // the prefix check; link.js passes that check and is refused once its link is resolved.
    std::string file;  // under dist
    std::string type;
    std::string cache;
  } cases[] = {
      {"/", 200, "index.html", "text/html; charset=utf-8", "no-store"},
      {"/conversations/12", 200, "index.html", "text/html; charset=utf-8", "no-store"},
      {"/api", 200, "index.html", "text/html; charset=utf-8", "no-store"},
      {"/favicon.ico", 200, "index.html", "text/html; charset=utf-8", "no-store"},
      {"/assets/app.js", 200, "assets/app.js", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"/assets/LOGO.PNG", 200, "assets/LOGO.PNG", "application/octet-stream",
       "public, max-age=31536000, immutable"},
      {"/assets/data.bin", 200, "assets/data.bin", "application/octet-stream",
       "public, max-age=31536000, immutable"},
      {"/icon.svg", 200, "icon.svg", "image/svg+xml", "no-store"},
      {"/manifest.webmanifest", 200, "manifest.webmanifest", "application/manifest+json",
       "no-store"},
      {"/assets/./app.js", 200, "assets/app.js", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"/assets/../index.html", 200, "index.html", "text/html; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/../../secret.txt", 404, "", "", ""},
      {"/assets/../../../etc/passwd", 404, "", "", ""},
      {"/assets/missing.js", 404, "", "", ""},
      {"/assets/", 404, "", "", ""},
      {"/assets/link.js", 404, "", "", ""},  // a link leading out of the folder
      {std::string("/assets/app.js\0.png", 19), 404, "", "", ""},
  };
  Locked lock = d.app->lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // staticFile takes only the method from the request; the path comes as its own argument, so
    // "/" serves for all cases.
    net::Request r = request("GET", "/");
    auto got = staticFile(*d.app, r, c.path);
    if (c.status != 200) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, ErrorKind::NotFound);
      EXPECT_EQ(got.error().Message, "앱 화면을 찾을 수 없습니다. 먼저 빌드해 주세요.");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->file, d.root + "/dist/" + c.file);
    EXPECT_EQ(got->fileCT, c.type);
    EXPECT_EQ(got->header.at("Cache-Control"), c.cache);
  }
  // HEAD is refused like the others: GET is the one method the page's files answer to.
  for (const char* method : {"HEAD", "POST", "DELETE"}) {
    net::Request r = request(method, "/");
    auto got = staticFile(*d.app, r, "/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind, ErrorKind::MethodNotAllowed);
    EXPECT_EQ(got.error().Message, "지원하지 않는 요청입니다.");
  }
}

TEST(FrontDoorPage, WithoutADistFolderEveryPagePathIsMissing) {
  // Without the folder no file can be found, so even "/" is refused instead of falling back to
  // index.html.
  Door d(4317, false);
  Locked lock = d.app->lock();
  for (const char* path : {"/", "/assets/app.js", "/icon.svg"}) {
    net::Request r = request("GET", path);
    auto got = staticFile(*d.app, r, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Kind, ErrorKind::NotFound);
  }
}

// ---- through the real listener, with curl as the client ----

// The gates every route passes first (host, then origin for anything but GET), and a few
// routes that stand for the real ones.
struct Served {
  // The order matters: listening comes first because Auth must know the port, and the route is set
  // before the thread starts to serve, since it is read there without a lock.
  Served() {
    // Port 0 lets the system choose a free one, so test runs side by side do not collide.
    auto listening = net::Server::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening);
    server = std::move(*listening);
    door = std::make_unique<Door>(server->port());
    door->front->route = [this](Locked& lock, net::ResponseWriter&, net::Request& r) {
      return route(lock, r);
    };
    thread = std::thread([this] { server->Serve(*door->front); });
  }
  ~Served() {
    // Close ends Serve, without which the join would wait for ever. The server is then dropped by
    // hand, because member order would destroy the door first while the server still existed.
    server->Close();
    thread.join();
    server.reset();
  }

  Result<Reply> route(Locked& lock, net::Request& r) {
    App& a = *door->app;
    // The host gate. The origin it returns is kept for the cookie of a successful pairing.
    auto origin = a.auth()->Origin(r);
    if (!origin) return std::unexpected(origin.error());
    if (r.method != "GET") {
      if (auto same = a.auth()->SameOrigin(r); !same) return std::unexpected(same.error());
    }
    // Counts the requests that passed both gates, so a refusal at a gate can be told from a
    // refusal further on.
    ++reached;
    if (!r.path.starts_with("/api/")) return staticFile(a, r, r.path);
    // Stands before the device check, since a client that pairs has no device yet.
    if (r.path == "/api/pair") {
      auto in = body(a, lock, r);
      if (!in) return std::unexpected(in.error());
      auto code = text(in->get("code"), 200);
      if (!code) return std::unexpected(code.error());
      auto made = a.auth()->Redeem(lock, *code, "폰", "127.0.0.1", a.auth()->Device(lock, r));
      if (!made) return std::unexpected(made.error());
      Reply out;
      out.value = Value::object({{"ok", true}, {"admin", boolean(made->device, "admin")}});
      out.header["Set-Cookie"] = Auth::Cookie(made->token, *origin);
      return out;
    }
    auto device = a.auth()->Require(lock, r, false);
    if (!device) return std::unexpected(device.error());
    if (r.path == "/api/echo") {
      auto in = body(a, lock, r);
      if (!in) return std::unexpected(in.error());
      Reply out;
      // Answers with the number of keys, so a body at the limit is proved read without being sent
      // back.
      out.value = Value::object({{"keys", static_cast<double>(in->size())}});
      return out;
    }
    Reply out;
    out.value = Value::object({{"id", str(*device, "id")}});
    return out;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::string origin() const { return base(); }

  std::unique_ptr<net::Server> server;
  std::unique_ptr<Door> door;
  std::thread thread;
  // Raised on the server's side and read by the test's thread, hence atomic.
  std::atomic<int> reached{0};
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl and splits its output into status, headers and body. A 4xx reply still exits with 0,
// so a failed run means that no proper exchange took place.
Answer curl(const std::string& url, std::vector<std::string> args = {}) {
  RunOptions o;
  // With --path-as-is curl sends "/../" as written instead of resolving it first, and -i puts the
  // headers in front of the body. The 20 seconds end curl before the 30 given to run.
  o.cmd.argv = {"curl", "-sS", "-i", "--http1.1", "--path-as-is", "--max-time", "20"};
  o.cmd.argv.insert(o.cmd.argv.end(), args.begin(), args.end());
  o.cmd.argv.push_back(url);
  o.timeout = 30s;
  auto r = run(o);
  Answer a;
  EXPECT_TRUE(r && r->status.code == 0) << (r ? r->err : r.error().Message);
  if (!r) return a;
  std::string_view rest = r->out;
  // Goes round again after an interim "100 Continue", which curl may print before the real
  // response to a larger upload.
  for (;;) {
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    // In "HTTP/1.1 404 Not Found" the version and the space take 9 characters, so the code is at
    // positions 9 to 11.
    a.status = std::stoi(std::string(head.substr(9, 3)));
    if (a.status == 100) continue;
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      // Drops the line just handled, the status line in the first round. On the last header the
      // next search gives npos, and substr then takes all that is left.
      head.remove_prefix(line + 2);
      line = head.find("\r\n");
      std::string_view field = head.substr(0, line);
      // The first colon splits the field, so a value may hold colons of its own. For a repeated
      // name the last value is kept.
      size_t colon = field.find(':');
      std::string name(field.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = std::string(trim(field.substr(colon + 1)));
    }
    a.body = std::string(rest);
    return a;
  }
}

TEST(FrontDoorListener, AForgedHostOrOriginNeverReachesAHandler) {
  Served s;
  std::string port = std::to_string(s.server->port());
  std::string token = s.door->pair();
  std::string cookie = "brevant_device=" + token;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"rebound name", {"-H", "Host: evil.example:" + port}, "허용되지 않은 접속 주소입니다."},
      {"rebound name without port", {"-H", "Host: evil.example"}, "허용되지 않은 접속 주소입니다."},
      {"lookalike",
       {"-H", "Host: 127.0.0.1.evil.example:" + port},
       "허용되지 않은 접속 주소입니다."},
      {"other port", {"-H", "Host: 127.0.0.1:1"}, "허용되지 않은 접속 주소입니다."},
      {"rebound with cookie",
       {"-H", "Host: evil.example:" + port, "-b", cookie},
       "허용되지 않은 접속 주소입니다."},
      {"foreign origin",
       {"-X", "POST", "-H", "Origin: http://evil.example", "-b", cookie},
       "이 앱 화면에서 다시 시도해 주세요."},
      {"other loopback origin",
       {"-X", "POST", "-H", "Origin: http://localhost:" + port, "-b", cookie},
       "이 앱 화면에서 다시 시도해 주세요."},
      {"no origin", {"-X", "POST", "-b", cookie}, "이 앱 화면에서 다시 시도해 주세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = curl(s.base() + "/api/me", c.args);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, R"({"error":")" + std::string(c.message) + R"("})");
  }
  EXPECT_EQ(s.reached.load(), 0);

  // No header a client sends makes a request count as tunnelled.
  Answer fake = curl(s.base() + "/api/me",
                     {"-H", "Host: evil.example", "-H", "X-Tunnel: 1", "-H", "Tunnel-Key: true"});
  EXPECT_EQ(fake.status, 403);
  EXPECT_EQ(s.reached.load(), 0);

  Answer ok = curl(s.base() + "/api/me", {"-b", cookie});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["x-frame-options"], "DENY");
  // Shows that the counter works, so the zeros above mean that no refused request came through.
  EXPECT_EQ(s.reached.load(), 1);
}

TEST(FrontDoorListener, BodiesAreLimitedTo131072Bytes) {
  Served s;
  std::string token = s.door->pair();
  // The frame {"a":""} takes 8 characters, so n - 8 letters make exactly n bytes: 131,064 of them
  // for the limit.
  auto sized = [](size_t n) { return R"({"a":")" + std::string(n - 8, 'x') + R"("})"; };
  ASSERT_EQ(sized(131072).size(), 131072u);
  // 131,072 bytes are accepted and one more is refused. The second is the closest case, because
  // body reads one byte past the limit to tell the two apart.
  struct Case {
    std::string data;
    std::string type;
    int status;
    std::string reply;
  } cases[] = {
      {sized(131072), "application/json", 200, R"({"keys":1})"},
      {sized(131073), "application/json", 413, R"({"error":"입력 내용이 너무 깁니다."})"},
      {sized(1 << 20), "application/json", 413, R"({"error":"입력 내용이 너무 깁니다."})"},
      {R"({"a":1})", "text/plain", 415, R"({"error":"JSON 요청이 필요합니다."})"},
      {"", "application/json", 400, R"({"error":"입력을 읽을 수 없습니다."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    std::string file = s.door->dir.file("body.json");
    // Passed by file name, as a body of this size may not fit into one command-line argument;
    // --data-binary sends the bytes unchanged.
    writeText(file, c.data);
    Answer a = curl(s.base() + "/api/echo",
                    {"-H", "Origin: " + s.origin(), "-b", "brevant_device=" + token, "-H",
                     "Content-Type: " + c.type, "--data-binary", "@" + file});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    EXPECT_EQ(a.headers["cache-control"], "no-store");
  }
}

TEST(FrontDoorListener, PageFilesAndTraversal) {
  Served s;
  // The dots and slashes come plain, percent-encoded in either case and as encoded backslashes;
  // all must end in the same 404. The last case sends HEAD through -I, with the right origin so
  // that it passes the gates and is refused for its method.
  struct Case {
    const char* path;
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {"/", {}, 200, "<!doctype html>page"},
      {"/assets/app.js", {}, 200, "console.log(1)"},
      {"/assets/../../secret.txt", {}, 404, ""},
      {"/assets/%2e%2e/%2e%2e/secret.txt", {}, 404, ""},
      {"/assets/..%2f..%2fsecret.txt", {}, 404, ""},
      {"/assets/%2E%2E%2F%2E%2E%2Fsecret.txt", {}, 404, ""},
      {"/assets/..%5c..%5csecret.txt", {}, 404, ""},
      {"/assets/link.js", {}, 404, ""},
      {"/", {"-I", "-H", "Origin: " + s.origin()}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = curl(s.base() + c.path, c.args);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    } else if (c.status == 404) {
      EXPECT_EQ(a.body, R"({"error":"앱 화면을 찾을 수 없습니다. 먼저 빌드해 주세요."})");
    }
    // Checked for each case, the 405 included: the secret's text must not be in the reply whatever
    // its status.
    EXPECT_EQ(a.body.find("outside the page folder"), std::string::npos);
  }
  Answer asset = curl(s.base() + "/assets/app.js");
  EXPECT_EQ(asset.headers["content-type"], "text/javascript");
  EXPECT_EQ(asset.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.headers["x-content-type-options"], "nosniff");
}

TEST(FrontDoorListener, PairingLeavesNoTokenInTheStateFileOrTheLog) {
  Served s;
  std::string file = s.door->dir.file("pair.json");
  writeText(file, R"({"code":")" + std::string(kSetup) + R"("})");
  Answer paired =
      curl(s.base() + "/api/pair", {"-H", "Origin: " + s.origin(), "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + file});
  ASSERT_EQ(paired.status, 200);
  EXPECT_EQ(paired.body, R"({"admin":true,"ok":true})");
  std::string cookie = paired.headers["set-cookie"];
  ASSERT_TRUE(cookie.starts_with("brevant_device=")) << cookie;
  // The origin is plain http here, so the cookie must not ask for a secure connection.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // "brevant_device=" is 15 characters long; the token runs from there to the first ";".
  std::string token = cookie.substr(15, cookie.find(';') - 15);
  // The searches below are worth something only if the cut took the whole token and nothing of the
  // cookie's attributes.
  ASSERT_EQ(token.size(), 43u);

  Answer me = curl(s.base() + "/api/me", {"-b", "brevant_device=" + token});
  EXPECT_EQ(me.status, 200);
  Answer again =
      curl(s.base() + "/api/pair", {"-H", "Origin: " + s.origin(), "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + file});
  EXPECT_EQ(again.status, 401) << "the setup token works once";

  {
    Locked lock = s.door->app->lock();
    // Writes the state out under the lock, so that the file read next already holds the paired
    // device.
    ASSERT_TRUE(s.door->app->store().Flush(lock));
  }
  std::string state = testing::readText(s.door->dir.file("data/state.json"));
  // The digest must be there: it proves that the device was saved, and so that the token is
  // missing because it was left out and not because the file is empty.
  EXPECT_NE(state.find(digest(token)), std::string::npos);
  EXPECT_EQ(state.find(token), std::string::npos);
  EXPECT_EQ(state.find(kSetup), std::string::npos);
  for (const auto& line : s.door->log.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(kSetup), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brevant
