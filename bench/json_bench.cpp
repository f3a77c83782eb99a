// Reading and writing a conversation store the size of a busy state.json (~20 MB of
// Korean and English message text, ids, times, nested tool records and numbers): our
// parse/stringify against nlohmann-json's own DOM parse and dump of the same text, and parse
// beside simdjson's own DOM parse (which parse runs first) and the reference reader it hands
// refused text to. Goals: parse at most 0.5x nlohmann's parse, stringify at most 0.5x
// nlohmann's dump; BM_ParseOurs and BM_StringifyOurs time nlohmann right after their own
// runs, and the ratios are printed beside the goals after the table.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json_reference.h"
#include "base/value.h"
#include "ratio_reporter.h"

namespace {

using brevant::Value;

// clang-format off
const std::vector<std::string> kWords = {
    "함수를", "수정했습니다", "테스트가", "통과합니다", "파일", "변경", "서버의", "응답을",
    "확인해", "주세요", "대화", "메시지", "오류가", "발생했습니다", "the", "function",
    "returns", "a", "value", "when", "build", "failed", "because", "missing", "header",
    "\"quoted\"", "path\\to\\file", "src/server/core/app.cpp", "std::vector<int>",
    "x < y && y > z", "😀", "…"};
// clang-format on

std::string uuidLike(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(36, '-');
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    s[i] = hex[rng() & 15];
  }
  s[14] = '4';
  return s;
}

std::string isoTime(std::mt19937_64& rng) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", int(rng() % 12 + 1),
                int(rng() % 28 + 1), int(rng() % 24), int(rng() % 60), int(rng() % 60),
                int(rng() % 1000));
  return buf;
}

std::string sentence(std::mt19937_64& rng, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) s += (rng() % 12 == 0) ? "\n" : " ";
    s += kWords[rng() % kWords.size()];
  }
  return s;
}

Value message(std::mt19937_64& rng) {
  static const char* roles[] = {"user", "assistant", "tool", "progress", "system"};
  Value m = Value::object({{"id", uuidLike(rng)},
                           {"at", isoTime(rng)},
                           {"role", roles[rng() % 5]},
                           {"text", sentence(rng, 20 + rng() % 160)},
                           {"streaming", false},
                           {"status", "done"}});
  if (rng() % 3 == 0) {
    m.set("tool", Value::object({{"name", "Bash"},
                                 {"input", Value::object({{"command", "ctest --output-on-failure"},
                                                          {"timeout", 120000},
                                                          {"cwd", "/home/user/coding/app"}})},
                                 {"output", sentence(rng, 40)},
                                 {"exitCode", static_cast<int>(rng() % 3)}}));
  }
  if (rng() % 4 == 0) {
    m.set("usage", Value::object({{"inputTokens", static_cast<double>(rng() % 200000)},
                                  {"outputTokens", static_cast<double>(rng() % 8000)},
                                  {"cost", static_cast<double>(rng() % 100000) / 1e5},
                                  {"ratio", 0.1 + static_cast<double>(rng() % 1000) / 7}}));
  }
  return m;
}

Value conversation(std::mt19937_64& rng) {
  Value msgs = Value::array();
  for (int i = 0; i < 75; ++i) msgs.push(message(rng));
  return Value::object({{"id", uuidLike(rng)},
                        {"title", sentence(rng, 4)},
                        {"kind", "conversation"},
                        {"provider", rng() % 2 ? "claude" : "codex"},
                        {"status", "idle"},
                        {"createdAt", isoTime(rng)},
                        {"updatedAt", isoTime(rng)},
                        {"updatedMillis", 1776000000000.0 + static_cast<double>(rng() % 100000000)},
                        {"approvals", Value::array()},
                        {"messages", msgs}});
}

const std::string& documentText() {
  static const std::string text = [] {
    std::mt19937_64 rng(102);
    Value sessions = Value::array();
    for (int i = 0; i < 200; ++i) sessions.push(conversation(rng));
    Value state =
        Value::object({{"version", 3},
                       {"sessions", sessions},
                       {"settings", Value::object({{"theme", "dark"}, {"fontSize", 13.5}})}});
    return brevant::stringify(state);
  }();
  return text;
}

const Value& documentValue() {
  static const Value v = *brevant::parse(documentText());
  return v;
}

const nlohmann::json& documentJson() {
  static const nlohmann::json j = nlohmann::json::parse(documentText());
  return j;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    auto v = brevant::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  // nlohmann's parse and simdjson's own DOM parse right after, the mean of as many runs as
  // the benchmark's own, so that the three figures come from the same moment of the machine.
  double nlohmannMs = 0, simdjsonMs = 0;
  const int runs = static_cast<int>(state.iterations());
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    {
      auto j = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(j);
    }
    nlohmannMs += millisSince(start);
    start = std::chrono::steady_clock::now();
    {
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      auto error = parser.parse(text.data(), text.size(), true).get(root);
      benchmark::DoNotOptimize(error);
    }
    simdjsonMs += millisSince(start);
  }
  if (runs > 0) {
    state.counters["nlohmann_ms"] = nlohmannMs / runs;
    state.counters["simdjson_dom_ms"] = simdjsonMs / runs;
    state.counters["target_ms"] = 0.5 * nlohmannMs / runs;
  }
}

// The same text with one bad byte near its end: validation, the repairing copy and parse.
void BM_ParseOursRepair(benchmark::State& state) {
  std::string text = documentText();
  size_t at = text.rfind("\"text\":\"") + 8;
  text[at] = '\xFF';
  for (auto _ : state) {
    auto v = brevant::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// The reference reader alone on the same text: what parse hands refused text to.
void BM_ParseReference(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    auto v = brevant::parseReference(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// simdjson's own DOM parse of the same text with a fresh parser each time, as parse reads a
// text this large.
void BM_ParseSimdjsonDom(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    auto error = parser.parse(text.data(), text.size(), true).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// The same with one parser kept across the runs, so its buffers are reused.
void BM_ParseSimdjsonDomKept(benchmark::State& state) {
  const std::string& text = documentText();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(text.data(), text.size(), true).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// Where parse's time goes besides simdjson's reading: dropping a Value of the document
// (every parse run above includes it) and deep-copying one (about the cost of building it).
void BM_DestroyValue(benchmark::State& state) {
  const Value& v = documentValue();
  for (auto _ : state) {
    state.PauseTiming();
    Value copy = v.clone();
    state.ResumeTiming();
    copy = Value();
    benchmark::DoNotOptimize(copy);
  }
}

void BM_CloneValue(benchmark::State& state) {
  const Value& v = documentValue();
  for (auto _ : state) {
    Value copy = v.clone();
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = Value();
    state.ResumeTiming();
  }
}

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_StringifyOurs(benchmark::State& state) {
  const Value& v = documentValue();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = brevant::stringify(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // nlohmann's dump of the same document right after, as many runs as the benchmark's own.
  const nlohmann::json& j = documentJson();
  double nlohmannMs = 0;
  const int runs = static_cast<int>(state.iterations());
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
    nlohmannMs += millisSince(start);
  }
  if (runs > 0) state.counters["nlohmann_ms"] = nlohmannMs / runs;
}

void BM_StringifyStateOurs(benchmark::State& state) {
  const Value& v = documentValue();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = brevant::stringifyState(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DumpNlohmann(benchmark::State& state) {
  const nlohmann::json& j = documentJson();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = j.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_IndentOurs(benchmark::State& state) {
  const Value& v = documentValue();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = brevant::indent(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DumpIndentNlohmann(benchmark::State& state) {
  const nlohmann::json& j = documentJson();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = j.dump(2);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOursRepair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSimdjsonDomKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringifyOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringifyStateOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndentOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpIndentNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brevant::bench::RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  using brevant::bench::RatioReporter;
  RatioReporter::print("parse / nlohmann's parse (same moment)", report.time("BM_ParseOurs"),
                       report.counter("BM_ParseOurs", "nlohmann_ms"), "<= 0.5");
  RatioReporter::print("stringify / nlohmann's dump (same moment)", report.time("BM_StringifyOurs"),
                       report.counter("BM_StringifyOurs", "nlohmann_ms"), "<= 0.5");
  benchmark::Shutdown();
  return 0;
}
