/*
 * Turns the output of finished tool calls into pull-request records and keeps their state current
 * by running gh. A pass runs in Check: notePullRequests appends new records, due picks the
 * addresses to ask about, askGitHub runs for each with the lock released, and the answers are then
 * written to the records that carry those addresses. The scan positions and the running flag are
 * touched only under the application lock, while the stop source also cuts a gh run that is
 * waiting.
 */
#include "server/workspace/pull_requests.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/process.h"
#include "server/core/conversation.h"
#include "server/core/record_views.h"
#include "server/core/store.h"

namespace brevant {
namespace {

constexpr std::string_view kCreateCommand = "gh pr create";

// Compiled once, on first use. The groups give "owner/name" and the number, and a match ends at
// the digits, so ".../pull/12/files" yields pull request 12.
const RE2& addressPattern() {
  static const RE2 re(R"(https://github\.com/([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)/pull/([0-9]+))");
  return re;
}

// The empty state and the absent checkedAt make the new record due at once.
void addRecord(const Value& conversation, const std::string& url, const std::string& now) {
  std::string repo, number;
  RE2::PartialMatch(url, addressPattern(), &repo, &number);
  Conversation(conversation)
      .ensurePullRequests()
      .push(Value::object(
          {{"url", url}, {"repo", repo}, {"number", number}, {"state", ""}, {"foundAt", now}}));
}

// A time that is absent or cannot be parsed counts as due. With the 180 s interval, an answer 179
// s old is not due and one of exactly 180 s is.
bool due(const Value& record, TimePoint now) {
  const std::string& state = str(record, "state");
  if (!state.empty() && state != "OPEN") return false;
  Value checked = record.get("checkedAt");
  if (!checked.isString()) return true;
  auto at = parseISO(checked.asString());
  return !at || now - *at >= kPullRequestRecheck;
}

}  // namespace

std::vector<std::string> createdPullRequests(const Value& stored) {
  std::vector<std::string> urls;
  const Message message(stored);
  // Only a running call is passed over; a failed one still counts, since its output may hold an
  // address.
  if (message.role() != MessageRole::Tool || message.runningTool()) return urls;
  if (message.text().find(kCreateCommand) == std::string::npos) return urls;
  Value output = message.outputValue();
  if (!output.isString()) return urls;
  re2::StringPiece rest(output.asString());
  std::string repo, number;
  // Each match moves rest past itself, which lets the loop end. rest only views the output's text,
  // so output has to stay alive until then.
  while (RE2::FindAndConsume(&rest, addressPattern(), &repo, &number)) {
    std::string url = "https://github.com/" + repo + "/pull/" + number;
    // Whole addresses are compared: ".../pull/1" is another pull request than ".../pull/12".
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

bool knownPullRequest(const Value& conversation, const std::string& url) {
  for (const Value& r : Conversation(conversation).pullRequests()) {
    if (str(r, "url") == url) return true;
  }
  return false;
}

std::optional<Value> askGitHub(const std::string& url, const PullRequestOptions& opts,
                               std::stop_token stop) {
  Command cmd = command(Context::withTimeout(opts.limit, std::move(stop)), opts.gh,
                        {"pr", "view", url, "--json", "state,title"});
  RunOptions run = runOptions(cmd);
  run.outputCap = opts.outputCap;
  auto done = brevant::run(run);
  // Cut output is refused along with failed runs, because part of a JSON answer cannot be relied
  // on.
  if (!done || done->timedOut || done->stopped || done->status.code != 0 || done->outTruncated) {
    return std::nullopt;
  }
  Value answer = parseObj(done->out);
  Value state = answer.get("state");
  if (!state.isString() || state.asString().empty()) return std::nullopt;
  Value title = answer.get("title");
  // A missing title becomes "", while a missing state voids the whole answer.
  return Value::object({{"state", state}, {"title", title.isString() ? title : Value("")}});
}

PullRequestWatch::PullRequestWatch(App& app, PullRequestOptions opts)
    : app_(app), opts_(std::move(opts)) {}

PullRequestWatch::~PullRequestWatch() { stop_.request_stop(); }

TimePoint PullRequestWatch::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

bool PullRequestWatch::running(Locked&) const { return running_; }

void PullRequestWatch::Close() { stop_.request_stop(); }

bool PullRequestWatch::notePullRequests(Locked& lock) {
  (void)lock;
  bool added = false;
  const std::string found = isoTime(now());
  std::set<std::string, std::less<>> present;
  for (const Value& conversation : app_.store().Sessions) {
    const std::string& id = Conversation(conversation).id();
    present.insert(id);
    std::vector<Value> messages = Conversation(conversation).messages();
    Scanned& scanned = scanned_[id];
    // Example: 3 messages were scanned up to "a1", then the list was cut to 1 and grew to 3 again.
    // The count still fits, but the third id differs, so the scan restarts at 0.
    size_t at = scanned.count;
    // The list changed below the place the last scan reached: scan it all again (known
    // addresses are not recorded twice).
    if (at > messages.size() ||
        (at > 0 && (scanned.lastId.empty() || Message(messages[at - 1]).id() != scanned.lastId))) {
      at = 0;
    }
    for (; at < messages.size(); ++at) {
      // A tool call still at work is scanned again once it has finished.
      if (Message(messages[at]).runningTool()) break;
      for (const std::string& url : createdPullRequests(messages[at])) {
        if (knownPullRequest(conversation, url)) continue;
        addRecord(conversation, url, found);
        added = true;
      }
    }
    // Either the end of the list or the place of the running call, which the next scan then reads
    // first.
    scanned.count = at;
    scanned.lastId = at > 0 ? Message(messages[at - 1]).id() : "";
  }
  // Drops the positions of conversations that are gone, so the map does not grow without end.
  std::erase_if(scanned_, [&](const auto& entry) { return !present.contains(entry.first); });
  return added;
}

void PullRequestWatch::Check() {
  Locked lock = app_.lock();
  if (running_ || stop_.stop_requested() || app_.stopping()) return;
  // Reported before the gh runs, which at the default limit can take 20 x 20 s = 400 s.
  if (notePullRequests(lock)) app_.changed(lock);

  std::vector<std::string> urls;
  const TimePoint t = now();
  for (const Value& conversation : app_.store().Sessions) {
    for (const Value& record : Conversation(conversation).pullRequests()) {
      if (due(record, t)) urls.push_back(str(record, "url"));
    }
  }
  if (urls.empty()) return;
  if (urls.size() > kPullRequestsPerPass) urls.resize(kPullRequestsPerPass);

  // Set before the lock is released, so that a second Check that gets the lock meanwhile returns
  // at once.
  running_ = true;
  std::map<std::string, Value, std::less<>> answers = app_.unlocked(lock, [&] {
    std::map<std::string, Value, std::less<>> got;
    for (const std::string& url : urls) {
      if (stop_.stop_requested() || app_.stopping()) break;
      // An address without an answer stays out of the map, so its record is left as it was and is
      // due again on the next pass.
      if (auto answer = askGitHub(url, opts_, stop_.get_token())) got[url] = *answer;
    }
    return got;
  });
  running_ = false;
  if (answers.empty() || app_.stopping()) return;

  // Taken after the runs, so the wait until the next question counts from here and not from the
  // start of the pass.
  const std::string checked = isoTime(now());
  for (const Value& conversation : app_.store().Sessions) {
    for (const Value& record : Conversation(conversation).pullRequests()) {
      auto answer = answers.find(str(record, "url"));
      if (answer == answers.end()) continue;
      record.set("state", answer->second.get("state"));
      record.set("title", answer->second.get("title"));
      record.set("checkedAt", checked);
    }
  }
  app_.changed(lock);
}

}  // namespace brevant
