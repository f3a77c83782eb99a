// Shared team records and the presence board at scale: 10,000 work-log entries with 1.5 KB
// summaries shared with one team, and an account server in this process (plain HTTP on
// 127.0.0.1) that accepts uploads and serves records and presence. Measures, against their
// targets:
//   lockRecord / openRecord over 10,000 payloads ... within 2x of libsodium's raw AEAD
//   a shareWorkLog pass sealing all 10,000 ......... within 5x of the raw sealing total
//                                                    (payload, hash, seal, 50 batches)
//   an unchanged shareWorkLog pass ................. under a tenth of that bound
//   teamLog again over a full cache of 10,000 ...... under 100 ms
//   presenceBoard, 200 members, 300 documents ...... under 15 ms after the reply
//   presenceFor over 1,000 conversations ........... under 2 ms
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "net/server.h"
#include "quiet_app.h"
#include "server/core/app.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/presence.h"
#include "server/records/team.h"
#include "server/records/team_log.h"

namespace brevant {
namespace {

using Clock_ = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr size_t kSummaryBytes = 1500;
constexpr int kMembers = 200;
constexpr int kDocuments = 300;
constexpr int kConversations = 1000;
// The 10,000 records make seven pages: six of 1,500 and a last one of 1,000. ServeHTTP divides
// `since` by this number to pick a page, so the pages World builds have to be cut by the same
// number.
constexpr int kPageRecords = 1500;  // a read page stays under the reply limit
const std::string kTeam = "team-1";
const std::string kMe = "acct-0";

double msSince(Clock_::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock_::now() - start).count();
}

// The account server: the device registration, the team list with the key sealed to the
// registered device, uploads accepted, and the prepared record pages and presence answer.
struct FakeAccount : net::Handler {
  // Guards the fields below between requests; ServeHTTP holds it from the moment the body is read
  // until the reply is written.
  std::mutex mu;
  std::string teamKey;
  // Empty until the device registers. /teams seals the team key to it, so a client has to register
  // before the key it gets there is one it can open.
  std::string devicePublic;
  std::vector<std::string> pages;  // by page number
  std::string presence;
  // Counts upload requests, not records: a batch of many records adds one.
  size_t uploads = 0;

  void reply(net::ResponseWriter& w, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  }
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    // The body is read before the mutex is taken, so a slow upload does not hold up other
    // requests. At most 64 MiB is accepted, and a failed read counts as an empty body.
    std::string body = r.readBody(size_t{64} << 20).value_or("");
    std::lock_guard held(mu);
    if (r.path == "/auth/device") {
      devicePublic = str(parseObj(body), "publicKey");
      return reply(w, R"({"id":"dev-1"})");
    }
    if (r.path == "/teams") {
      Value members = Value::array();
      for (int i = 0; i < kMembers; ++i) {
        members.push(Value::object({{"id", bench::numbered("acct-", i)},
                                    {"name", bench::numbered("member ", i)},
                                    {"joinedAt", 0}}));
      }
      // Version 1 here is the version that the prepared records and presence documents carry and
      // that goes into their associated data; changing one means changing them all.
      Value key =
          Value::object({{"version", 1}, {"sealed", sealFor(teamKey, devicePublic).value_or("")}});
      Value team = Value::object({{"id", kTeam},
                                  {"name", "team"},
                                  {"keyVersion", 1},
                                  {"members", members},
                                  {"keys", Value::array({key})}});
      return reply(w, stringify(Value::object({{"teams", Value::array({team})}})));
    }
    // Has to come before the branch below, which has the same path and does not look at the
    // method: an upload would otherwise be answered with a page of records. The body is accepted
    // unread.
    if (r.path == "/teams/" + kTeam + "/records" && r.method == "POST") {
      ++uploads;
      return reply(w, R"({"ok":true})");
    }
    if (r.path == "/teams/" + kTeam + "/records") {
      // A missing `since` starts at the first page. Each page's seq is the number of records up to
      // its end, so the reader's next request finds the following page: 1,500 / 1,500 is page 1,
      // 3,000 / 1,500 is page 2.
      size_t since = std::stoul(r.query("since").empty() ? "0" : r.query("since"));
      size_t page = since / kPageRecords;
      if (page < pages.size()) return reply(w, pages[page]);
      // Until World has prepared the pages, every read ends here. The seq repeats the caller's
      // `since`, so its position does not move.
      return reply(w, R"({"records":[],"seq":)" + std::to_string(since) + R"(,"more":false})");
    }
    if (r.path == "/teams/" + kTeam + "/presence") return reply(w, presence);
    w.WriteHeader(404);
  }
};

// A work log with a fixed list: World fills the entries once, and the editing methods answer with
// success and an empty value without touching them. Every sharing pass therefore sees the same
// 10,000 entries, and only the upload marks decide how much it has to do.
class FakeLog : public WorkLog {
 public:
  bool Observe(Locked&, const Array&) override { return false; }
  void Close(Locked&) override {}
  Array List(Locked&) override { return entries; }
  const std::string& Folder() const override { return folder; }
  Result<Value> Edit(Locked&, const std::string&, const std::string&) override { return Value(); }
  Result<Value> Rewrite(Locked&, const std::string&, const Value&) override { return Value(); }
  Result<Value> TeamShare(Locked&, const std::string&, bool) override { return Value(); }
  Array entries;
  std::string folder = "/log";
};

// The fixture the benches share: the account server on a thread of its own, the application signed
// in to it, the team parts under test and the raw libsodium times they are measured against. The
// later members work with references to the earlier ones, so the order of construction and the
// reverse order in the destructor both matter.
struct World {
  FakeAccount account;
  std::unique_ptr<net::Server> server;
  std::thread serving;
  std::unique_ptr<App> app;
  std::unique_ptr<FakeLog> workLog;  // read by the records
  std::unique_ptr<TeamSync> teams;
  std::unique_ptr<TeamLog> log;
  std::unique_ptr<TeamPresence> presence;
  // Both are indexed by entry: payloads[i] is sealed with data[i] and opens only with the same
  // data, as the AEAD authenticates it.
  std::vector<std::string> payloads, data;  // the entries' payload bytes and associated data
  std::vector<std::shared_ptr<ChangeMark>> marks;  // held as the work log holds them
  double rawSeal = 0, rawOpen = 0;  // ms for all payloads

  // The order is fixed by what each step needs: the team key exists before the server can hand it
  // out, the server listens before its port goes into the configuration, and the account is signed
  // in before the teams are synced.
  World() {
    if (sodium_init() < 0) std::abort();
    account.teamKey.assign(32, '\0');
    randombytes_buf(account.teamKey.data(), 32);
    // Port 0 lets the system choose a free port, which server->port() gives back for the URL
    // below.
    server = std::move(*net::Server::Listen("127.0.0.1", 0));
    serving = std::thread([this] { server->Serve(account); });

    Config cfg;
    cfg.DataDir = bench::benchFolder();
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    cfg.CompanyURL = "http://127.0.0.1:" + std::to_string(server->port());
    cfg.CompanyPlainLoopback = true;
    AppOptions options;
    // An hour keeps the delayed publication and save out of the timed loops, where they would
    // compete for the application lock.
    options.publishDelay = std::chrono::hours(1);
    options.saveDelay = std::chrono::hours(1);
    app = std::move(*newApp(cfg, options));
    auto record = std::make_shared<BrevantSignedIn>();
    record->Token = "token";
    record->Account = Value::object({{"id", kMe}});
    auto fakeLog = std::make_unique<FakeLog>();
    // One repeated letter is enough, since the cipher's time depends on the length of the text and
    // not on what it says.
    std::string summary(kSummaryBytes, 'x');
    std::string ended = isoTime(clock().now() - std::chrono::hours(1));
    for (int i = 0; i < kEntries; ++i) {
      fakeLog->entries.push_back(Value::object({{"id", bench::numbered("entry-", i)},
                                                {"cwd", "/work/project"},
                                                {"title", bench::numbered("title ", i)},
                                                {"summary", summary},
                                                {"endedAt", ended},
                                                {"files", Value::array()}}));
      // Marked as the work log marks the entries it saves.
      marks.push_back(std::make_shared<ChangeMark>());
      fakeLog->entries.back().setMark(marks.back());
      payloads.push_back(stringify(teamPayload(fakeLog->entries.back())));
      data.push_back(teamRecordData(kTeam, kMe, teamRecordID(bench::numbered("entry-", i)), 1));
    }
    {
      Locked lock = app->lock();
      app->setBrevantAccount(record);
    }
    workLog = std::move(fakeLog);
    teams = std::make_unique<TeamSync>(*app);
    log = std::make_unique<TeamLog>(*app, *teams, *workLog, nullptr,
                                    TeamLogOptions{nullptr, std::chrono::hours(1)});
    presence = std::make_unique<TeamPresence>(*app, *teams,
                                              PresenceOptions{nullptr, std::chrono::hours(1)});
    // The record pages and the presence reply are still empty here; they are built below, sealed
    // directly with the server's copy of the team key.
    teams->Sync();

    // The raw AEAD over the same bytes, the yardstick of the sealing targets.
    // The best of five passes, as the machine may be busy with other work.
    std::vector<std::string> sealed(kEntries);
    // Larger than any pass in milliseconds, so the first pass always replaces it. The times
    // include what rawSealOne and rawOpenOne do around the cipher: allocating the output and, for
    // sealing, drawing a random nonce.
    rawSeal = rawOpen = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
      auto start = Clock_::now();
      for (int i = 0; i < kEntries; ++i) sealed[i] = rawSealOne(payloads[i], data[i]);
      rawSeal = std::min(rawSeal, msSince(start));
      start = Clock_::now();
      for (int i = 0; i < kEntries; ++i) benchmark::DoNotOptimize(rawOpenOne(sealed[i], data[i]));
      rawOpen = std::min(rawOpen, msSince(start));
    }

    // Another member's 10,000 records in pages, and 300 presence documents of 12 items.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
    // Page p holds records p * 1,500 up to `end`: page 6 runs from 9,000 to 10,000, where min cuts
    // it short, and it alone says that no more follow.
    for (int p = 0; p * kPageRecords < kEntries; ++p) {
      Array records;
      int end = std::min(kEntries, (p + 1) * kPageRecords);
      for (int i = p * kPageRecords; i < end; ++i) {
        // The id stands in the record and in its associated data, as do the author and the
        // version. If the two differed, the client could not open the record.
        std::string rid = teamRecordID(bench::numbered("theirs-", i));
        records.push_back(
            Value::object({{"author", "acct-1"},
                           {"id", rid},
                           {"version", 1},
                           {"sealed", *lockRecord(account.teamKey, payloads[i],
                                                  teamRecordData(kTeam, "acct-1", rid, 1))},
                           {"deleted", false},
                           {"updatedAt", now}}));
      }
      account.pages.push_back(stringify(Value::object(
          {{"records", Value(std::move(records))}, {"seq", end}, {"more", end < kEntries}})));
    }
    Array items;
    for (int i = 0; i < 12; ++i) {
      items.push_back(Value::object({{"state", "working"},
                                     {"since", ended},
                                     {"title", bench::numbered("conversation ", i)},
                                     {"project", "project"},
                                     {"provider", "claude"}}));
    }
    std::string document = stringify(Value::object({{"items", Value(items)}}));
    Array documents;
    for (int i = 0; i < kDocuments; ++i) {
      // The modulo keeps every author among the team's 200 members. Documents 200 to 299 come from
      // the same authors as 0 to 99, so 100 members have two documents, each from a different
      // device.
      std::string author = bench::numbered("acct-", i % kMembers);
      // All documents carry the same 12 items, but each is sealed on its own with its author in
      // the associated data, so the board has 300 separate decryptions to do.
      documents.push_back(Value::object(
          {{"author", author},
           {"device", bench::numbered("pc-", i)},
           {"version", 1},
           {"sealed", *lockRecord(account.teamKey, document, presenceData(kTeam, author, 1))},
           {"updatedAt", now}}));
    }
    account.presence = stringify(Value::object({{"presence", Value(documents)}, {"now", now}}));
  }
  // The team parts go before the application and the work log they refer to. The server is closed
  // before the join, because the thread only ends once Serve returns, and a std::thread destroyed
  // while still joinable ends the process.
  ~World() {
    presence.reset();
    log.reset();
    teams.reset();
    workLog.reset();
    app.reset();
    server->Close();
    serving.join();
  }

  std::string rawSealOne(const std::string& payload, const std::string& ad) {
    // The layout is a 24-byte nonce, the ciphertext, as long as the payload, and a 16-byte tag: a
    // payload of 1,600 bytes gives 1,640. The nonce is drawn straight into the front of the output
    // and the cipher writes behind it.
    std::string out(24 + payload.size() + 16, '\0');
    auto* n = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(n, 24);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        n + 24, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, n,
        reinterpret_cast<const unsigned char*>(account.teamKey.data()));
    return out;
  }
  std::string rawOpenOne(const std::string& sealed, const std::string& ad) {
    // Takes off the 40 bytes of nonce and tag, so `sealed` has to be at least that long, as
    // everything from rawSealOne is.
    std::string out(sealed.size() - 40, '\0');
    unsigned long long len = 0;
    const auto* n = reinterpret_cast<const unsigned char*>(sealed.data());
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, n + 24, sealed.size() - 24,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), n,
            reinterpret_cast<const unsigned char*>(account.teamKey.data())) != 0) {
      // The tag did not match the key, the associated data or the bytes, so the raw time would
      // mean nothing.
      std::abort();
    }
    return out;
  }
};

// Built on the first call and then kept until the program exits. The benches call it before their
// timed loops, so the setup is never measured, and a run filtered to BM_PresenceFor starts no
// server at all.
World& world() {
  static World w;
  return w;
}

void BM_LockRecord(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // One iteration seals all the entries, so its time compares directly with raw_ms, which is
    // also for a full pass.
    for (int i = 0; i < kEntries; ++i) {
      benchmark::DoNotOptimize(lockRecord(w.account.teamKey, w.payloads[i], w.data[i]));
    }
  }
  state.counters["raw_ms"] = w.rawSeal;
  // Only printed beside the result; a slower run does not fail. With a raw pass of 20 ms the
  // target reads 40 ms.
  state.counters["target_ms"] = 2 * w.rawSeal;
}
BENCHMARK(BM_LockRecord)->Unit(benchmark::kMillisecond);

void BM_OpenRecord(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> sealed;
  // Sealed before the loop, so that only the opening is timed.
  for (int i = 0; i < kEntries; ++i) {
    sealed.push_back(*lockRecord(w.account.teamKey, w.payloads[i], w.data[i]));
  }
  for (auto _ : state) {
    for (int i = 0; i < kEntries; ++i) {
      benchmark::DoNotOptimize(openRecord(w.account.teamKey, sealed[i], w.data[i]));
    }
  }
  state.counters["raw_ms"] = w.rawOpen;
  state.counters["target_ms"] = 2 * w.rawOpen;
}
BENCHMARK(BM_OpenRecord)->Unit(benchmark::kMillisecond);

// Every iteration forgets the upload marks (and their file) first, so all 10,000 go.
void BM_ShareWorkLogSealingAll(benchmark::State& state) {
  World& w = world();
  size_t requests = 0;
  for (auto _ : state) {
    // Forgetting the marks and deleting their file are preparation and stay out of the time. The
    // inner scope gives the lock back before the timed part takes it again.
    state.PauseTiming();
    {
      Locked lock = w.app->lock();
      w.log->forget(lock);
    }
    (void)removeFile(joinPath(w.app->cfg().DataDir, kTeamLogSentFile));
    size_t before = w.account.uploads;
    state.ResumeTiming();
    Locked lock = w.app->lock();
    benchmark::DoNotOptimize(w.log->shareWorkLog(lock));
    // Overwritten each time, so the counter shows the requests of the last pass and not a sum over
    // the iterations.
    requests = w.account.uploads - before;
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["target_ms"] = 5 * w.rawSeal;
}
// Wall time, because the pass depends on the server's thread, whose work the benchmark thread's
// CPU time would leave out.
BENCHMARK(BM_ShareWorkLogSealingAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShareWorkLogUnchanged(benchmark::State& state) {
  World& w = world();
  {
    Locked lock = w.app->lock();
    // An untimed pass first sends whatever is still unsent, so the timed ones find nothing new
    // whichever benches ran before.
    w.log->shareWorkLog(lock);
  }
  for (auto _ : state) {
    Locked lock = w.app->lock();
    benchmark::DoNotOptimize(w.log->shareWorkLog(lock));
  }
  // A tenth of the sealing bound, which is half a raw pass: 10 ms when rawSeal is 20 ms.
  state.counters["target_ms"] = 5 * w.rawSeal / 10;
}
BENCHMARK(BM_ShareWorkLogUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TeamLogFullCache(benchmark::State& state) {
  World& w = world();
  size_t entries = 0;
  {
    Locked lock = w.app->lock();
    auto first = w.log->Log(lock, kTeam);  // fills the cache
    if (!first) std::abort();
  }
  for (auto _ : state) {
    Locked lock = w.app->lock();
    auto answer = w.log->Log(lock, kTeam);
    // A failed answer shows as 0 entries in the report, which tells it apart from a fast one.
    entries = answer ? answer->get("entries").size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["target_ms"] = 100;
}
BENCHMARK(BM_TeamLogFullCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The board's own work: each iteration's time is the board call less the same request
// made alone.
void BM_PresenceBoardAfterTheReply(benchmark::State& state) {
  World& w = world();
  size_t rows = 0;
  for (auto _ : state) {
    Locked lock = w.app->lock();
    auto start = Clock_::now();
    Value answer;
    companyCall(*w.app, lock, "GET", "/teams/" + kTeam + "/presence", "token", nullptr, &answer);
    double fetch = msSince(start);
    start = Clock_::now();
    auto board = w.presence->presenceBoard(lock, kTeam);
    double whole = msSince(start);
    rows = board ? board->size() : 0;
    // Manual time is given in seconds, hence the division: 9 ms for the board less 6 ms for the
    // request is reported as 0.003. The request alone can happen to be the slower of the two, and
    // max keeps that from giving a negative time.
    state.SetIterationTime(std::max(0.0, whole - fetch) / 1000);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["target_ms"] = 15;
}
BENCHMARK(BM_PresenceBoardAfterTheReply)->Unit(benchmark::kMillisecond)->UseManualTime();

// Needs neither the server nor the application: presenceFor gets all it works on as arguments.
// `now` is taken once, so every iteration sees runs of the same age.
void BM_PresenceFor(benchmark::State& state) {
  Array conversations;
  TimePoint now = clock().now();
  for (int i = 0; i < kConversations; ++i) {
    const char* status = i % 3 == 0 ? "running" : i % 3 == 1 ? "approval" : "idle";
    // Halving i puts the end of a run at or after its start: conversation 9 started nine minutes
    // ago and ended four minutes ago.
    Value run = Value::object({{"startedAt", isoTime(now - std::chrono::minutes(i))},
                               {"endedAt", isoTime(now - std::chrono::minutes(i / 2))}});
    conversations.push_back(Value::object({{"id", bench::numbered("c", i)},
                                           {"title", bench::numbered("title ", i)},
                                           {"provider", "claude"},
                                           {"status", status},
                                           {"cwd", bench::numbered("/work/p", i % 20)},
                                           {"workRuns", Value::array({run})}}));
  }
  Value teams = Value::array({Value::object({{"id", kTeam}}), Value::object({{"id", "t2"}})});
  // The conversations are spread over 20 folders, 50 in each, and only two folders are shared, one
  // of them with the other team. Most conversations thus have to be looked at and left out.
  Value sharing = Value::object({{"/work/p1", kTeam}, {"/work/p2", "t2"}});
  for (auto _ : state) {
    // Turning the result into text is part of the measured time.
    std::string document = stringify(presenceFor(conversations, sharing, teams, kTeam, now));
    benchmark::DoNotOptimize(document);
  }
  state.counters["target_ms"] = 2;
}
BENCHMARK(BM_PresenceFor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevant

BENCHMARK_MAIN();
