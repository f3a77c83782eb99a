/*
 * Builds the function that turns a work-log prompt into a summary by asking Claude with a fixed
 * model, system prompt and time limit.
 */
#include <chrono>
#include <string>

#include "base/files.h"
#include "server/core/one_shot.h"
#include "server/records/texts.h"
#include "server/records/work_log.h"

namespace brevant {
namespace {

constexpr std::string_view kSummaryModel = "haiku";
constexpr std::string_view kSummarySystemPrompt =
    "You write short Korean work-log summaries. Output only the summary.";
constexpr auto kSummaryLimit = std::chrono::seconds(120);

}  // namespace

Summarizer summarizeWithClaude(App& app, ClaudeQuestions& questions) {
  std::string folder = joinPath(app.cfg().DataDir, kWorkLogFolder);
  // `questions` is held by reference and must outlive the returned function; the folder is copied,
  // so `app` is read only here.
  return
      [&questions, folder](const std::string& prompt, std::stop_token stop) -> Result<std::string> {
        return questions.ask(folder, std::string(kSummaryModel), std::string(kSummarySystemPrompt),
                             prompt, kSummaryLimit, std::move(stop));
      };
}

}  // namespace brevant
