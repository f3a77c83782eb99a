// Two servers of one account pairing through the fake relay: each with the route table, a
// host link serving it through the tunnel, its team sync (for the device registration) and
// its PCs, against the fake account server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/files.h"
#include "hostlink/hostlink.h"
#include "server/api/route_harness.h"
#include "server/records/brevant_account.h"
#include "server/records/team.h"
#include "server/remote/my_pcs.h"
#include "server/remote/relay_link.h"
#include "server/remote/texts.h"
#include "support/app_support.h"
#include "support/fake_account.h"
#include "support/python_child.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;
using testing::FakeAccountServer;

// Runs the fake relay as a Python child and learns its port from the first line it prints: "port
// 8123" gives a loopback URL ending in 8123, because substr(5) drops the five characters of "port
// ". The child is a member, so the relay lives as long as this object.
struct Relay {
  Relay() : child("fake-relay", {}) {
    std::string port = child.line();
    EXPECT_TRUE(port.starts_with("port ")) << port;
    url = "http://127.0.0.1:" + port.substr(5);
  }
  testing::PythonChild child;
  std::string url;
};

// One PC: the routes of a server, reachable through the relay.
struct PC {
  // Builds the parts in dependency order: config and signed-in account, the relay identity from
  // the data folder, team sync and PCs, and the link last. It returns after the link has reported
  // a connection or 60 seconds have passed, so tests normally start with a PC that can be reached.
  PC(const FakeAccountServer& account, const std::string& relayURL, const std::string& token)
      : routes([&](Config& cfg) {
          cfg.CompanyURL = account.address();
          cfg.CompanyCAFile = account.caFile();
        }),
        tunnel(routes.served),
        windows(*routes.app) {
    App& app = *routes.app;
    ::mkdir(app.cfg().DataDir.c_str(), 0700);
    auto record = std::make_shared<BrevantSignedIn>();
    record->Token = token;
    // Both PCs use the account id acct-1 and differ in their token, which makes them two computers
    // of one account.
    record->Account = Value::object({{"id", "acct-1"}});
    app.setBrevantAccount(record);
    auto loaded = hostlink::LoadIdentity(joinPath(app.cfg().DataDir, "relay-identity.json"));
    EXPECT_TRUE(loaded);
    identity = *loaded;
    // The name is derived from the token, so tok-b becomes "pc-tok-b", the text the tests later
    // expect in requests, windows and errors.
    auto sync = std::make_unique<TeamSync>(app, TeamsOptions{[token] { return "pc-" + token; }});
    // The plain pointer is kept before ownership moves to routes.placed; the registerDevice
    // callback below reaches the sync through it.
    teams = sync.get();
    routes.placed.teams = std::move(sync);
    MyPCsOptions o;
    // The URL is captured by value because the constructor's reference parameter need not outlive
    // the call, while this callback does.
    o.relayURL = [relayURL](Locked&) { return relayURL; };
    o.identity = [this](Locked&) { return std::optional<hostlink::Identity>(identity); };
    o.windows = &windows;
    o.registerDevice = [this](Locked& lock) { return teams->registerDevice(lock); };
    o.name = [token] { return "pc-" + token; };
    // A short poll interval keeps the waits for a pairing answer brief.
    o.pollEvery = std::chrono::milliseconds(50);
    auto made = std::make_unique<MyPCs>(app, std::move(o));
    pcs = made.get();
    routes.placed.pcs = std::move(made);
    routes.rewire();
    // The windows and the PCs refer to each other: MyPCs received the windows through its options,
    // so the way back can be set only once it exists.
    windows.setKnown(*pcs);
    windows.setRelayURL([relayURL](Locked&) { return relayURL; });

    link.Id = identity;
    link.RelayURL = relayURL;
    link.Serve.Handler = &tunnel;
    // Set before the thread starts, as the link reports its status from its own run.
    link.OnStatus = [this](const hostlink::Status& s) {
      if (s.Connected) connected.fire();
    };
    thread = std::jthread([this](std::stop_token stop) { (void)link.Run(stop); });
    EXPECT_TRUE(connected.waitFor(60s));
    admin = routes.admin();
  }
  // The link thread is stopped and joined by hand before the windows are closed. Left to the
  // jthread's own destructor, the join would come after this body, with the link still serving
  // during Close.
  ~PC() {
    thread.request_stop();
    thread.join();
    Locked lock = routes.app->lock();
    windows.Close(lock);
  }

  Answer get(const std::string& target) { return routes.call("GET", target, {.token = admin}); }
  Answer post(const std::string& target, const std::string& body = "{}") {
    return routes.call("POST", target, {.token = admin, .body = body});
  }
  // The listed PC with that host.
  Value listed(const std::string& host) {
    // Fetches the list anew on each call, so polling sees the current state. A host that is not
    // listed gives an empty Value.
    for (const Value& pc : objs(get("/api/my-pcs").json, "pcs")) {
      if (str(pc, "host") == host) return pc;
    }
    return Value();
  }
  std::string opening(const std::string& host) {
    Value pc = listed(host);
    return str(pc.get("opening"), "state");
  }

  // Declared first because the tunnel and the windows are built from it. Members are destroyed in
  // reverse order, so both are gone before the routes they refer to.
  Routes routes;
  TunnelHandler tunnel;
  PCWindows windows;
  hostlink::Identity identity;
  TeamSync* teams = nullptr;
  MyPCs* pcs = nullptr;
  hostlink::Link link;
  Signal connected;
  std::jthread thread;
  std::string admin;
};

// Fixture for two PCs sharing one account server and one relay. The PCs are declared after both,
// so they are destroyed first and their links end while the servers still run. A test calls
// start() and then usually askAndWait(), which needs the bId and bHost that start() fills in.
class Pairing : public ::testing::Test {
 protected:
  Pairing() : account(dir) {}

  // Both PCs, B published, A's list fetched. staleKey: A already knows B, by another key.
  void start(bool staleKey = false) {
    account.script(
        Value::object({{"tokens", Value::object({{"tok-a", Value::object({{"id", "acct-1"}})},
                                                 {"tok-b", Value::object({{"id", "acct-1"}})}})}}));
    a = std::make_unique<PC>(account, relay.url, "tok-a");
    b = std::make_unique<PC>(account, relay.url, "tok-b");
    if (staleKey) {
      // Written after A is built but before A is first asked for its list, so that listing meets a
      // stored key that differs from the one B publishes.
      std::map<std::string, PairedPC, std::less<>> known;
      known[b->identity.HostID()] = PairedPC{"pc-tok-b", "another-key", "t", nowISO()};
      ASSERT_TRUE(
          writeFile(joinPath(a->routes.app->cfg().DataDir, kMyComputersFile), knownPCsText(known)));
    }
    EXPECT_EQ(b->get("/api/my-pcs").status, 200);  // B publishes its address
    // B has to ask first: A's fetch can list B only once the account server has B's address.
    Answer listed = a->get("/api/my-pcs?refresh=1");
    EXPECT_EQ(listed.status, 200) << listed.body;
    bHost = b->identity.HostID();
    // Two names for B are kept: the list's id goes into route paths, while the host id finds B in
    // the list and in the file of known PCs.
    bId = str(a->listed(bHost), "id");
    EXPECT_FALSE(bId.empty()) << listed.body;
  }

  // Asks B to admit A and waits until both show the same code; B's request id.
  std::string askAndWait() {
    // With no pairing stored, opening starts one and answers 200 at once; the outcome shows up
    // later in the "opening" state, hence the polling.
    Answer opened = a->post("/api/my-pcs/" + bId + "/open");
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_TRUE(testing::eventually([&] { return a->opening(bHost) == "waiting"; }, 60s))
        << a->get("/api/my-pcs").body;
    Value request = b->get("/api/my-pcs").json.get("requests").at(0);
    EXPECT_EQ(str(request, "name"), "pc-tok-a");
    // The code must be equal on both sides, since comparing it is how a person can tell which PC
    // is asking.
    EXPECT_EQ(str(request, "code"), str(a->listed(bHost).get("opening"), "code"));
    return str(request, "id");
  }

  testing::TempDir dir;
  FakeAccountServer account;
  Relay relay;
  std::unique_ptr<PC> a, b;
  std::string bHost, bId;
};

TEST_F(Pairing, AllowedPCIsStoredAndOpensInAWindow) {
  start();
  Value listedB = a->listed(bHost);
  EXPECT_TRUE(boolean(listedB, "online"));
  EXPECT_FALSE(boolean(listedB, "paired"));
  EXPECT_TRUE(boolean(a->listed(a->identity.HostID()), "this"));

  std::string request = askAndWait();
  // A second open while waiting starts nothing new.
  EXPECT_EQ(a->post("/api/my-pcs/" + bId + "/open").status, 200);
  EXPECT_EQ(b->get("/api/my-pcs").json.get("requests").size(), 1u);

  EXPECT_EQ(b->post("/api/pc-requests/" + request, R"({"allow":true})").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return a->opening(bHost) == "allowed"; }, 60s));
  std::string file = joinPath(a->routes.app->cfg().DataDir, kMyComputersFile);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits. The file holds a token, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto known = knownPCsFrom(*readFile(file, 1 << 20, true));
  ASSERT_TRUE(known.contains(bHost));
  // B's public key is stored with the token; a later listing with another key can then be
  // recognised as a change.
  EXPECT_EQ(known[bHost].key, b->identity.PublicKey());
  EXPECT_FALSE(known[bHost].token.empty());
  // The token is a computer device of B's.
  bool computer = false;
  Value devices = b->get("/api/devices").json;
  for (const Value& device : devices.asArray()) {
    computer = computer || boolean(device, "computer");
  }
  EXPECT_TRUE(computer);

  // The same route as before, but with the pairing stored it returns a window's address instead of
  // asking B, and the finished "opening" entry disappears from the list.
  Answer window = a->post("/api/my-pcs/" + bId + "/open");
  EXPECT_EQ(window.status, 200) << window.body;
  EXPECT_NE(str(window.json, "url"), "");
  EXPECT_EQ(str(window.json, "name"), "pc-tok-b");
  EXPECT_FALSE(a->listed(bHost).contains("opening"));

  // Forgetting removes the known PC from the file.
  EXPECT_EQ(a->post("/api/my-pcs/" + bId + "/forget").status, 200);
  EXPECT_FALSE(knownPCsFrom(*readFile(file, 1 << 20, true)).contains(bHost));
  EXPECT_FALSE(boolean(a->listed(bHost), "paired"));
}

TEST_F(Pairing, AForgetDuringAWaitingPairingKeepsThePCForgotten) {
  start();
  std::string request = askAndWait();
  // The forget arrives while A's task is still waiting, and B allows the request only afterwards,
  // so a late token must not bring the PC back.
  EXPECT_EQ(a->post("/api/my-pcs/" + bId + "/forget").status, 200);
  EXPECT_EQ(b->post("/api/pc-requests/" + request, R"({"allow":true})").status, 200);
  // B hands its token out once, to the channel that asked; A's task takes it and stops.
  ASSERT_TRUE(testing::eventually(
      [&] { return b->get("/api/my-pcs").json.get("requests").size() == 0; }, 60s));
  // Joining first matters: without it the check could pass merely because the task had not yet
  // handled the token.
  a->pcs->joinTasks();
  Locked lock = a->routes.app->lock();
  EXPECT_FALSE(a->pcs->knownPC(lock, bHost));
}

TEST_F(Pairing, RefusedAndLocalRequests) {
  start();
  std::string request = askAndWait();
  // The string "yes" is not the boolean true, so it counts as a refusal, though the answer itself
  // is accepted with 200.
  EXPECT_EQ(b->post("/api/pc-requests/" + request, R"({"allow":"yes"})").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return a->opening(bHost) == "refused"; }, 60s));
  // Answered already: the next answer finds no waiting request.
  Answer again = b->post("/api/pc-requests/" + request, R"({"allow":true})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(str(again.json, "error"), kPCRequestExpired);

  // Asked locally, without the tunnel: refused; a status poll learns nothing.
  Answer local = b->routes.call("POST", "/api/pc-request", {.body = R"({"name":"x"})"});
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(str(local.json, "error"), kPCRequestLocalOnly);
  // An id that was never issued reads as "expired" instead of giving an error, so a caller cannot
  // tell it from an old one.
  EXPECT_EQ(str(b->routes.call("GET", "/api/pc-request/abc").json, "state"), "expired");
}

TEST_F(Pairing, KeyChangeAndOfflineBlockOpening) {
  start(true);
  // A known PC whose listed key changed is marked and neither opened nor paired again.
  EXPECT_TRUE(boolean(a->listed(bHost), "keyChanged"));
  Answer changed = a->post("/api/my-pcs/" + bId + "/open");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(str(changed.json, "error"), kPCKeyChanged);
  // The account server lists B offline: opening it is refused with its name.
  account.script(Value::object({{"offline", Value::array({bHost})}}));
  // The refresh is needed because the kept list would still show B online.
  EXPECT_EQ(a->get("/api/my-pcs?refresh=1").status, 200);
  Answer off = a->post("/api/my-pcs/" + bId + "/open");
  EXPECT_EQ(off.status, 400);
  // A still holds the stale key here, so this also shows that the offline refusal comes before the
  // key refusal.
  EXPECT_EQ(str(off.json, "error"), "pc-tok-b" + std::string(kPCOffSuffix));
}

TEST_F(Pairing, TheAddressIsSentWhenChangedAndTheListKeptTenSeconds) {
  auto count = [&](const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const Value& r : account.requests()) {
      // The comparison adds 1 for a matching request and 0 otherwise. Counts run over the whole
      // test, so the expected numbers below are totals, not differences.
      n += str(r, "method") == method && str(r, "path") == path;
    }
    return n;
  };
  Value tokens = Value::object({{"tok-b", Value::object({{"id", "acct-1"}})}});
  account.script(
      Value::object({{"tokens", tokens}, {"faults", Value::object({{"/auth/pc", "500"}})}}));
  // Only B is built, without start(), so no other PC adds to the counts.
  b = std::make_unique<PC>(account, relay.url, "tok-b");
  // A failed publication does not fail the listing: the 500 for the address still leaves a 200
  // here.
  EXPECT_EQ(b->get("/api/my-pcs").status, 200);
  EXPECT_EQ(count("POST", "/auth/pc"), 1u);
  EXPECT_EQ(count("GET", "/auth/pcs"), 1u);
  // Within 10 s the kept list answers; refresh=1 fetches, and sends the refused address again.
  account.script(Value::object({{"tokens", tokens}}));
  EXPECT_EQ(b->get("/api/my-pcs").status, 200);
  EXPECT_EQ(count("GET", "/auth/pcs"), 1u);
  EXPECT_EQ(b->get("/api/my-pcs?refresh=1").status, 200);
  EXPECT_EQ(count("POST", "/auth/pc"), 2u);
  EXPECT_EQ(count("GET", "/auth/pcs"), 2u);
  // Accepted once, an unchanged address is not sent again.
  EXPECT_EQ(b->get("/api/my-pcs?refresh=1").status, 200);
  // This refresh fetched the list again, yet the total stays at 2: one refused sending and one
  // accepted.
  EXPECT_EQ(count("POST", "/auth/pc"), 2u);
  EXPECT_TRUE(boolean(b->listed(b->identity.HostID()), "this"));
  // Signed out: refused with the reason.
  {
    // The block releases the lock before the next request is made.
    Locked lock = b->routes.app->lock();
    b->routes.app->setBrevantAccount(nullptr);
  }
  Answer out = b->get("/api/my-pcs?refresh=1");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(str(out.json, "error"), kPCsSignInFirst);
}

TEST(KnownPCs, FileRoundTripAndDamagedFiles) {
  std::map<std::string, PairedPC, std::less<>> known;
  // The name mixes Korean text with quotation marks, so the round trip covers both non-ASCII bytes
  // and JSON escaping.
  known["host-1"] = PairedPC{"집 PC \"1\"", "key-1", "token-1", "2026-01-01T00:00:00.000Z"};
  std::string text = knownPCsText(known);
  EXPECT_NE(text.find("\n  \"pcs\": {\n    \"host-1\": {\n      \"name\""), std::string::npos)
      << text;
  // The field order is fixed too: name first, then the key ahead of the token.
  EXPECT_LT(text.find("\"key\""), text.find("\"token\""));
  auto back = knownPCsFrom(text);
  ASSERT_TRUE(back.contains("host-1"));
  EXPECT_EQ(back["host-1"].name, known["host-1"].name);
  EXPECT_EQ(back["host-1"].pairedAt, known["host-1"].pairedAt);
  // Damage at every level gives an empty map: no text, a cut-off object, a null "pcs", an array at
  // the top, and an entry that is a number.
  for (const char* damaged : {"", "{", R"({"pcs":null})", "[1]", R"({"pcs":{"h":3}})"}) {
    EXPECT_TRUE(knownPCsFrom(damaged).empty()) << damaged;
  }
  // With nothing known, the text still has its "pcs" object and closing newline.
  EXPECT_EQ(knownPCsText({}), "{\n  \"pcs\": {}\n}\n");
  // A key of 32 bytes decodes, while one a byte shorter is refused even though its base64url text
  // is well formed.
  EXPECT_TRUE(decodeKey(base64url(std::string(32, 'k'))));
  EXPECT_FALSE(decodeKey(base64url(std::string(31, 'k'))));
}

}  // namespace
}  // namespace brevant
