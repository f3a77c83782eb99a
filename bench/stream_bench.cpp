// Streaming at scale, end to end through the Claude driver: the agent's lines are parsed and
// handed to the driver under the application lock one by one, as the run's output reader
// does, with the real publication (70 ms) and delayed save (1 s) running beside them on a
// real data folder. The agent is a stand-in that has its lines ready in memory, so the
// figures are the server's cost per line. Prints each figure beside its target:
//
//   ingestion of 50,000 lines in turns of 16 (about 1.4 KB a line), with and without a store
//   of 200 conversations of 1,000 messages beside it;
//   50,000 one-line messages into one conversation, with and without that store;
//   one message streamed in 10,000 deltas against 10,000 deltas over 1,000 messages;
//   the delayed save while one conversation streams in that store: how long each save holds
//   the lock and how many bytes it encodes.
//
//   the first save after a start on that store while one conversation streams: how long the
//   streaming thread waits for the lock at most (the longest hold of anyone else), how many
//   conversations one hold encodes, and the resident memory after the load and after the
//   save (run in a process of its own, `stream_bench first-save FOLDER`, so that the other
//   measures leave nothing in its memory).
//
// `stream_bench watchers` measures instead one-line messages with the server's change steps
// that look at conversations (the work runs' sync and the change watchers: suggestions,
// same-file overlaps, given-up compare sides) registered, into a fresh conversation and into
// one already holding 20,000 recent messages, with and without the store beside it.
//
// `stream_bench write-state FOLDER` instead writes the large store's state.json into FOLDER
// (for measuring a server start on it) and prints its size.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "large_state.h"
#include "quiet_app.h"
#include "server/agents/claude.h"
#include "server/core/app.h"
#include "server/core/feed.h"
#include "server/flow/compare.h"
#include "server/flow/overlap.h"
#include "server/flow/progress.h"
#include "server/flow/suggest.h"
#include "server/workspace/attachments.h"
#include "support/claude_test_access.h"
#include "support/recording_channel.h"

namespace brevant {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConversations = 200;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string quoted(const std::string& text) { return stringify(Value(text)); }

std::string event(const std::string& body) {
  return R"({"type":"stream_event","event":)" + body + "}";
}

std::string messageStart(const std::string& id) {
  return event(R"({"type":"message_start","message":{"id":")" + id +
               R"(","model":"opus","usage":{"input_tokens":5}}})");
}

std::string blockStart(int index) {
  return event(R"({"type":"content_block_start","index":)" + std::to_string(index) +
               R"(,"content_block":{"type":"text","text":""}})");
}

std::string textDelta(int index, const std::string& text) {
  return event(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
               R"(,"delta":{"type":"text_delta","text":)" + quoted(text) + "}}");
}

std::string assistantLine(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","message":{"id":")" + id +
         R"(","model":"opus","content":[{"type":"text","text":)" + quoted(text) + "}]}}";
}

// The application with the Claude driver, one conversation with a bare run (what the
// driver writes to the agent is recorded), and optionally the large store beside it.
struct Rig {
  std::string dir;
  std::unique_ptr<App> app;
  std::unique_ptr<Attachments> attachments;  // the driver's pictures; it goes before the app
  Claude* claude = nullptr;
  Value conversation;
  std::shared_ptr<ClaudeRun> run;

  ChangeWatchers watchers;  // the change watchers, when the rig has them

  // history: recent assistant messages already in the conversation; steps: whether the
  // change steps that look at conversations run, as the server registers them.
  explicit Rig(bool largeStore, bool steps = false, int history = 0) {
    dir = bench::benchFolder();
    Config cfg;
    cfg.DataDir = dir;
    cfg.Log = std::make_shared<Logger>([](std::string_view) {});
    AppOptions options;
    if (steps) options.syncWorkProgress = syncWorkProgress;
    app = std::move(*newApp(cfg, options));
    attachments = newAttachments(*app);
    auto made = newClaude(*app, *attachments);
    claude = made.get();
    app->drivers().add(Provider::Claude, std::move(made));
    Locked lock = app->lock();
    if (largeStore) {
      for (int k = 0; k < kConversations; ++k) {
        app->store().Sessions.push_back(bench::conversation(k));
      }
    }
    conversation = app->store().Create(
        lock, Value::object({{"provider", "claude"}, {"cwd", dir}, {"title", "bench"}}));
    if (history > 0) {
      Value list = Value::array();
      const std::string now = nowISO();
      for (int i = 0; i < history; ++i) {
        list.push(Value::object({{"id", "h_" + std::to_string(i)},
                                 {"role", "assistant"},
                                 {"text", bench::filler(200, i)},
                                 {"at", now}}));
      }
      conversation.set("messages", list);
    }
    if (steps) {
      watchers.push_back(std::make_unique<Suggestions>(
          *app, [](const std::string&, const std::string&, Duration, std::stop_token) {
            return Result<std::string>(std::unexpected(Problem{}));
          }));
      watchers.push_back(std::make_unique<Overlaps>(*app));
      watchers.push_back(std::make_unique<DroppedCompares>(*app, *attachments));
      for (const auto& watcher : watchers) app->observeChanges(lock, *watcher);
    }
    run = std::make_shared<ClaudeRun>(app->timers());
    run->conversationId = str(conversation, "id");
    run->proc = std::make_shared<testing::RecordingChannel>();
    ClaudeTestAccess::runs(*claude)[run->conversationId] = run;
    // A server that has run for a while has published and saved its records once: the
    // first publication takes every record in and the first save encodes each once.
    app->feed().publishDelta(lock);
    (void)app->store().Flush(lock);
  }
  ~Rig() {
    app->quiesce();
    watchers.clear();
    attachments.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Feeds every line as the output reader does; the lines per second.
  double feed(const std::vector<std::string>& lines) {
    Clock::time_point start = Clock::now();
    for (const std::string& text : lines) {
      Locked lock = app->lock();
      Result<Value> line = parse(text);
      if (!line || !line->isObject()) continue;
      (void)ClaudeTestAccess::receive(*claude, lock, conversation, *run, *line, text);
    }
    return static_cast<double>(lines.size()) / seconds(Clock::now() - start);
  }
};

// Turns of 16 lines: the message's start, its text block, 13 text deltas and the whole
// assistant line, each about 1.4 KB.
std::vector<std::string> turns(int lines) {
  std::vector<std::string> out;
  for (int turn = 0; static_cast<int>(out.size()) < lines; ++turn) {
    std::string id = "msg_" + std::to_string(turn);
    out.push_back(messageStart(id));
    out.push_back(blockStart(0));
    for (int d = 0; d < 13; ++d) {
      std::string piece = bench::filler(1300, turn * 13 + d);
      out.push_back(textDelta(0, piece));
    }
    out.push_back(assistantLine(id, bench::filler(1300, turn)));
  }
  out.resize(static_cast<size_t>(lines));
  return out;
}

// Each line a new assistant message of about 200 bytes.
std::vector<std::string> oneLineMessages(int lines) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    out.push_back(assistantLine("one_" + std::to_string(i), bench::filler(200, i)));
  }
  return out;
}

// `deltas` text deltas of about 12 bytes spread evenly over `messages` streamed messages.
std::vector<std::string> deltas(int messages, int deltas) {
  std::vector<std::string> out;
  int each = deltas / messages;
  for (int m = 0; m < messages; ++m) {
    std::string id = "d_" + std::to_string(m);
    out.push_back(messageStart(id));
    out.push_back(blockStart(0));
    for (int d = 0; d < each; ++d) out.push_back(textDelta(0, bench::filler(12, d)));
  }
  return out;
}

void report(const char* what, double figure, const char* unit, const char* target) {
  printf("%-58s %12.0f %-8s target %s\n", what, figure, unit, target);
}

void ingestion() {
  std::vector<std::string> turnLines = turns(50'000);
  std::vector<std::string> oneLines = oneLineMessages(50'000);
  double turnsAlone, turnsBeside, oneAlone, oneBeside;
  {
    Rig r(false);
    turnsAlone = r.feed(turnLines);
  }
  {
    Rig r(true);
    turnsBeside = r.feed(turnLines);
  }
  {
    Rig r(false);
    oneAlone = r.feed(oneLines);
  }
  {
    Rig r(true);
    oneBeside = r.feed(oneLines);
  }
  report("50,000 lines in turns of 16", turnsAlone, "lines/s", ">= 50,000");
  report("  the same beside a 200x1,000 store", turnsBeside, "lines/s", "");
  printf("%-58s %12.2f %-8s target <= 1.2\n", "  time beside / time alone",
         turnsAlone / turnsBeside, "x");
  report("50,000 one-line messages", oneAlone, "lines/s", ">= 40,000");
  report("  the same beside a 200x1,000 store", oneBeside, "lines/s", "");
  printf("%-58s %12.2f %-8s target <= 1.2\n", "  time beside / time alone", oneAlone / oneBeside,
         "x");
}

void withWatchers() {
  constexpr int kLines = 2'000;
  std::vector<std::string> oneLines = oneLineMessages(kLines);
  double fresh, freshBeside, full, fullBeside;
  {
    Rig r(false, true);
    fresh = r.feed(oneLines);
  }
  {
    Rig r(true, true);
    freshBeside = r.feed(oneLines);
  }
  {
    Rig r(false, true, 20'000);
    full = r.feed(oneLines);
  }
  {
    Rig r(true, true, 20'000);
    fullBeside = r.feed(oneLines);
  }
  report("2,000 one-line messages with the change steps", fresh, "lines/s", ">= 50,000");
  report("  the same beside a 200x1,000 store", freshBeside, "lines/s", "");
  printf("%-58s %12.2f %-8s target >= 0.8\n", "  beside / alone", freshBeside / fresh, "x");
  report("  into a conversation holding 20,000 messages", full, "lines/s", "");
  printf("%-58s %12.2f %-8s target >= 0.8\n", "  holding 20,000 / fresh", full / fresh, "x");
  report("  the same beside a 200x1,000 store", fullBeside, "lines/s", "");
}

void streamedDeltas() {
  std::vector<std::string> one = deltas(1, 10'000);
  std::vector<std::string> spread = deltas(1'000, 10'000);
  double oneTime, spreadTime;
  {
    Rig r(false);
    oneTime = static_cast<double>(one.size()) / r.feed(one);
  }
  {
    Rig r(false);
    spreadTime = static_cast<double>(spread.size()) / r.feed(spread);
  }
  printf("%-58s %12.3f %-8s\n", "one message of 10,000 deltas", oneTime, "s");
  printf("%-58s %12.3f %-8s\n", "10,000 deltas over 1,000 messages", spreadTime, "s");
  printf("%-58s %12.2f %-8s target <= 2\n", "  one message / spread", oneTime / spreadTime, "x");
}

// What one delayed save does with the lock held, while conversation 0 of the large store
// streams: its text grows by one delta between publications, a publication every 70 ms of
// deltas and a save after every 14 publications, as the timers would run them.
void savesWhileStreaming() {
  Rig r(true);
  std::vector<double> held;
  std::vector<uint64_t> bytes;
  size_t documentBytes = 0;
  size_t streamingBytes = 0;
  std::string text;
  for (int save = 0; save < 20; ++save) {
    {
      Locked lock = r.app->lock();
      for (int publication = 0; publication < 14; ++publication) {
        for (int d = 0; d < 50; ++d) {
          text += bench::filler(12, d);
          r.app->store().Message(lock, r.conversation,
                                 Value::object({{"id", "streamed"}, {"text", text}}));
        }
        r.app->feed().publishDelta(lock);
      }
    }
    Locked lock = r.app->lock();
    uint64_t before = r.app->store().encodedBytes();
    Clock::time_point start = Clock::now();
    DocumentPieces pieces = r.app->store().takePieces(lock);  // what the save does locked
    held.push_back(seconds(Clock::now() - start) * 1e3);
    bytes.push_back(r.app->store().encodedBytes() - before);
    documentBytes = pieces.size();
    streamingBytes = stringifyState(r.conversation).size();
  }
  std::sort(held.begin(), held.end());
  std::sort(bytes.begin(), bytes.end());
  printf("%-58s %12.2f %-8s target < 5\n", "delayed save: lock held (median)",
         held[held.size() / 2], "ms");
  printf("%-58s %12.2f %-8s\n", "  (slowest of 20)", held.back(), "ms");
  printf("%-58s %12llu %-8s\n", "  bytes encoded per save (median)",
         static_cast<unsigned long long>(bytes[bytes.size() / 2]), "bytes");
  printf("%-58s %12zu %-8s\n", "  the streaming conversation's text", streamingBytes, "bytes");
  printf("%-58s %12zu %-8s\n", "  the whole document", documentBytes, "bytes");
}

// VmRSS of this process, in bytes.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// The first save after a start on the state in folder, while conversation 0 streams on a
// thread of its own: a message grows by a delta at a time, with a publication after every
// 50 deltas, and before each delta the thread times its wait for the lock. The save is
// Flush, which takes the same path as the delayed save. The state in folder is saved over.
int firstSave(const char* folder) {
  Config cfg;
  cfg.DataDir = folder;
  cfg.Log = std::make_shared<Logger>([](std::string_view) {});
  AppOptions opts;
  opts.saveDelay = std::chrono::hours(1);  // only the save measured runs
  Clock::time_point loadStart = Clock::now();
  std::unique_ptr<App> app = std::move(*newApp(cfg, opts));
  double loadTime = seconds(Clock::now() - loadStart);
  double stateBytes =
      static_cast<double>(std::filesystem::file_size(std::filesystem::path(folder) / "state.json"));
  double readyRss = residentBytes();

  Value streaming;
  double firstPublication = 0;
  {
    Locked lock = app->lock();
    streaming = app->store().Sessions.at(0);
    app->store().Message(lock, streaming, Value::object({{"id", "streamed"}, {"text", "start"}}));
    Clock::time_point start = Clock::now();
    app->feed().publishDelta(lock);  // the first publication takes every record in
    firstPublication = seconds(Clock::now() - start) * 1e3;
  }
  double publishedRss = residentBytes();

  std::atomic<bool> done{false};
  double longestWait = 0;
  size_t deltasSent = 0;
  std::thread streamer([&] {
    std::string text;
    while (!done) {
      Clock::time_point asked = Clock::now();
      Locked lock = app->lock();
      longestWait = std::max(longestWait, seconds(Clock::now() - asked) * 1e3);
      // A message of up to 200 deltas, streamed again and again, so that the conversation
      // keeps its size.
      if (deltasSent % 200 == 0) text.clear();
      text += bench::filler(12, static_cast<int>(deltasSent));
      app->store().Message(lock, streaming, Value::object({{"id", "streamed"}, {"text", text}}));
      if (++deltasSent % 50 == 0) app->feed().publishDelta(lock);
      lock.unlock();
      // About 5,000 deltas a second: faster than an agent streams, and a pause in which
      // the lock is free, as between an agent's lines.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  size_t holds = 0;
  size_t mostPerHold = 0;
  size_t lastHold = 0;
  double longestHold = 0;
  {
    Locked lock = app->lock();
    app->store().encodedInHold = [&](size_t records, Clock::duration held) {
      ++holds;
      mostPerHold = std::max(mostPerHold, records);
      lastHold = records;
      longestHold = std::max(longestHold, seconds(held) * 1e3);
    };
  }
  Clock::time_point saveStart = Clock::now();
  {
    Locked lock = app->lock();
    (void)app->store().Flush(lock);
    done = true;
  }
  double saveTime = seconds(Clock::now() - saveStart);
  streamer.join();
  double savedRss = residentBytes();

  // What the save's one hold encoded before: every conversation, on the worker threads.
  double wholeEncode = 0;
  {
    Locked lock = app->lock();
    app->store().encodedInHold = nullptr;
    Clock::time_point start = Clock::now();
    DocumentPieces pieces = app->store().encodePieces();
    wholeEncode = seconds(Clock::now() - start) * 1e3;
  }

  // The disk floor: the same document, its texts encoded already, written crash-safely as a
  // save writes it (a new copy, synced and renamed over the state), with nothing to encode.
  double diskFloor = 0;
  {
    Locked lock = app->lock();
    DocumentPieces pieces = app->store().takePieces(lock);
    lock.unlock();
    // A sequence above every save's, so that the state file does not drop it as older.
    Clock::time_point start = Clock::now();
    (void)app->store().stateFile().save(pieces.views(), std::numeric_limits<uint32_t>::max());
    diskFloor = seconds(Clock::now() - start);
  }

  printf("%-58s %12.3f %-8s\n", "first save after start: the load", loadTime, "s");
  printf("%-58s %12.2f %-8s\n", "  the first publication's hold (takes every record in)",
         firstPublication, "ms");
  printf("%-58s %12.2f %-8s target < 5\n", "  longest lock hold of the save", longestHold, "ms");
  printf("%-58s %12.2f %-8s\n", "  longest wait of the streaming thread for the lock", longestWait,
         "ms");
  printf("%-58s %12zu %-8s\n", "  lock holds that encoded", holds, "holds");
  printf("%-58s %12zu %-8s\n", "  most conversations encoded in one hold", mostPerHold, "");
  printf("%-58s %12zu %-8s\n", "  conversations the save's own take encoded", lastHold, "");
  printf("%-58s %12.3f %-8s\n", "  the save, start to end", saveTime, "s");
  printf("%-58s %12.3f %-8s\n", "  the disk floor (the same bytes written as a save writes)",
         diskFloor, "s");
  printf("%-58s %12.2f %-8s target <= 1.5\n", "  the save / the disk floor", saveTime / diskFloor,
         "x");
  printf("%-58s %12zu %-8s\n", "  deltas streamed meanwhile", deltasSent, "");
  printf("%-58s %12.2f %-8s\n", "  a whole encode in one hold (what the save did before)",
         wholeEncode, "ms");
  printf("%-58s %12.1f %-8s (%.2fx the state)\n", "  RSS after the load", readyRss / 1e6, "MB",
         readyRss / stateBytes);
  printf("%-58s %12.1f %-8s (%.2fx the state)\n", "  RSS after the first publication",
         publishedRss / 1e6, "MB", publishedRss / stateBytes);
  printf("%-58s %12.1f %-8s (%.2fx the state)\n", "  RSS after the first save", savedRss / 1e6,
         "MB", savedRss / stateBytes);
  return 0;
}

// Writes the state into a folder of its own and measures the first save on it in a child
// process of this program.
void firstSaveAfterStart(const char* self) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brevant-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string quotedDir = "'" + dir + "'";
  std::string run = std::string("'") + self + "' write-state " + quotedDir + " >/dev/null && '" +
                    self + "' first-save " + quotedDir;
  fflush(stdout);
  if (std::system(run.c_str()) != 0) fprintf(stderr, "the first-save measure failed\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

int writeState(const char* folder) {
  Config cfg;
  cfg.DataDir = folder;
  cfg.Log = std::make_shared<Logger>([](std::string_view) {});
  std::unique_ptr<App> app = std::move(*newApp(cfg, AppOptions{}));
  Locked lock = app->lock();
  for (int k = 0; k < kConversations; ++k) {
    Value c = bench::conversation(k);
    c.set("turnId", nullptr);  // as a start leaves every record
    app->store().Sessions.push_back(c);
  }
  if (auto saved = app->store().Flush(lock); !saved) {
    fprintf(stderr, "%s\n", saved.error().Message.c_str());
    return 1;
  }
  printf("%zu\n", app->store().encode().size());
  return 0;
}

}  // namespace
}  // namespace brevant

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write-state") == 0) return brevant::writeState(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "first-save") == 0) return brevant::firstSave(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "watchers") == 0) {
    brevant::withWatchers();
    return 0;
  }
  brevant::ingestion();
  brevant::streamedDeltas();
  brevant::savesWhileStreaming();
  brevant::firstSaveAfterStart(argv[0]);
  return 0;
}
