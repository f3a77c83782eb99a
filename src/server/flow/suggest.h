// Suggested next messages: when an agent has just finished a turn, a quick answer guesses
// the one message the user will most likely type next, and the conversation records it as
// `suggestion` {text, after} so that the page can offer it for sending with one touch.
//
// `Suggestions` is a change watcher: it only starts a guess, on a background task that asks
// without the application lock and takes it to store the line. A few plain filters throw
// away lines that describe a message instead of being one, that ask again for what the user
// already asked, or that borrow the title the agent called the user by.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The system prompt of a guess.
extern const std::string_view kSuggestSystemPrompt;

// The newest assistant message with a non-empty text and an id (the answer), and the text
// of the nearest user message before it (the request). No exchange: an empty answer id.
struct Exchange {
  std::string answerId;
  std::string request;
  std::string answer;
};
Exchange lastExchange(const Value& conversation);

// Whether the agent finished its turn but still waits on a background task it started
// after the user's last message (a running task whose `startedAt` is not earlier).
bool waitingOnBackground(const Value& conversation);

// The texts of up to `count` of the newest user messages that are not blank, trimmed and
// cut to their last 200 characters (with "…" in front), oldest first.
std::vector<std::string> recentRequests(const Value& conversation, size_t count);

// The prompt of a guess from the last request, the answer and earlier requests.
std::string suggestPrompt(std::string_view request, std::string_view answer,
                          const std::vector<std::string>& earlier);

// The suggested line in a quick answer, or "" when it gives none.
std::string suggestionLine(std::string_view text);
// The line describes a message instead of being one.
bool aboutTheMessage(std::string_view line);
// A clause of the line repeats most of one of the user's texts.
bool asksAgain(std::string_view line, const std::vector<std::string>& texts);
// The line uses a title by which the answer addressed the user.
bool borrowsTitle(std::string_view line, std::string_view answer);

// Puts one quick question: system prompt, prompt, limit and the cancel of the run.
using SuggestAsk =
    std::function<Result<std::string>(const std::string& systemPrompt, const std::string& prompt,
                                      Duration limit, std::stop_token cancel)>;

class Suggestions : public ChangeWatcher {
 public:
  // Guesses through `ask` (the server's main passes the quick answer).
  Suggestions(App& app, SuggestAsk ask);
  // Closes and waits for the guesses under way; must run without the lock held.
  ~Suggestions() override;

  // Starts a guess for each conversation whose completed turn just ended.
  void watch(Locked& lock) override;
  // The same over the conversations the change touched and the ones whose guesses are still
  // in their window.
  void watchChanges(Locked& lock, const Changes& changes) override;
  // Ends the guesses' quick runs; no guess starts or is stored after it.
  void Close(Locked& lock) override;

  // The answer whose guess is under way, by conversation id (`suggesting`).
  const std::map<std::string, std::string, std::less<>>& suggesting(Locked&) const {
    return suggesting_;
  }

  // Guesses whose task has not ended yet.
  size_t running() const { return tasks_.running(); }

  // The most guesses made for one answer: a guess whose quick answer fails at once is not
  // run again on every change.
  static constexpr int kMaxGuesses = 3;

 private:
  struct Guesses {
    std::string answerId;
    int count = 0;
  };
  void suggest(const std::string& conversationId, const std::string& answerId,
               const std::string& request, const std::string& answer,
               const std::vector<std::string>& earlier);

  App& app_;
  SuggestAsk ask_;
  bool closed_ = false;
  // A pass was skipped (guesses off, or the quick answer not ready): the next one looks at
  // every conversation.
  bool owed_ = false;
  std::map<std::string, std::string, std::less<>> suggesting_;
  // The guesses started for each conversation's current answer.
  std::map<std::string, Guesses, std::less<>> guesses_;
  std::stop_source stop_;
  TaskGroup tasks_;
};

}  // namespace brevant
