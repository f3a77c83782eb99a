// The facts of the work log: how the runs of one conversation on one local day become an
// entry (`buildEntry`), the local days and clock times the log files its entries under and
// prints, the day report, the summary prompt, and `maskSecrets`, which every stored summary
// and every text sent for summarising passes through. Everything here is a pure function of
// its arguments (and of the computer's time zone).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace brevant {

// What `buildEntry` gathers: `stored`, the entry's keys that a rebuild sets (`id`, `day`,
// `sessionId`, `title`, `provider`, `cwd`, `project`, `startedAt`, `endedAt`, `minutes`,
// `runs`, `outcomes`, `requests`, `files`, `lastRunId`, `spans`), and the texts the summary
// prompt is made of, which are never stored.
struct WorkFacts {
  Value stored;
  std::vector<std::string> requestTexts;
  std::vector<std::string> answerTexts;
};

// The facts of the conversation's runs that ended on the local day; nothing when none did.
// The title is stored masked.
std::optional<WorkFacts> buildEntry(const Value& conversation, std::string_view day);

// Minutes from start to end (RFC 3339 texts), with fraction; 0 when either does not parse,
// never below 0.
double minutesBetween(std::string_view start, std::string_view end);

// The local calendar day (YYYY-MM-DD) of an RFC 3339 time; "" when it does not parse. The
// local zone is TZ's, else the system's (/etc/localtime).
std::string localDay(std::string_view iso);
// The local clock time of an RFC 3339 time on the Korean 12-hour clock ("오후 03:07");
// "" when it does not parse.
std::string koreanTime(std::string_view iso);
// Whether the text has the form YYYY-MM-DD, the only form a day report is named after.
bool dayName(std::string_view day);

// The text with secrets replaced by "[가림]": access tokens of the well-known services,
// values after a secret's label ("password: ..."), long base64-like runs, bearer tokens,
// private-key blocks (also one cut short), the password of an address
// ("scheme://user:password@host") and the values of environment lines whose upper-case
// name has a part KEY, SECRET, TOKEN or PASSWORD.
std::string maskSecrets(std::string_view text);

// The Markdown report of a day, given its entries earliest first.
std::string workLogMarkdown(std::string_view day, const std::vector<Value>& entries);

// The prompt that asks for a summary of the facts. The title, the files, the requests and
// the answers are masked before they are placed, and cut after.
std::string summaryPrompt(const WorkFacts& facts);

// An agent's answer as a stored summary: white space folded to single blanks and trimmed,
// masked, then cut to 600 UTF-16 units; "" when nothing is left.
std::string cleanSummary(std::string_view answer);

}  // namespace brevant
