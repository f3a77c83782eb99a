/*
 * Compares two texts line by line and turns the shortest edit script into numbered rows.
 * compareText checks the line limit, converts line ends and calls diffLines, which builds a Search
 * over both texts and runs it once. The search keeps one path per diagonal, the old position minus
 * the new one, lengthens the paths by one edit per round and slides over common lines after each
 * edit. Paths share their earlier stretches through reference-counted links, and the winning chain
 * is copied into stretches that own their text. The tokens are views, so both texts must outlive
 * the search.
 */
#include "server/workspace/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "server/workspace/texts.h"

namespace brevant {

std::vector<std::string_view> lineTokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The cut falls after the newline, so `start` advances by at least one character each round
    // and the loop ends. "a\nb" gives "a\n" and "b".
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

DiffComponent::DiffComponent(size_t n, bool isAdded, bool isRemoved,
                             std::shared_ptr<DiffComponent> before)
    : count(n), added(isAdded), removed(isRemoved), previous(std::move(before)) {}

DiffComponent::~DiffComponent() {
  // Each link is emptied of its own `previous` before it is destroyed, so its destructor finds
  // nothing to follow and the recursion stays one level deep. The loop stops at the first link
  // that another path still holds.
  std::shared_ptr<DiffComponent> next = std::move(previous);
  // The search is single-threaded, so a count of one means this chain is the only holder.
  while (next && next.use_count() == 1) next = std::move(next->previous);
}

namespace {

using Clock = std::chrono::steady_clock;

// The search over the lines of two texts, each line replaced by a number that is the same
// for equal lines, so that comparing two lines is comparing two numbers.
class Search {
 public:
  Search(std::string_view oldText, std::string_view newText)
      : oldTokens_(lineTokens(oldText)), newTokens_(lineTokens(newText)) {
    // One map numbers both texts, so a line gets the same number on either side: old "a\nb\n" and
    // new "b\n" become {0, 1} and {1}.
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(oldTokens_.size() + newTokens_.size());
    auto number = [&](const std::vector<std::string_view>& tokens, std::vector<uint32_t>& out) {
      out.reserve(tokens.size());
      for (std::string_view t : tokens) {
        // The map's size is read before the insertion, so a new line gets the next free number and
        // a repeated line keeps its first one.
        out.push_back(ids.try_emplace(t, static_cast<uint32_t>(ids.size())).first->second);
      }
    };
    number(oldTokens_, old_);
    number(newTokens_, new_);
    n_ = static_cast<long>(old_.size());
    m_ = static_cast<long>(new_.size());
  }

  std::optional<std::vector<DiffComponent>> run(Duration timeLimit, size_t editLimit) {
    const Clock::time_point deadline = Clock::now() + timeLimit;
    // The limit is capped before the cast so that a huge size_t cannot turn negative. No script
    // needs more than n_ + m_ edits: removing every old line and adding every new one.
    const long maxEdits =
        std::min(static_cast<long>(std::min<size_t>(editLimit, 1L << 40)), n_ + m_);
    // Diagonals from -(maxEdits + 1) to maxEdits + 1 are looked at.
    reach_ = maxEdits + 1;
    // Diagonal k lives at index k + reach_. With two edits allowed, reach_ is 3 and the seven
    // slots hold diagonals -3 to 3, so the neighbours read at the outermost diagonals still have
    // slots.
    paths_.assign(static_cast<size_t>(2 * reach_ + 1), DiffPath{});
    present_.assign(paths_.size(), 0);

    DiffPath first;
    slide(first, 0);
    // Equal texts end here, before the deadline is looked at. Two empty texts give a script with
    // no stretches.
    if (done(first, 0)) return build(first);
    store(0, std::move(first));

    long lowest = -reach_ - 1;
    long highest = reach_ + 1;
    for (long d = 1; d <= maxEdits; ++d) {
      if (Clock::now() > deadline) break;
      // After d edits a path can only be on a diagonal of the same parity as d, hence the step of
      // two. The neighbours k - 1 and k + 1 therefore still hold paths of the round before.
      for (long k = std::max(lowest, -d); k <= std::min(highest, d); k += 2) {
        // Diagonal k is the last reader of k - 1, so that path is moved out. The one at k + 1 is
        // only looked at, because the next diagonal in this round takes it as its own k - 1.
        DiffPath removing = take(k - 1);
        const bool hasRemoving = removing.oldPos != kNoPath;
        const DiffPath* adding = find(k + 1);
        // `adding->oldPos - k` is the index of the new line that would be added, which must lie
        // within the new text.
        const bool canAdd = adding != nullptr && adding->oldPos - k >= 0 && adding->oldPos - k < m_;
        const bool canRemove = hasRemoving && removing.oldPos + 1 < n_;
        if (!canAdd && !canRemove) {
          // Neither edit fits, so a path left on this diagonal by an earlier round is dropped and
          // later rounds cannot extend it.
          take(k);
          continue;
        }
        // The neighbour further along in the old text wins, and a tie goes to the removal. For "a"
        // to "b", round two on diagonal 0 sees old positions -1 (after adding) and 0 (after
        // removing); it extends the second, so the removal comes before the addition.
        const bool add = !canRemove || (canAdd && removing.oldPos < adding->oldPos);
        DiffPath next = add ? extend(*adding, true) : extend(removing, false);
        slide(next, k);
        if (done(next, k)) return build(next);
        const bool oldConsumed = next.oldPos + 1 >= n_;
        const bool newConsumed = next.oldPos - k + 1 >= m_;
        store(k, std::move(next));
        // Once a path has used up the old text, diagonals above k would need more old lines, so
        // they are left out from here on. The same holds for the new text and the diagonals below
        // k.
        if (oldConsumed) highest = std::min(highest, k - 1);
        if (newConsumed) lowest = std::max(lowest, k + 1);
      }
    }
    return std::nullopt;
  }

 private:
  // Must differ from -1, which is the position of a real path that has consumed no old line.
  static constexpr long kNoPath = -2;

  // The slot of diagonal k; null outside the table.
  DiffPath* slot(long k) {
    if (k < -reach_ || k > reach_) return nullptr;
    return &paths_[static_cast<size_t>(k + reach_)];
  }
  const DiffPath* find(long k) {
    DiffPath* p = slot(k);
    return p != nullptr && present_[static_cast<size_t>(k + reach_)] ? p : nullptr;
  }
  DiffPath take(long k) {
    DiffPath* p = slot(k);
    if (p == nullptr || !present_[static_cast<size_t>(k + reach_)]) return DiffPath{kNoPath, {}};
    present_[static_cast<size_t>(k + reach_)] = 0;
    return std::exchange(*p, DiffPath{});
  }
  void store(long k, DiffPath path) {
    *slot(k) = std::move(path);
    present_[static_cast<size_t>(k + reach_)] = 1;
  }

  bool done(const DiffPath& path, long k) const {
    return path.oldPos + 1 >= n_ && path.oldPos - k + 1 >= m_;
  }

  // Follows the common lines from the path's position on diagonal k.
  void slide(DiffPath& path, long k) {
    long oldPos = path.oldPos;
    long newPos = oldPos - k;
    size_t count = 0;
    while (oldPos + 1 < n_ && newPos + 1 < m_ &&
           old_[static_cast<size_t>(oldPos + 1)] == new_[static_cast<size_t>(newPos + 1)]) {
      ++oldPos;
      ++newPos;
      ++count;
    }
    if (count > 0) {
      // An equal stretch is added only when it has lines, so the script never holds an empty one.
      path.last = std::make_shared<DiffComponent>(count, false, false, std::move(path.last));
    }
    path.oldPos = oldPos;
  }

  // The path one edit longer than `from`: one line added or removed. A last stretch of the
  // same kind is copied one longer rather than changed, since other paths may share it.
  static DiffPath extend(const DiffPath& from, bool add) {
    DiffPath out{add ? from.oldPos : from.oldPos + 1, nullptr};
    const DiffComponent* last = from.last.get();
    // Both flags are tested because an equal stretch has neither set: comparing `added` alone
    // would take it for a removal. Extending two removed lines makes a new stretch of three that
    // links to the same predecessor.
    if (last != nullptr && last->added == add && last->removed == !add) {
      out.last = std::make_shared<DiffComponent>(last->count + 1, add, !add, last->previous);
    } else {
      out.last = std::make_shared<DiffComponent>(1, add, !add, from.last);
    }
    return out;
  }

  std::vector<DiffComponent> build(const DiffPath& path) const {
    std::vector<const DiffComponent*> chain;
    for (const DiffComponent* c = path.last.get(); c != nullptr; c = c->previous.get()) {
      chain.push_back(c);
    }
    // The links lead from the last stretch to the first, while the text positions below have to be
    // counted from the start.
    std::reverse(chain.begin(), chain.end());
    std::vector<DiffComponent> out;
    out.reserve(chain.size());
    size_t oldAt = 0;
    size_t newAt = 0;
    for (const DiffComponent* c : chain) {
      DiffComponent run(c->count, c->added, c->removed, nullptr);
      if (c->removed) {
        run.value = join(oldTokens_, oldAt, c->count);
        oldAt += c->count;
      } else {
        // Common lines are copied from the new text but move both positions, so that a later
        // removal starts at the right old line.
        run.value = join(newTokens_, newAt, c->count);
        newAt += c->count;
        if (!c->added) oldAt += c->count;
      }
      out.push_back(std::move(run));
    }
    return out;
  }

  // The tokens from `from` on, `count` of them, as one text: they lie side by side in it.
  static std::string join(const std::vector<std::string_view>& tokens, size_t from, size_t count) {
    // Without tokens `from` may be one past the end, so nothing may be indexed.
    if (count == 0) return {};
    const char* begin = tokens[from].data();
    const std::string_view last = tokens[from + count - 1];
    return std::string(begin, static_cast<size_t>(last.data() + last.size() - begin));
  }

  std::vector<std::string_view> oldTokens_;
  std::vector<std::string_view> newTokens_;
  std::vector<uint32_t> old_;
  std::vector<uint32_t> new_;
  long n_ = 0;
  long m_ = 0;
  long reach_ = 0;
  std::vector<DiffPath> paths_;
  std::vector<char> present_;
};

// Every "\r\n" of the text as "\n".
std::string unixLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" directly before "\n" is dropped; a lone one stays part of its line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Counts newlines plus one, so "a\n" counts as two lines although lineTokens gives one, and an
// empty text counts as one.
size_t lineCount(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

std::optional<std::vector<DiffComponent>> diffLines(std::string_view oldText,
                                                    std::string_view newText, Duration timeLimit,
                                                    size_t editLimit) {
  return Search(oldText, newText).run(timeLimit, editLimit);
}

Value compareText(std::string_view oldText, std::string_view newText) {
  if (lineCount(oldText) > kCompareLinesMax || lineCount(newText) > kCompareLinesMax) {
    return Value::object({{"unavailable", kCompareTooManyLines}});
  }
  const std::string oldUnix = unixLineEnds(oldText);
  const std::string newUnix = unixLineEnds(newText);
  auto runs = diffLines(oldUnix, newUnix, kCompareTimeLimit, kCompareEditsMax);
  // An empty result covers both the edit limit and the time limit, so both give this one reason.
  if (!runs) return Value::object({{"unavailable", kCompareTooManyEdits}});

  Value rows = Value::array();
  size_t added = 0;
  size_t removed = 0;
  size_t oldLine = 1;
  size_t newLine = 1;
  for (const DiffComponent& run : *runs) {
    std::string_view rest = run.value;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      Value row = Value::object({{"type", run.added     ? "add"
                                          : run.removed ? "remove"
                                                        : "equal"},
                                 {"text", piece},
                                 {"old", nullptr},
                                 {"new", nullptr}});
      // An equal row takes and advances both numbers, while an added or removed row leaves the
      // other side's number null and its counter unchanged.
      if (!run.added) row.set("old", oldLine++);
      if (!run.removed) row.set("new", newLine++);
      added += run.added ? 1 : 0;
      removed += run.removed ? 1 : 0;
      rows.push(std::move(row));
    }
  }
  // Both flags are taken from the texts as given, since the converted copies no longer hold
  // "\r\n". An empty text counts as not ending in a newline.
  const bool newlineChanged = oldText.ends_with('\n') != newText.ends_with('\n');
  const bool lineEndingChanged = (oldText.find("\r\n") != std::string_view::npos) !=
                                 (newText.find("\r\n") != std::string_view::npos);
  return Value::object({{"rows", rows},
                        {"added", added},
                        {"removed", removed},
                        {"newlineChanged", newlineChanged},
                        {"lineEndingChanged", lineEndingChanged}});
}

}  // namespace brevant
