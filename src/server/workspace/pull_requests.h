// The pull requests the agents open (`PullRequestWatch`): the addresses that finished tool
// calls running "gh pr create" printed are recorded once in their conversation's
// `pullRequests`, and the state and title of each record are asked of the GitHub command
// line `gh` while it is open: first on the next pass, then at most every 180 s, never
// again once it reports a state other than "OPEN".
//
// The scan, the choice of due records and the updates happen under the application lock;
// the `gh` runs happen with it released, at most 20 one after another per pass, each
// limited in time and killed at once when the server stops. The answers are applied by
// address afresh, since conversations may change while the lock is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

// A record is asked again this long after its last answer while it is open.
inline constexpr std::chrono::seconds kPullRequestRecheck{180};
// The most `gh` runs of one pass; the rest wait for later passes.
inline constexpr size_t kPullRequestsPerPass = 20;

struct PullRequestOptions {
  // The GitHub command line: a path, or a name looked up on the PATH.
  std::string gh = "gh";
  // The longest one `gh` run may take.
  std::chrono::milliseconds limit{20000};
  // The most bytes of a `gh` answer that are read; a longer answer counts as none.
  size_t outputCap = 1u << 20;
  // The clock of `foundAt`, `checkedAt` and the due test; the process clock when null.
  const Clock* clock = nullptr;
};

// `createdPullRequests`: the pull-request addresses a finished tool call whose command
// contains "gh pr create" printed in its output, in order, each once.
std::vector<std::string> createdPullRequests(const Value& message);

// `knownPullRequest`: whether the conversation has a pull-request record with that address.
bool knownPullRequest(const Value& conversation, const std::string& url);

// `askGitHub`: the answer {state, title} of `gh pr view <url> --json state,title`, with the
// server's environment and no working folder; none when the program is missing, fails,
// runs past the limit, is stopped, or answers without a non-empty `state` text.
std::optional<Value> askGitHub(const std::string& url, const PullRequestOptions& opts,
                               std::stop_token stop);

class PullRequestWatch final : public PullRequestCheck {
 public:
  explicit PullRequestWatch(App& app, PullRequestOptions opts = {});
  ~PullRequestWatch() override;
  PullRequestWatch(const PullRequestWatch&) = delete;
  PullRequestWatch& operator=(const PullRequestWatch&) = delete;

  // ---- PullRequestCheck ----
  void Check() override;
  void Close() override;

  // `notePullRequests`: scans the conversations' new messages and appends a record for
  // every address not yet known; whether any was appended. Each conversation's scan goes
  // on from where the last one stopped, unless its message list changed below that place
  // (a rewind, restart or clear): then it starts again from the first message.
  bool notePullRequests(Locked& lock);
  // A pass is asking GitHub.
  bool running(Locked& lock) const;

 private:
  // How far a conversation's messages were scanned: their count and the id of the last.
  struct Scanned {
    size_t count = 0;
    std::string lastId;
  };
  TimePoint now() const;

  App& app_;
  const PullRequestOptions opts_;
  std::map<std::string, Scanned, std::less<>> scanned_;  // by conversation id; under the lock
  bool running_ = false;  // under the lock
  std::stop_source stop_;  // raised by Close
};

}  // namespace brevant
