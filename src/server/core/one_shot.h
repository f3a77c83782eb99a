// One-shot runs of a helper program: an argument list (never a shell) started through
// `command` in a process group of its own, in a working folder, with a text on standard
// input, bound to a time limit and a cancel, keeping standard output up to a cap. Used for
// the short questions the server puts to the Claude program (`askClaude`) and to the Codex
// program. Neither the input nor the output of a run ever reaches a log line.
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

class App;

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

}  // namespace brevant
