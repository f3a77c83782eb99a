/*
 * One thread sleeps in poll on up to three descriptors, with the stop file's next look as the
 * timeout. The constructor starts it, and the destructor wakes it through the eventfd and joins
 * it. The unfinished input line and the time of the next look are local to that thread, so the
 * outside sees only the two signals being fired. stopSignals has to run before any of this,
 * because a thread inherits the signal mask of the one that starts it.
 */
#include "platform/stop_requests.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kShutdownLine = "shutdown";
// Standard input stops being watched at a line longer than this.
constexpr size_t kMaxInputLine = 64 * 1024;

std::string systemError(const char* step) { return std::string(step) + ": " + errnoText(errno); }

}  // namespace

Result<int> stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // The signals must be blocked for the descriptor to receive them; unblocked, their default
  // action would end the program.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    // pthread_sigmask returns its error instead of setting errno, which systemError reads.
    errno = rc;
    return fail(systemError("blocking the stop signals"));
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return fail(systemError("signalfd"));
  return fd;
}

StopWatchers::StopWatchers(StopSources sources) : sources_(std::move(sources)) {
  // Created before the thread starts, as watch polls it at once.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { watch(); });
}

StopWatchers::~StopWatchers() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined before the eventfd is closed, so the thread never polls a closed or reused descriptor
  // number.
  thread_.join();
  ::close(wake_);
}

void StopWatchers::watch() {
  using Steady = std::chrono::steady_clock;
  bool reading = sources_.input >= 0;
  std::string pending;  // the input's line so far
  Deadline nextLook = Steady::now() + sources_.stopFilePoll;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_, POLLIN, 0};
    // The slots shift with the sources in use: without signals the input sits at 1, with them at
    // 2. Slot 0 is always the eventfd.
    int signalsAt = -1, inputAt = -1;
    if (sources_.signals >= 0) {
      signalsAt = static_cast<int>(n);
      fds[n++] = {sources_.signals, POLLIN, 0};
    }
    if (reading) {
      inputAt = static_cast<int>(n);
      fds[n++] = {sources_.input, POLLIN, 0};
    }
    int timeout = -1;
    if (!sources_.stopFile.empty()) {
      // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and the loop would
      // spin until the time is reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook - Steady::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    // An interrupted poll leaves revents at 0, so the round falls through to the stop file check.
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return;
    // Looked at first, so the destructor ends the watching even while other sources are ready, and
    // nothing is fired.
    if (fds[0].revents != 0) return;

    if (signalsAt >= 0 && fds[signalsAt].revents != 0) {
      signalfd_siginfo info;
      (void)!::read(sources_.signals, &info, sizeof info);
      requested.fire();
      return;
    }

    if (inputAt >= 0 && fds[inputAt].revents != 0) {
      char buf[8192];
      ssize_t got = ::read(sources_.input, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read error other than the two above counts as the input's end.
      bool ended = got <= 0;
      if (!ended) pending.append(buf, static_cast<size_t>(got));
      // Whole lines, and at the input's end the last one without its line end.
      size_t start = 0;
      for (;;) {
        size_t nl = pending.find('\n', start);
        // Without a line end the rest waits in pending for the next read, unless the input has
        // ended: then a bare "shutdown" still counts as a line.
        if (nl == std::string::npos && !(ended && start < pending.size())) break;
        size_t end = nl == std::string::npos ? pending.size() : nl;
        std::string_view line(pending.data() + start, end - start);
        start = end + 1;
        if (line.size() > kMaxInputLine) {
          ended = true;
          break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim(line) == kShutdownLine) {
          requested.fire();
          return;
        }
      }
      // For an unfinished last line start lies one past the end: "shutdown" has size 8 and leaves
      // start at 9, which erase would reject.
      pending.erase(0, std::min(start, pending.size()));
      if (ended || pending.size() > kMaxInputLine) {
        // The input can ask nothing any more; the other sources are still watched.
        reading = false;
        pending.clear();
        inputEnded.fire();
      }
    }

    if (!sources_.stopFile.empty() && Steady::now() >= nextLook) {
      // The file is removed before the request is fired, so whoever waits for the request finds it
      // gone.
      if (fileExists(sources_.stopFile)) {
        (void)removeFile(sources_.stopFile);
        requested.fire();
        return;
      }
      nextLook = Steady::now() + sources_.stopFilePoll;
    }
  }
}

}  // namespace brevant::platform
