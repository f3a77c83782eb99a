// Claude's one-shot questions: the short questions the server puts to the Claude program
// without a conversation (quick answers, compare verdicts, work-log summaries), each one run
// of the program with the user's own settings and hooks off, no tools, no tool servers and
// no saved session, the question on standard input and a plain-text answer. The run itself
// is core's `runOneShot`; `ClaudeQuestionRuns` is the one implementation of core's
// `ClaudeQuestions`, made by the server's main and handed to the callers below the agents.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "server/core/one_shot.h"

namespace brevant {

class App;

// The leading arguments of every one-shot run of the Claude program: the user's own
// settings only, with the program's hooks switched off.
std::vector<std::string> claudeSettings();

// The arguments of a one-shot Claude question after the program path: the leading
// arguments of every one-shot Claude run (`claudeSettings`), no tool servers, no tools, the
// model, no saved session, the system prompt, and a plain-text answer.
std::vector<std::string> oneShotClaudeArgs(std::string_view model, std::string_view systemPrompt);

// Puts one question to the Claude program in the folder and answers its printed text as it
// came. Takes the application lock only around the sign-in check for the folder (whose
// error is returned unchanged) and never holds it during the run, so it must be called
// without the lock held. Errors: kClaudeLate when the limit passed, kClaudeNoAnswer when
// the run failed, was cancelled, printed more than the cap or only white space.
Result<std::string> askClaude(App& app, const std::string& folder, const std::string& model,
                              const std::string& systemPrompt, const std::string& prompt,
                              Duration limit, std::stop_token cancel = {});

// The application's Claude questions: `args` is oneShotClaudeArgs, `ask` is askClaude.
class ClaudeQuestionRuns final : public ClaudeQuestions {
 public:
  explicit ClaudeQuestionRuns(App& app) : app_(app) {}
  std::vector<std::string> args(std::string_view model,
                                std::string_view systemPrompt) const override;
  Result<std::string> ask(const std::string& folder, const std::string& model,
                          const std::string& systemPrompt, const std::string& prompt,
                          Duration limit, std::stop_token cancel) override;

 private:
  App& app_;
};

}  // namespace brevant
