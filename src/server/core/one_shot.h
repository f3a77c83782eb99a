// One-shot runs of a helper program: an argument list (never a shell) started through
// `command` in a process group of its own, in a working folder, with a text on standard
// input, bound to a time limit and a cancel, keeping standard output up to a cap
// (`runOneShot`). Used for the short questions the server puts to the Claude program and to
// the Codex program. Neither the input nor the output of a run ever reaches a log line.
//
// The Claude questions themselves are the agents' (agents/claude_questions.h): the floors
// below them reach them through `ClaudeQuestions`, which the server's main makes and hands
// to the quick answers, the compare verdicts and the work-log summaries.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"

namespace brevant {

// Standard output kept of a one-shot run; a run that prints more is "over the cap".
inline constexpr size_t kOneShotOutputCap = 1u << 20;

struct OneShotRun {
  std::string program;  // a path, or a bare name looked up on the PATH
  std::vector<std::string> args;  // the arguments after the program
  std::string folder;  // working folder; empty keeps the server's
  std::vector<std::string> env;  // the child's whole environment ("NAME=value")
  std::string input;  // written to standard input, which is then closed
  Duration limit{};  // zero: none; once it passes, the whole process group is ended
  std::stop_token cancel;  // a stop request ends the whole process group at once
  size_t outputCap = kOneShotOutputCap;
};

struct OneShotResult {
  ExitStatus status;
  std::string out;  // standard output, at most outputCap bytes
  bool overCap = false;  // the program printed more than outputCap bytes
  bool timedOut = false;  // ended because the limit passed
  bool cancelled = false;  // ended because the cancel was requested
  // The program exited with code 0 on its own and printed no more than the cap.
  bool ok() const { return status.code == 0 && !overCap && !timedOut && !cancelled; }
};

// Runs the program to its end. Fails only when it cannot be started (a missing program
// has the code kProgramMissing); everything else is told by the result.
Result<OneShotResult> runOneShot(const OneShotRun& run);

// The short questions put to the Claude program, one one-shot run each.
class ClaudeQuestions {
 public:
  virtual ~ClaudeQuestions() = default;
  // The arguments of a question after the program path, for a caller that starts the
  // program itself: the model, the system prompt and a plain-text answer on standard output,
  // without tools, tool servers or a saved session.
  virtual std::vector<std::string> args(std::string_view model,
                                        std::string_view systemPrompt) const = 0;
  // Puts one question (the prompt, on standard input) to the Claude program in the folder
  // and answers its printed text as it came, or the error of a missing sign-in, of a run
  // past the limit, or of a run that failed, was cancelled or answered nothing usable. Must
  // be called without the application lock held.
  virtual Result<std::string> ask(const std::string& folder, const std::string& model,
                                  const std::string& systemPrompt, const std::string& prompt,
                                  Duration limit, std::stop_token cancel) = 0;
};

}  // namespace brevant
