// The AI verdict on an open build compare: what each agent changed in its work copy (file,
// added-line and removed-line counts and the patch) and its last answer go to a one-shot
// Claude run, which recommends one side. A verdict with a recommendation is stored in the
// `compare` record of both conversations and answered from there afterwards; one without
// is answered and forgotten, so the user can ask again.
//
// The measurements and the Claude run happen with the application lock released, under the
// busy key "judge:" and the compare id, so at most one verdict per compare is made at a time
// while the two conversations themselves stay free. The verdict also holds the compare's key
// (kCompareBusyPrefix), since measuring a side stages its copy's changes, which a pick or a
// drop merging or removing that copy must not meet halfway.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/one_shot.h"

namespace brevant {

// The busy-key prefix, before the compare id, held by a pick, a drop and a verdict.
inline constexpr std::string_view kCompareBusyPrefix = "compare:";

// How much of a side's patch is kept, in UTF-16 units.
inline constexpr int64_t kSidePatchMax = 30000;
// How much of git's output is read for a patch; git is ended there, and the patch is cut
// from what was read.
inline constexpr size_t kSideDiffReadMax = 128 * 1024;

// The measurement of one side of a compare.
struct CompareSide {
  std::string provider;
  int64_t files = 0;
  int64_t add = 0;
  int64_t del = 0;
  std::string patch;  // the unified diff of the side's work, at most kSidePatchMax units
  std::string lastAnswer;
};

// Measures the side's work copy against its `base` tree: the counts of `git diff --shortstat`
// and the patch of `git diff`. A side without a record or a `path`, or whose state cannot be
// read, has zero counts and an empty patch; a failed count or patch leaves just that part
// empty. Runs git: call it with the lock released.
CompareSide readSide(std::string_view provider, const Value& workCopy, std::string lastAnswer,
                     std::stop_token stop = {});

// The counts of a `git diff --shortstat` summary; zero for what it does not name.
struct ShortStat {
  int64_t files = 0;
  int64_t add = 0;
  int64_t del = 0;
};
ShortStat parseShortStat(std::string_view summary);

// The last assistant message of the conversation with a non-empty text; "" without one.
std::string lastAssistantText(const Value& conversation);

// The request the compare started with: the text of the first message up to the note the
// compare appended to it (the whole text when the note is missing); "" without a message.
std::string compareRequest(const Value& conversation);

// The prompt of the judge run: the rules, the request (4,000 units) and, for Claude and then
// Codex, the last answer (3,000 units) and the patch.
std::string judgePrompt(std::string_view request, const CompareSide& claude,
                        const CompareSide& codex);

// The recommendation read from the judge's answer: the text from the first "{" to the last
// "}" as a JSON object whose `pick` and `reason` texts are taken, key names in any letter
// case. Anything unreadable, or a pick other than "claude", "codex" or "either", gives the
// empty pick with the reason kVerdictNoPick; a valid pick keeps the reason as it came.
struct VerdictAnswer {
  std::string pick;
  std::string reason;
};
VerdictAnswer readVerdictAnswer(std::string_view answer);

// The verdict on the compare of the conversation and its other side (both done, the compare
// an open build compare): the stored verdict when there is one; otherwise the sides are
// measured and Claude is asked through `questions` with the lock released, and a verdict
// with a pick is stored in every `compare` of the pair that still exists. Fails only as
// Conflict while a verdict of the same compare is being made.
Result<Value> judgeCompare(App& app, Locked& lock, const Value& conversation, const Value& other,
                           ClaudeQuestions& questions);

}  // namespace brevant
