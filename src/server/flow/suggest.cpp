/*
 * Guesses the message a user is likely to type next and stores it on the conversation. A pass over
 * changed conversations, run with the lock held, picks idle ones whose last run has just completed
 * and starts a task for the newest answer. The task asks the model without the lock, then takes
 * it, checks that the answer is still the newest one, and filters the reply before storing it. The
 * marks of running guesses and the counts per answer are shared between passes and tasks, so both
 * touch them under the lock.
 */
#include "server/flow/suggest.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/core/app.h"
#include "server/core/preferences.h"
#include "server/core/record_views.h"
#include "server/flow/quick.h"

namespace brevant {

namespace {

using namespace std::chrono_literals;

// How long after a completed turn ended a guess is still started.
constexpr auto kSuggestWindow = 120s;
// The time limit handed to one ask.
constexpr auto kSuggestLimit = 60s;
// Includes the current request, which is taken off again before the prompt is built, so at most
// four earlier ones reach the model.
constexpr size_t kEarlierRequests = 5;
// This limit and the three below count code points, not bytes, so Korean text gets the same room
// as English.
constexpr int64_t kRequestChars = 1500;
constexpr int64_t kAnswerChars = 3000;
constexpr int64_t kEarlierChars = 200;
// A longer line is dropped, not shortened. The prompt asks for under 60, which leaves some slack.
constexpr int64_t kLineChars = 80;

constexpr std::string_view kEllipsis = "…";

// Phrases that show a reply talking about the message instead of being it. The bad example in the
// system prompt holds three of them: 자연스러운, 다음 메시지 and 메시지입니다.
constexpr std::string_view kDescribingWords[] = {
    "사용자가 보낼", "다음 메시지", "다음 질문",  "다음 요청",    "다음에 보낼", "가능성이",
    "자연스러운",    "제안합니다",  "추천합니다", "메시지입니다", "요청입니다",
};
// Titles an assistant may use for the user, who would not write them about themself.
constexpr std::string_view kTitlesForThePerson[] = {"대표님", "사장님", "고객님", "회원님",
                                                    "사용자님"};

// The last `count` code points of a text, with "…" in front when it was longer.
std::string lastChars(std::string_view text, int64_t count) {
  // With "abcdef" and a count of 4, n is 6, the first two characters are skipped and the result is
  // "…cdef": the ellipsis comes on top of the count.
  const int64_t n = runeCount(text);
  if (n <= count) return std::string(text);
  std::string_view skipped = cutRunes(text, n - count);
  return std::string(kEllipsis) + std::string(text.substr(skipped.size()));
}

// The index must not lie past the end, or substr throws. A piece longer than the rest of the text
// simply compares unequal.
bool isAt(std::string_view text, size_t i, std::string_view piece) {
  return text.substr(i, piece.size()) == piece;
}

// Removes the pieces from the front (and the back) of the text as long as one is there.
std::string_view stripPieces(std::string_view text, std::initializer_list<std::string_view> pieces,
                             bool back) {
  // Repeats until a whole pass removes nothing, so nested or mixed pieces go whatever their order
  // in the list. A piece must not be empty: it would match each time and the loop would not end.
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::string_view p : pieces) {
      if (text.starts_with(p)) {
        text.remove_prefix(p.size());
        again = true;
      } else if (back && text.ends_with(p)) {
        text.remove_suffix(p.size());
        again = true;
      }
    }
  }
  return text;
}

// The distinct pairs of adjacent characters of a text, lower-cased, white space removed.
std::set<std::pair<char32_t, char32_t>> characterPairs(std::string_view text) {
  // Only ASCII letters are lower-cased, which is enough for Korean, as Hangul has no case.
  std::vector<char32_t> chars;
  const std::string lower = asciiLower(text);
  for (size_t i = 0; i < lower.size();) {
    utf8::Rune r = utf8::decode(lower, i);
    const std::string_view one(lower.data() + i, r.len);
    i += r.len;
    if (!trim(one).empty()) chars.push_back(r.cp);
  }
  std::set<std::pair<char32_t, char32_t>> pairs;
  // Pairs run across removed spaces, so "돌려 줘" and "돌려줘" both give 돌려 and 려줘. Fewer than two
  // characters give no pair.
  for (size_t i = 1; i < chars.size(); ++i) pairs.emplace(chars[i - 1], chars[i]);
  return pairs;
}

// Looks at the last run alone: an older completed run does not count once a later one failed or
// was stopped. An end time that cannot be parsed counts as no, and one exactly 120 seconds ago
// still counts.
bool runEndedJustNow(const Value& conversation, TimePoint now) {
  Value runs = Conversation(conversation).workRunList();
  if (!runs.isArray() || runs.size() == 0) return false;
  WorkRun last(runs.at(runs.size() - 1));
  if (last.outcome() != WorkOutcome::Completed) return false;
  auto ended = parseISO(last.endedAt().asString());
  return ended && now - *ended <= kSuggestWindow;
}

}  // namespace

// Several of these rules are checked again on the reply, since a model may not follow them:
// suggestionLine drops descriptions and long lines, asksAgain drops repeated requests and
// borrowsTitle drops the user's titles.
const std::string_view kSuggestSystemPrompt =
    "You write, in the user's place, the one message they will most likely type next to their "
    "AI coding assistant. Write the message itself, in Korean, in the user's own voice and "
    "style (match how they wrote before — casual or polite): short (under 60 characters), a "
    "direct request, answer or question that follows on from the last answer. If the answer "
    "ends by asking the user something, answer it as the user would. If the answer ends "
    "waiting for the user to do something themselves first (log in, press a button, check or "
    "install on their phone, look at a screen), write only that it is done, as the user says "
    "once they have done it (로그인했어 / 눌렀어 / 폰에 깔았어): not a go-ahead for what the "
    "assistant cannot do until then, and not the request again, which the assistant already "
    "has. The assistant may call the user by a title (대표님, 사장님, 고객님 and the like); "
    "that is the user, who never calls themself so — write 나 / 내 계정, or leave it out. "
    "Never describe or explain the message, never mention 'the user' or 'the next message'. "
    "Never ask again for what the user already asked or what the answer says is done; the "
    "earlier messages show only how the user writes, not what to ask. Output only the message "
    "on a single line, without quotes.\n"
    "Examples of good output: 응 진행해 줘 / 테스트도 돌려 줘 / 로그인했어 / 그럼 Google 등록 "
    "크롬으로 해 줘 / 이거 왜 이런 거야?\n"
    "Bad output (a description, never write like this): Google 등록을 진행해 달라는 요청이 "
    "자연스러운 다음 메시지입니다.";

// Walks back from the end to the newest assistant message that has both text and an id. Without
// one the result stays empty, and callers test answerId for that.
Exchange lastExchange(const Value& conversation) {
  Exchange out;
  Value list = Conversation(conversation).messageList();
  if (!list.isArray()) return out;
  const Array& messages = list.asArray();
  size_t i = messages.size();
  while (i > 0) {
    const Value& m = messages[--i];
    Message message(m);
    if (message.role() == MessageRole::Assistant && !message.text().empty() &&
        !message.id().empty()) {
      out.answerId = message.id();
      out.answer = message.text();
      break;
    }
  }
  if (out.answerId.empty()) return out;
  // Goes on from the answer's position, so the request is the nearest user message before the
  // answer, not one sent after it. It stays empty when there is none.
  while (i > 0) {
    const Value& m = messages[--i];
    if (Message(m).role() == MessageRole::User) {
      out.request = Message(m).text();
      break;
    }
  }
  return out;
}

// Counts a running task only if it started at or after the last user message, so a long-lived task
// from an earlier turn does not hold guesses back.
bool waitingOnBackground(const Value& conversation) {
  std::string lastUserAt;
  Value list = Conversation(conversation).messageList();
  if (list.isArray()) {
    const Array& messages = list.asArray();
    for (size_t i = messages.size(); i > 0; --i) {
      if (Message(messages[i - 1]).role() == MessageRole::User) {
        lastUserAt = Message(messages[i - 1]).atText();
        break;
      }
    }
  }
  for (const Value& task : Conversation(conversation).backgroundTasks()) {
    Value started = task.get("startedAt");
    // The times are compared as text, which follows time order as long as both are written in the
    // same format. With no user message lastUserAt is empty and any running task with a start text
    // counts.
    if (str(task, "state") == "running" && started.isString() && started.asString() >= lastUserAt) {
      return true;
    }
  }
  return false;
}

// Collects from the newest message back, so the count keeps the latest ones; blank messages do not
// use up a place.
std::vector<std::string> recentRequests(const Value& conversation, size_t count) {
  std::vector<std::string> out;
  Value list = Conversation(conversation).messageList();
  if (!list.isArray()) return out;
  const Array& messages = list.asArray();
  for (size_t i = messages.size(); i > 0 && out.size() < count; --i) {
    const Value& m = messages[i - 1];
    if (Message(m).role() != MessageRole::User || blank(Message(m).text())) continue;
    out.push_back(lastChars(trim(Message(m).text()), kEarlierChars));
  }
  // Turns the list oldest first. watchChanges relies on the newest being last when it takes that
  // one off.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string suggestPrompt(std::string_view request, std::string_view answer,
                          const std::vector<std::string>& earlier) {
  std::string prompt = "사용자가 전에 쓴 메시지(말투만 참고하고 내용은 쓰지 말 것):\n- ";
  for (size_t i = 0; i < earlier.size(); ++i) {
    if (i > 0) prompt += "\n- ";
    prompt += earlier[i];
  }
  prompt += "\n\n사용자의 마지막 요청:\n";
  // Both texts lose their beginning when too long: the next message follows on from how the answer
  // ends.
  prompt += lastChars(request, kRequestChars);
  prompt += "\n\nAI의 답:\n";
  prompt += lastChars(answer, kAnswerChars);
  prompt += "\n\n사용자가 이어서 입력창에 칠 메시지 한 줄:";
  return prompt;
}

// Takes the last line that is not blank, so an introduction above the message is ignored. An empty
// result means there is nothing to suggest.
std::string suggestionLine(std::string_view text) {
  std::string_view line;
  // The bound includes the text's size so that a last line without a line break is read too; start
  // then moves past the size and ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) line = piece;
    start = end + 1;
  }
  // The order undoes the wrapping from outside in: - 1. "응 진행해 줘" loses the bullet, then the
  // number, then the quotes, leaving 응 진행해 줘.
  line = stripPieces(line, {"-", "*", "•", ">", "·", " ", "\t"}, false);
  // Takes one digit from 1 to 9 with its mark, and only when something follows; "10." does not
  // match.
  if (line.size() > 2 && line[0] >= '1' && line[0] <= '9' && (line[1] == '.' || line[1] == ')')) {
    line = trim(line.substr(2));
  }
  line = stripPieces(line, {"\"", "'", "`", "“", "”", "‘", "’", "「", "」", "『", "』", " ", "\t"},
                     true);
  // Checked after the stripping, so bullets and quotes do not count towards the length. A line
  // ending in a colon announces a message rather than being one.
  if (line.empty() || line.ends_with(':') || runeCount(line) > kLineChars ||
      aboutTheMessage(line)) {
    return "";
  }
  return std::string(line);
}

bool aboutTheMessage(std::string_view line) {
  // A line wholly inside angle brackets reads as a placeholder or tag, not as something a user
  // types.
  if (line.starts_with('<') && line.ends_with('>')) return true;
  return std::any_of(std::begin(kDescribingWords), std::end(kDescribingWords),
                     [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

// Compares clause by clause, so one repeated request is found even when the rest of the line is
// new.
bool asksAgain(std::string_view line, const std::vector<std::string>& texts) {
  static constexpr std::string_view kClauseEnds[] = {",", ".", "?", "!", ";", "·", "、", "。"};
  std::vector<std::string_view> clauses;
  size_t start = 0;
  for (size_t i = 0; i <= line.size();) {
    size_t len = 0;
    // The end of the line acts as a separator of length 1: it closes the last clause and carries i
    // past the size, which ends the loop.
    if (i == line.size()) {
      len = 1;
    } else {
      for (std::string_view end : kClauseEnds) {
        if (isAt(line, i, end)) len = end.size();
      }
    }
    // Stepping by single bytes is fine here: in UTF-8 a separator cannot match in the middle of
    // another character.
    if (len == 0) {
      ++i;
      continue;
    }
    // Separators in a row, as in "?!", leave no empty clause between them.
    if (i > start) clauses.push_back(line.substr(start, i - start));
    i += len;
    start = i;
  }
  std::vector<std::set<std::pair<char32_t, char32_t>>> textPairs;
  for (const std::string& t : texts) textPairs.push_back(characterPairs(t));
  for (std::string_view clause : clauses) {
    auto pairs = characterPairs(clause);
    // Too short to judge: 응 has no pair and 그래 has one, and such answers may well occur in an
    // earlier message.
    if (pairs.size() < 3) continue;
    for (const auto& other : textPairs) {
      size_t shared = 0;
      for (const auto& p : pairs) shared += other.contains(p);
      // True from 40 percent of the clause's pairs on, in whole numbers. 진행해 줘 has three pairs and
      // shares two with 진행해 주세요: 20 >= 12, so it repeats. One shared pair gives 10 and passes.
      // Measuring against the clause keeps a long request from hiding the match.
      if (shared * 10 >= pairs.size() * 4) return true;
    }
  }
  return false;
}

// The same title must stand in both texts; one that the answer did not use is let through.
bool borrowsTitle(std::string_view line, std::string_view answer) {
  return std::any_of(std::begin(kTitlesForThePerson), std::end(kTitlesForThePerson),
                     [&](std::string_view title) {
                       return line.find(title) != std::string_view::npos &&
                              answer.find(title) != std::string_view::npos;
                     });
}

Suggestions::Suggestions(App& app, SuggestAsk ask) : app_(app), ask_(std::move(ask)) {}

Suggestions::~Suggestions() {
  {
    Locked lock = app_.lock();
    Close(lock);
  }
  // Joined after the lock is released: a task takes the lock once its ask returns, so waiting here
  // with the lock held would deadlock.
  tasks_.join();
}

// Does not wait for running tasks. The stop request reaches their asks through the token, and
// closed_ makes later passes and returning guesses do nothing. Calling it twice is harmless, as
// the destructor may do.
void Suggestions::Close(Locked& /*lock*/) {
  closed_ = true;
  stop_.request_stop();
}

void Suggestions::watch(Locked& lock) { watchChanges(lock, Changes::everything()); }

void Suggestions::watchChanges(Locked& lock, const Changes& changes) {
  if (closed_) return;
  // While guesses are off or cannot be asked, the conversations go unlooked at: the first
  // pass that can guess again looks at every one.
  if (preferences(app_.store().Data).get("suggestions") != Value(true) ||
      !quickAIReady(app_, lock)) {
    owed_ = true;
    return;
  }
  const bool every = changes.all() || std::exchange(owed_, false);
  const TimePoint now = clock().now();
  auto look = [&](const Value& conversation) {
    const std::string& id = Conversation(conversation).id();
    if (Conversation(conversation).isAgent() || Conversation(conversation).archived() ||
        Conversation(conversation).deleted() || !Conversation(conversation).idle() ||
        !runEndedJustNow(conversation, now)) {
      // Its window is over: the count of its guesses is not needed any more.
      if (!guesses_.empty()) guesses_.erase(id);
      return;
    }
    Exchange last = lastExchange(conversation);
    // The stored suggestion names the answer it was made for; a match means this answer has its
    // guess already.
    if (last.answerId.empty() ||
        str(Conversation(conversation).suggestion(), "after") == last.answerId) {
      return;
    }
    // A guess for this very answer is still running. One for an older answer does not block: its
    // mark is overwritten below.
    if (auto it = suggesting_.find(id); it != suggesting_.end() && it->second == last.answerId) {
      return;
    }
    Guesses& made = guesses_[id];
    // The limit holds per answer, so a new answer starts again from 0.
    if (made.answerId != last.answerId) made = Guesses{last.answerId, 0};
    // The entry in guesses_ exists by now even when a background task makes this return, so later
    // changes visit the conversation again while its window lasts.
    if (made.count >= kMaxGuesses || waitingOnBackground(conversation)) return;
    std::vector<std::string> earlier = recentRequests(conversation, kEarlierRequests);
    // The newest entry is normally the request itself, which the prompt carries in a section of
    // its own.
    if (!earlier.empty()) earlier.pop_back();
    // Counted before the start, so failed asks and rejected lines use up tries too and cannot
    // repeat without end.
    ++made.count;
    suggesting_.insert_or_assign(id, last.answerId);
    // The task works on copies, as the conversation may change or go away before it runs. It
    // cannot clear the mark early, because it needs the lock held here.
    const bool started = tasks_.spawnDedicated([this, id, last, earlier = std::move(earlier)] {
      suggest(id, last.answerId, last.request, last.answer, earlier);
    });
    // Without a task nobody would clear the mark, and this answer would stay blocked.
    if (!started) suggesting_.erase(id);
  };
  if (every) {
    for (const Value& conversation : app_.store().Sessions) look(conversation);
  } else {
    // The touched conversations, and the ones still in their window with guesses made: a
    // guess that failed is tried again at the next change, whichever conversation it touched.
    std::vector<Value> visit;
    changes.each(
        app_.store().Sessions,
        [this](const Value& c) { return app_.store().find(Conversation(c).id()).sameObj(c); },
        [&visit](const Value& c) { visit.push_back(c); });
    // Gathers first and looks afterwards, because look can erase from and insert into guesses_,
    // which must not happen during this loop. Touched conversations are left out as they are
    // handled above.
    for (const auto& [id, made] : guesses_) {
      Value c = app_.store().find(id);
      if (c.isObject() && !changes.touches(c)) visit.push_back(c);
    }
    for (const Value& conversation : visit) look(conversation);
  }
  // Conversations removed from the store leave their counts behind: drop them.
  if (guesses_.size() > app_.store().Sessions.size()) {
    // More counts than conversations means that at least one count has lost its conversation, so
    // the search is made only when it will find something.
    std::erase_if(guesses_,
                  [&](const auto& entry) { return !app_.store().find(entry.first).isObject(); });
  }
}

// Runs on its own task and asks without the lock, so other work goes on during the wait. What was
// true at the start must therefore be checked again afterwards.
void Suggestions::suggest(const std::string& conversationId, const std::string& answerId,
                          const std::string& request, const std::string& answer,
                          const std::vector<std::string>& earlier) {
  auto got = ask_(std::string(kSuggestSystemPrompt), suggestPrompt(request, answer, earlier),
                  kSuggestLimit, stop_.get_token());
  Locked lock = app_.lock();
  // Only this guess's own mark goes: a newer guess of the conversation keeps its mark.
  if (auto it = suggesting_.find(conversationId);
      it != suggesting_.end() && it->second == answerId) {
    suggesting_.erase(it);
  }
  // A failed ask leaves its count but no mark, so a later change can try again until the limit is
  // reached.
  if (closed_ || !got) return;
  Value conversation = app_.store().find(conversationId);
  // Found again by id, since the conversation may have been removed meanwhile. A newer answer
  // makes this guess out of date.
  if (!conversation.isObject() || lastExchange(conversation).answerId != answerId) return;
  const std::string line = suggestionLine(*got);
  if (line.empty()) return;
  // The line is compared with the full request, but with the earlier ones as shortened for the
  // prompt.
  std::vector<std::string> texts{request};
  texts.insert(texts.end(), earlier.begin(), earlier.end());
  if (asksAgain(line, texts) || borrowsTitle(line, answer)) return;
  // Storing the answer's id with the text lets the next pass see that this answer is served.
  Conversation(conversation).setSuggestion(Value::object({{"text", line}, {"after", answerId}}));
  app_.changed(lock);
}

}  // namespace brevant
