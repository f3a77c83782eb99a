// The large state the benchmarks measure against: conversations as the agents leave them,
// 1,000 messages each (about 565 KB of state text per conversation).
#pragma once

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/value.h"

namespace brevant::bench {

// Builds synthetic conversations as JSON-like values, with sizes that are the same on every call.
// The text generator fills each message body from one fixed sentence, and the conversation builder
// cycles through five message shapes, then wraps them in a record with settings and one finished
// work run. Message text depends only on the message index, so two conversations differ in ids,
// title, provider and folder but not in wording. No state is shared beyond the constant sentence.
inline std::string filler(size_t n, int seed) {
  static const std::string words =
      "the agent reads src/main.cpp and changes the parser so that 한국어 텍스트도 잘 "
      "보이도록 고칩니다; tests pass after the fix <ok> & done. ";
  std::string s;
  s.reserve(n);
  // Steps seven bytes at a time and wraps at the end, so seed 0 picks bytes 0, 7, 14 and 21 and
  // begins "tnsa". Neighbouring seeds start one byte apart, and n counts bytes, not characters.
  for (size_t i = static_cast<size_t>(seed) % words.size(); s.size() < n;
       i = (i + 7) % words.size()) {
    s += words[i];
  }
  return s;
}

// One conversation as the agents leave it: user prompts, assistant answers, tool calls
// with output, progress notes; texts of 80 to 320 bytes.
inline Value conversation(int k, int count = 1000) {
  Array msgs;
  msgs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Minutes run from 10 to 59, so they need no zero padding; message 50 is back at 09:10, so
    // times repeat and do not order the messages.
    std::string at = "2026-03-01T09:" + std::to_string(10 + i % 50) + ":00.000Z";
    // Five consecutive messages carry 1,300 bytes of filler (120, 80 + 300, 160, 320, 320), or
    // 260,000 bytes for the default 1,000.
    switch (i % 5) {
      case 0:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "user"},
                                      {"text", filler(120, i)},
                                      {"clientId", uuid()}}));
        break;
      case 1:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "tool"},
                                      {"label", "Bash"},
                                      {"status", "completed"},
                                      {"text", filler(80, i)},
                                      {"output", filler(300, i)},
                                      {"startedAt", at},
                                      {"endedAt", at}}));
        break;
      case 2:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "progress"},
                                      {"label", "진행 요약"},
                                      {"text", filler(160, i)},
                                      {"streaming", false}}));
        break;
      // Remainders 3 and 4 both land here, making two fifths of the messages assistant answers.
      default:
        msgs.push_back(Value::object({{"id", uuid()},
                                      {"at", at},
                                      {"role", "assistant"},
                                      {"text", filler(320, i)},
                                      {"streaming", false}}));
    }
  }
  // The index k picks the variation: k = 18 gives "claude" and project-1, since folders repeat
  // every 17 conversations. The message array is moved in, so it must not be read afterwards.
  return Value::object({
      {"id", uuid()},
      {"title", "대화 " + std::to_string(k)},
      {"kind", "conversation"},
      {"provider", k % 2 ? "codex" : "claude"},
      {"cwd", "/home/user/coding/project-" + std::to_string(k % 17)},
      {"status", "idle"},
      {"approvals", Value::array()},
      {"createdAt", "2026-03-01T09:00:00.000Z"},
      {"updatedAt", "2026-03-01T09:59:00.000Z"},
      {"settings",
       Value::object({{"model", "default"}, {"effort", ""}, {"permission", "bypassPermissions"}})},
      {"messages", Value(std::move(msgs))},
      {"workRuns", Value::array({Value::object({{"id", uuid()},
                                                {"startedAt", "2026-03-01T09:00:00.000Z"},
                                                {"endedAt", "2026-03-01T09:59:00.000Z"},
                                                {"outcome", "completed"},
                                                {"messageIndex", 0},
                                                // Taken into the work log, as every ended
                                                // run of a saved state has been.
                                                {"loggedAt", "2026-03-01T09:59:00.000Z"}})})},
  });
}

}  // namespace brevant::bench
