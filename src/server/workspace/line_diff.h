// Line-by-line comparison of two texts: the shortest edit script between their lines found
// by a greedy search over diagonals, which gives up past an edit length or a time limit, and
// the rows with old and new line numbers that the page shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/value.h"

namespace brevant {

inline constexpr size_t kCompareLinesMax = 6000;
inline constexpr size_t kCompareEditsMax = 10000;
inline constexpr std::chrono::milliseconds kCompareTimeLimit{500};

// The lines of the text, each with its "\n"; a last piece without "\n" is a line too when
// it is not empty. The views point into `text`.
std::vector<std::string_view> lineTokens(std::string_view text);

// One stretch of an edit script: `count` lines that only the new text has (`added`), only
// the old text has (`removed`), or both have. While the search runs, a path's stretches
// form a backward chain through `previous` that several paths share; a stretch no path
// reaches any more is freed at once.
struct DiffComponent {
  size_t count = 0;
  bool added = false;
  bool removed = false;
  std::string value;  // the stretch's lines, filled when the script is built
  std::shared_ptr<DiffComponent> previous;

  DiffComponent() = default;
  DiffComponent(size_t n, bool isAdded, bool isRemoved, std::shared_ptr<DiffComponent> before);
  DiffComponent(const DiffComponent&) = delete;
  DiffComponent& operator=(const DiffComponent&) = delete;
  DiffComponent(DiffComponent&&) = default;
  DiffComponent& operator=(DiffComponent&&) = default;
  // Frees a chain that only this stretch holds one link at a time, so a long chain cannot
  // exhaust the stack.
  ~DiffComponent();
};

// A path of the search: the index of the last old line it consumed (-1 at the start) and
// its last stretch.
struct DiffPath {
  long oldPos = -1;
  std::shared_ptr<DiffComponent> last;
};

// The edit script that turns the old text's lines into the new text's, as stretches in
// order (without `previous` links); none when more than `editLimit` edits are needed or the
// time limit passed (tested once per edit length). Of two equally short scripts, removals
// come first.
std::optional<std::vector<DiffComponent>> diffLines(std::string_view oldText,
                                                    std::string_view newText, Duration timeLimit,
                                                    size_t editLimit);

// The rows of the line comparison of two texts ("\r\n" compared as "\n"): `rows` with
// `type`, `text`, `old` and `new`, the counts `added` and `removed`, and whether exactly one
// text ends with "\n" (`newlineChanged`) or holds "\r\n" (`lineEndingChanged`). Texts of
// more than 6,000 lines, or that need more than 10,000 edits or 500 ms, give `unavailable`
// with the reason instead.
Value compareText(std::string_view oldText, std::string_view newText);

}  // namespace brevant
