// Quick answers: one question to an installed agent program in its non-interactive mode,
// without a conversation, tools, tool servers, saved history or the user's hooks, so that
// the answer can neither act nor leave traces. Claude answers with its small model when the
// user is signed in to it, else Codex in a read-only sandbox with low reasoning effort.
// Translation of an agent's reply into Korean (`translateMessage`) is built on it.
//
// A quick run is an argument list started through `command` in the `quick` folder of the
// data folder; the question goes only to standard input and no log line holds a question or
// an answer. The application lock is held only to read the sign-ins.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/lock.h"

namespace brevant {

class App;
class ClaudeQuestions;

// The error of a quick answer without a Claude or Codex sign-in.
Problem errNoQuickAI();

// Whether a quick answer is possible: the `claude` or the `codex` entry of the accounts
// has `connected` true. Lock held.
bool quickAIReady(App& app, Locked& lock);

// The quick answer to a prompt under a system prompt within the limit: the printed answer
// (Claude, started with the arguments of `questions`) or the answer file (Codex) with
// surrounding white space removed. Must be called without the lock held. The cancel ends a
// run at once. Errors: errNoQuickAI without a sign-in, kQuickLate when the limit passed,
// kQuickNoAnswer for every other failure (the program failed, was cancelled, answered
// nothing or more than the one-shot cap).
Result<std::string> quickAnswer(App& app, const ClaudeQuestions& questions,
                                const std::string& systemPrompt, const std::string& prompt,
                                Duration limit, std::stop_token cancel = {});

// The file name of a Codex answer in the quick folder: "answer-", 8 random characters, ".txt".
std::string codexAnswerName();

// Whether a text is mostly not Korean: code, web addresses and path-like words left out,
// at least 60 ASCII letters and Hangul syllables under a quarter of letters and syllables.
bool mostlyNotKorean(std::string_view text);

// Asks for the answer to one system prompt (the question itself is bound in).
using AskWith = std::function<Result<std::string>(const std::string& systemPrompt)>;

// The Korean translation of a text: asked once, and once more with a firmer system prompt
// when an English source came back mostly not Korean. Errors of the asking function come
// back unchanged; kNotIntoKorean when both answers are not Korean.
Result<std::string> intoKorean(const std::string& source, const AskWith& ask);

// Asks a quick question: system prompt, prompt, limit.
using QuickAsk = std::function<Result<std::string>(const std::string& systemPrompt,
                                                   const std::string& prompt, Duration limit)>;

// The Korean text of an assistant message of the conversation: its stored `korean` when
// that is Korean, else a fresh translation (the lock released while it is made), stored in
// `korean` only when the message's text did not change meanwhile. Lock held.
Result<std::string> translateMessage(App& app, Locked& lock, const Value& conversation,
                                     const std::string& messageId, const QuickAsk& ask);

}  // namespace brevant
