#include "shell/server/server_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brevant::shell {

ServerSlot::ServerSlot() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ServerSlot::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::optional<ServerChild> ServerSlot::take() {
  std::optional<ServerChild> child;
  {
    std::lock_guard lk(mu_);
    child.swap(child_);
  }
  wake();
  return child;
}

bool ServerSlot::has() {
  std::lock_guard lk(mu_);
  return child_.has_value();
}

void ServerSlot::store(ServerChild child) {
  {
    std::lock_guard lk(mu_);
    if (child_ && child_->process) child_->process->release();
    child_ = std::move(child);
  }
  wake();
}

std::optional<ServerChild> ServerSlot::waitForUnaskedEnd(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { wake(); });
  for (;;) {
    UniqueFd ended;  // the server in the slot as a pidfd: readable once it has ended
    bool watching = false;
    {
      std::lock_guard lk(mu_);
      if (stop.stop_requested()) return std::nullopt;
      if (child_ && child_->process) {
        if (child_->process->ended()) {
          std::optional<ServerChild> child;
          child.swap(child_);
          return child;
        }
        // While the server is in the slot nobody reaps it, so its id is still its own.
        // (The system call itself: this C library's header declares it without C linkage.)
        ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, child_->process->pid(), 0)));
        watching = true;
      }
    }
    // Every change of the slot and the stop wake the wait. Without a pidfd or an eventfd
    // (the descriptors ran out), the slot is looked at again every second instead.
    const int timeout = wake_.valid() && (ended.valid() || !watching) ? -1 : 1000;
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
  }
}

bool RestartBudget::take(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() >= window_) restarts_.pop_front();
  if (static_cast<int>(restarts_.size()) >= limit_) return false;
  restarts_.push_back(now);
  return true;
}

}  // namespace brevant::shell
