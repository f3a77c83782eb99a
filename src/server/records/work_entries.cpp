#include "server/records/work_entries.h"

#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/records/texts.h"
#include "server/records/work_results.h"

namespace brevant {
namespace {

constexpr size_t kReportFiles = 12;
constexpr size_t kPromptFiles = 30;
constexpr int64_t kPromptTextCut = 1500;
constexpr int64_t kPromptTextBudget = 6000;
constexpr size_t kPromptAnswers = 6;
constexpr int64_t kSummaryCut = 600;

// The local broken-down time of an RFC 3339 text, or nothing when it does not parse.
std::optional<struct tm> localTime(std::string_view iso) {
  auto t = parseISO(iso);
  if (!t) return std::nullopt;
  auto seconds = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  time_t clock = static_cast<time_t>(seconds);
  struct tm out {};
  if (::localtime_r(&clock, &out) == nullptr) return std::nullopt;
  return out;
}

// The last non-empty component of the folder split at every "\" and "/"; the folder itself
// when it has none.
std::string projectOf(const std::string& folder) {
  size_t end = folder.size();
  while (end > 0) {
    while (end > 0 && (folder[end - 1] == '/' || folder[end - 1] == '\\')) --end;
    size_t start = end;
    while (start > 0 && folder[start - 1] != '/' && folder[start - 1] != '\\') --start;
    if (start < end) return folder.substr(start, end - start);
  }
  return folder;
}

size_t boundedIndex(double index, size_t count) {
  double d = std::trunc(index);
  if (!(d > 0)) return 0;
  return d >= static_cast<double>(count) ? count : static_cast<size_t>(d);
}

// The masking patterns, in the order they are applied, with what each match becomes.
struct MaskRule {
  MaskRule(const std::string& re, std::string with) : pattern(re), replacement(std::move(with)) {}
  RE2 pattern;
  std::string replacement;
};

const std::vector<std::unique_ptr<MaskRule>>& maskRules() {
  static const auto* rules = [] {
    auto* list = new std::vector<std::unique_ptr<MaskRule>>;
    const std::string masked(kMasked);
    auto add = [&](const std::string& re, std::string replacement) {
      auto rule = std::make_unique<MaskRule>(re, std::move(replacement));
      if (!rule->pattern.ok()) std::abort();
      list->push_back(std::move(rule));
    };
    // Access tokens of the published forms.
    add(R"(\b(?:sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{16}|)"
        R"(xox[baprs]-[A-Za-z0-9-]{10,})\b)",
        masked);
    // The value after a secret's label.
    add(R"((?i)((?:password|passwd|secret|token|api[_-]?key)\s*[:=]\s*)\S+)", "\\1" + masked);
    // Long base64-like runs.
    add(R"(\b[A-Za-z0-9+/_-]{40,}={0,2}\b)", masked);
    // A bearer token; an earlier rule may have masked pieces of it already (a JWT's long
    // signature), so masked pieces count as part of the token.
    add(("(?i)(\\bbearer\\s+)(?:[A-Za-z0-9._~+/-]|" + RE2::QuoteMeta(masked) + "){16,}=*"),
        "\\1" + masked);
    // A private-key block, up to its end line or, cut short, to the end of the text.
    add(R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))",
        masked);
    // The password of an address: scheme://user:password@host.
    add(R"(\b([A-Za-z][A-Za-z0-9+.-]*://[^\s/:@]+:)[^\s/@]+@)", "\\1" + masked + "@");
    // An environment line whose upper-case name has a part KEY, SECRET, TOKEN or PASSWORD
    // (SECRET_KEY=..., JWT_SIGNING_KEY=...), alone or after "export".
    add(R"((^|[^A-Za-z0-9_])((?:[A-Z0-9]+_)*(?:KEY|SECRET|TOKEN|PASSWORD)(?:_[A-Z0-9]+)*)"
        R"(\s*=\s*)\S+)",
        "\\1\\2" + masked);
    return list;
  }();
  return *rules;
}

std::string numberText(const Value& v) { return stringify(v.isNumber() ? v : Value(0)); }

std::string outcomeLabel(std::string_view key) {
  switch (enumFrom<WorkOutcome>(key)) {
    case WorkOutcome::Completed:
      return std::string(kOutcomeCompleted);
    case WorkOutcome::Interrupted:
      return std::string(kOutcomeInterrupted);
    case WorkOutcome::Failed:
      return std::string(kOutcomeFailed);
    case WorkOutcome::Unknown:
      break;
  }
  return std::string(key);
}

std::string elementText(const Value& v) { return v.isString() ? v.asString() : stringify(v); }

// Appends the texts, each masked and cut to 1500 units, while their running sum stays
// within 6000 units.
void appendLimited(std::string& out, const std::vector<std::string>& texts, size_t from) {
  int64_t sum = 0;
  for (size_t i = from; i < texts.size(); ++i) {
    std::string cut = jsSlice(maskSecrets(texts[i]), 0, kPromptTextCut);
    int64_t n = jsLen(cut);
    if (sum + n > kPromptTextBudget) break;
    sum += n;
    out += cut;
    out += '\n';
  }
}

}  // namespace

double minutesBetween(std::string_view start, std::string_view end) {
  auto a = parseISO(start);
  auto b = parseISO(end);
  if (!a || !b) return 0;
  double minutes = std::chrono::duration<double, std::ratio<60>>(*b - *a).count();
  return minutes > 0 ? minutes : 0;
}

std::string localDay(std::string_view iso) {
  auto t = localTime(iso);
  if (!t) return "";
  int year = t->tm_year + 1900;
  if (year < 0 || year > 9999) return "";
  char out[] = "0000-00-00";
  auto put = [&out](int at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, t->tm_mon + 1, 2);
  put(8, t->tm_mday, 2);
  return out;
}

std::string koreanTime(std::string_view iso) {
  auto t = localTime(iso);
  if (!t) return "";
  int hour = t->tm_hour % 12;
  return strprintf("%s %02d:%02d", std::string(t->tm_hour < 12 ? kMorning : kAfternoon).c_str(),
                   hour == 0 ? 12 : hour, t->tm_min);
}

bool dayName(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

std::string maskSecrets(std::string_view text) {
  std::string out(text);
  for (const auto& rule : maskRules()) {
    RE2::GlobalReplace(&out, rule->pattern, rule->replacement);
  }
  return out;
}

std::optional<WorkFacts> buildEntry(const Value& stored, std::string_view day) {
  const Conversation conversation(stored);
  std::vector<WorkRun> allRuns;
  for (const Value& run : conversation.workRuns()) allRuns.emplace_back(run);
  std::vector<size_t> dayRuns;
  for (size_t i = 0; i < allRuns.size(); ++i) {
    const WorkRun& run = allRuns[i];
    if (run.ended() && localDay(run.endedAtText()) == day) dayRuns.push_back(i);
  }
  if (dayRuns.empty()) return std::nullopt;

  std::vector<Value> msgs = conversation.messages();
  Array runMessages;
  for (size_t i : dayRuns) {
    size_t lo = boundedIndex(allRuns[i].messageIndex(), msgs.size());
    size_t hi = i + 1 < allRuns.size() ? boundedIndex(allRuns[i + 1].messageIndex(), msgs.size())
                                       : msgs.size();
    for (size_t m = lo; m < hi; ++m) runMessages.push_back(msgs[m]);
  }

  WorkFacts facts;
  for (size_t i : dayRuns) {
    Value wanted = allRuns[i].userMessageId();
    if (!wanted.isString() || wanted.asString().empty()) continue;  // message ids are texts
    if (Value m = messageByID(stored, wanted.asString()); m.isObject()) {
      facts.requestTexts.push_back(Message(m).text());
    }
  }

  const std::string& cwd = conversation.cwd();
  Array files;
  // The day's part of the conversation, as a conversation of its own for workResults.
  Value record = Value::object({{key::id, conversation.idValue()},
                                {key::cwd, cwd},
                                {key::messages, Value(std::move(runMessages))}});
  for (const Value& file : workResults(Array{record})) {
    Value relative = file.get("relative");
    files.push_back(truthy(relative) ? relative : file.get("path"));
  }

  std::map<std::string, double> outcomes;
  double minutes = 0;
  Array spans;
  for (size_t i : dayRuns) {
    const WorkRun& run = allRuns[i];
    std::string outcome = run.outcomeText();
    outcomes[outcome.empty() ? std::string(enumText(WorkOutcome::Completed)) : outcome] += 1;
    minutes += minutesBetween(run.startedAtText(), run.endedAtText());
    spans.push_back(Value::array({run.startedAt(), run.endedAt()}));
  }
  Value outcomeCounts = Value::object();
  for (const auto& [key, count] : outcomes) outcomeCounts.set(key, count);

  std::string folder;
  if (Value worktree = conversation.worktree(); !str(worktree, "origin").empty()) {
    folder = str(worktree, "origin");
  } else {
    folder = cwd;
  }

  for (const Value& item : Conversation(record).messageList().asArray()) {
    const Message m(item);
    if (m.role() == MessageRole::Assistant) facts.answerTexts.push_back(m.text());
  }

  const WorkRun& first = allRuns[dayRuns.front()];
  const WorkRun& last = allRuns[dayRuns.back()];
  Value title = conversation.titleValue();
  if (title.isString()) title = Value(maskSecrets(title.asString()));
  facts.stored = Value::object({
      {"id", conversation.id() + ":" + std::string(day)},
      {"day", std::string(day)},
      {"sessionId", conversation.idValue()},
      {"title", title},
      {"provider", conversation.providerValue()},
      {"cwd", folder},
      {"project", projectOf(folder)},
      {"startedAt", first.startedAt()},
      {"endedAt", last.endedAt()},
      {"minutes", std::round(minutes)},
      {"runs", static_cast<double>(dayRuns.size())},
      {"outcomes", outcomeCounts},
      {"requests", static_cast<double>(facts.requestTexts.size())},
      {"files", Value(std::move(files))},
      {"lastRunId", last.idValue()},
      {"spans", Value(std::move(spans))},
  });
  return facts;
}

std::string workLogMarkdown(std::string_view day, const std::vector<Value>& entries) {
  std::string out = "# " + std::string(day) + std::string(kReportTitle) + "\n\n";
  for (const Value& e : entries) {
    std::string agent(providerLabel(providerOf(e)));
    out += strprintf("## %s\u2013%s \u00b7 %s \u00b7 %s \u2014 %s\n\n",
                     koreanTime(str(e, "startedAt")).c_str(), koreanTime(str(e, "endedAt")).c_str(),
                     str(e, "project").c_str(), agent.c_str(), str(e, "title").c_str());
    const std::string& summary = str(e, "summary");
    out += summary.empty() ? std::string(kSummaryPending) : summary;
    out += "\n\n";
    std::string outcomeList;
    if (Value outcomes = obj(e, "outcomes"); outcomes.isObject()) {
      for (const auto& [key, count] : outcomes.asObject()) {
        if (!outcomeList.empty()) outcomeList += " \u00b7 ";
        outcomeList += outcomeLabel(key) + " " + elementText(count);
      }
    }
    out += strprintf(kReportFactsFormat, numberText(e.get("minutes")).c_str(),
                     numberText(e.get("requests")).c_str(), outcomeList.c_str());
    out += "\n";
    if (Value files = arr(e, "files"); files.isArray() && files.size() > 0) {
      const Array& list = files.asArray();
      std::string names;
      for (size_t i = 0; i < list.size() && i < kReportFiles; ++i) {
        if (i > 0) names += ", ";
        names += elementText(list[i]);
      }
      out += strprintf(kReportFilesFormat, static_cast<int>(list.size()), names.c_str(),
                       list.size() > kReportFiles ? std::string(kReportMoreFiles).c_str() : "");
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

std::string summaryPrompt(const WorkFacts& facts) {
  const Value& s = facts.stored;
  std::string files;
  if (Value list = arr(s, "files"); list.isArray()) {
    const Array& items = list.asArray();
    for (size_t i = 0; i < items.size() && i < kPromptFiles; ++i) {
      if (i > 0) files += ", ";
      files += elementText(items[i]);
    }
  }
  if (files.empty()) files = std::string(kPromptNoFiles);
  std::string out(kSummaryInstructions);
  out += "\n\n";
  out += std::string(kPromptProjectOpen) + maskSecrets(str(s, "project")) +
         std::string(kPromptProjectClose) + "\n";
  out += std::string(kPromptTitleOpen) + maskSecrets(str(s, "title")) +
         std::string(kPromptTitleClose) + "\n";
  out += std::string(kPromptFilesOpen) + maskSecrets(files) + std::string(kPromptFilesClose) + "\n";
  out += std::string(kPromptRequestsOpen) + "\n";
  appendLimited(out, facts.requestTexts, 0);
  out += std::string(kPromptRequestsClose) + "\n";
  out += std::string(kPromptAnswersOpen) + "\n";
  const auto& answers = facts.answerTexts;
  appendLimited(out, answers,
                answers.size() > kPromptAnswers ? answers.size() - kPromptAnswers : 0);
  out += std::string(kPromptAnswersClose);
  return out;
}

std::string cleanSummary(std::string_view answer) {
  std::string folded;
  bool space = false;
  for (char c : answer) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !folded.empty()) folded += ' ';
    space = false;
    folded += c;
  }
  if (folded.empty()) return "";
  return jsSlice(maskSecrets(folded), 0, kSummaryCut);
}

}  // namespace brevant
