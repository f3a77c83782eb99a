// The work log component: the entries of finished agent runs, one per conversation and local
// day, in `records.jsonl` of the work-log folder, with a Markdown report per day and a short
// Korean summary per entry written by an agent on a delay.
//
// Everything is guarded by the application lock. Files are not written under it: a save
// encodes the log under the lock and hands the texts to one writer thread, where a newer
// save replaces one not yet written. Summaries: a fired timer only queues its entry; one
// worker thread writes the queued summaries one after another in firing order, with the
// lock released while the agent runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/records/work_entries.h"

namespace brevant {

class ClaudeQuestions;

// Asks the agent for a summary of the prompt. Runs without the application lock; a stop
// request (the log's Close) ends the run at once.
using Summarizer =
    std::function<Result<std::string>(const std::string& prompt, std::stop_token stop)>;

struct WorkLogOptions {
  Summarizer summarize;
  // How long after an entry's last rebuild its summary is written.
  Duration delay = std::chrono::seconds(90);
};

// Makes the work log in the folder "작업기록" of the data folder (created with its parents,
// 0700; a failure is the error) and reads back `records.jsonl`.
Result<std::unique_ptr<WorkLog>> newWorkLog(App& app, const std::string& dataDir,
                                            WorkLogOptions options);

// The summarizer the server uses: the Claude program's one-shot answer with the small model
// (asked through `questions`), in the work-log folder, within 120 s.
Summarizer summarizeWithClaude(App& app, ClaudeQuestions& questions);

// The log as the page shows it: {"folder", "entries" (shallow copies, in list order),
// "teams" (the teams it may be shared with)}, with the team fields the team records add.
// Without a log the folder is empty and there are no entries; without team records no
// team fields are added.
Value workLogForScreen(WorkLog* log, TeamRecords* records, Locked& lock);
// The same log as its JSON text, byte for byte stringify(workLogForScreen(...)): an entry
// the team records left unchanged is written from the text the log's last save encoded.
std::string workLogScreenJSON(WorkLog* log, TeamRecords* records, Locked& lock);

// The page's action on an entry (the body of POST /api/worklog/{id}): "team-share" with
// `on`, "rewrite", or else an edit of its `summary`. Answers the entry; without a log the
// action is not available.
Result<Value> workLogAction(App& app, WorkLog* log, Locked& lock, const std::string& id,
                            const Value& body);

}  // namespace brevant
