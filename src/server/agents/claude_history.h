// The Claude agent's own history: the session transcripts it keeps under its configuration
// folder (projects/<folder>/<session>.jsonl, and the transcripts of the sub-agents a session
// starts in <session>/subagents/). The driver reads them and never writes them: to find the
// point at which a rewind forks the session, to copy a session's transcript when the
// conversation moves into a work copy, and to mirror the transcripts while a run lives (tool
// inputs of the session, and one "agent" conversation per sub-agent). The operations of the
// driver that use these (Rewind, MoveFolder, scan) live in claude_history.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "server/agents/texts.h"

namespace brevant {

// The reply tool of the session's own tools server, never shown as a tool call.
inline constexpr std::string_view kReplyTool = "mcp__orvo__reply";

// Whether the text has the shape of a UUID (8-4-4-4-12 hexadecimal digits). Session ids of
// the agent are UUIDs; only such ids ever become part of a file path.
bool isUUID(std::string_view text);

// Hands every object of a JSON-lines file to `visit`, in order (the pieces readJSONLines
// keeps); a missing file gives none, another read error is returned.
Result<> eachJSONLine(const std::string& path, const std::function<void(const Value&)>& visit);
// The objects of a JSON-lines file, in order: every piece between "\n" characters (the last
// one included) that parses as a JSON object; other pieces are skipped. A missing file
// gives an empty list; another read error is returned.
Result<std::vector<Value>> readJSONLines(const std::string& path);

// Copies the transcript of every session id that is a UUID and whose transcript exists in
// the project folder of oldFolder to the project folder of newFolder. Sub-agent folders are
// not copied. The first error is returned.
Result<> copyClaudeHistory(const std::string& configDir, const std::string& oldFolder,
                           const std::string& newFolder, const std::vector<std::string>& ids);

// Whether the row is a prompt the user typed, and its text: a "user" row that is no meta,
// compact-summary or side row, whose content is a text (even an empty one) or a list of
// "text" items (joined by "\n", not empty) with no tool result among them.
bool promptText(const Value& row, std::string* text);
// Both trimmed, the message text not empty, and one begins with the other.
bool sameStart(std::string_view recorded, std::string_view text);
// The fork point of a rewind: the `uuid` of the last main-line assistant row before the
// (k+1)-th prompt that starts like the text; null when no such row came before it. A Problem
// with the code REWIND_POINT_MISSING when there is no such prompt, and also when the
// transcript holds another number of such prompts than `total`, the conversation's user
// messages that start like the text: the session then got messages the conversation does not
// show, or lacks some it shows (a failed send, the copies a restart made), and the k-th
// prompt need not be the edited message.
Result<Value> claudeRewindPoint(const std::vector<Value>& rows, std::string_view text, int64_t k,
                                int64_t total);
// The same walk one row at a time, for rows read as a stream: row() for each row in file
// order, then result().
class RewindWalk {
 public:
  RewindWalk(std::string_view text, int64_t k, int64_t total);
  void row(const Value& row);
  Result<Value> result() const;

 private:
  std::string text_;
  int64_t k_, total_;
  int64_t matches_ = 0;
  bool found_ = false;
  Value last_;  // the last main-line answer so far
  Value point_;
  std::string scratch_;
};
// Whether a transcript row is an answer on the main line (an assistant row with a `uuid`,
// not of a side chain); a fork of the whole session is pinned to the last one.
bool isMainAnswer(const Value& row);
// How the user messages of the conversation match the `text` of the entry at the index by
// `sameStart`: `before` counts those ahead of it, `total` all of them (itself included). The
// prompt walks count the agent's own records by the same rule, so the two counts compare.
struct PromptMatches {
  int64_t before = 0;
  int64_t total = 0;
};
PromptMatches matchingMessages(const std::vector<Value>& entries, size_t index);
// Whether the conversation's `droppedHelpers` holds the id as a text.
bool helperDropped(const Value& conversation, std::string_view id);
// The id A of a sub-agent transcript file named "agent-A.jsonl"; empty for any other name.
std::string agentFileId(std::string_view name);

}  // namespace brevant
