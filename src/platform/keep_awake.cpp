#include "platform/keep_awake.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kReady = "held\n";
// The inhibitor's child announces the hold on its standard output, then lives exactly as
// long as our end of its standard input stays open: a release closes it, and so does the
// end of this process for any reason, so a crashed server never leaves the PC awake.
constexpr const char* kHoldScript = "echo held && exec cat";
// What the inhibitor says when there is nothing to ask for a hold: no system bus, or no
// systemd running the machine.
constexpr std::string_view kNoBus[] = {"Failed to connect to bus", "not been booted with systemd"};

bool noBus(std::string_view reason) {
  for (std::string_view mark : kNoBus) {
    if (reason.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

class InhibitorHold : public WakeHold {
 public:
  explicit InhibitorHold(std::unique_ptr<Process> p) : proc_(std::move(p)) {}
  ~InhibitorHold() override { release(); }
  void release() override {
    std::lock_guard lock(mu_);
    if (!proc_) return;
    proc_->closeStdin();
    proc_->kill();
    proc_->wait();
    proc_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Process> proc_;
};

std::string readAll(Process& p, Process::Stream s, size_t cap) {
  std::string out;
  char buf[512];
  while (out.size() < cap) {
    size_t n = p.read(s, buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WakeHold>> systemHoldAwake(const KeepAwakePrograms& programs) {
  ProcessSpec cmd;
  cmd.argv = {programs.inhibit,
              "--what=sleep",
              "--who=" + std::string(kKeepAwakeWho),
              "--why=" + std::string(kKeepAwakeWhy),
              "--mode=block",
              programs.shell,
              "-c",
              kHoldScript};
  auto started = Process::start(cmd);
  if (!started) {
    Problem p = started.error();
    if (p.Code == kProgramMissing) p.Code = kHoldUnavailable;
    return std::unexpected(std::move(p));
  }
  std::unique_ptr<Process> proc = std::move(*started);

  // Kills the inhibitor when it neither takes the hold nor fails in time (a policy prompt
  // nobody answers, a hung bus), which ends the read below.
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, programs.timeout, [&] { return settled; })) proc->kill();
  });

  std::string said;
  char buf[64];
  while (said.size() < kReady.size()) {
    size_t n = proc->read(Process::Stream::Out, buf, sizeof buf);
    if (n == 0) break;
    said.append(buf, n);
  }
  {
    std::lock_guard lock(mu);
    settled = true;
  }
  cv.notify_all();
  watchdog.join();

  if (said == kReady && !proc->killed()) {
    return std::unique_ptr<WakeHold>(std::make_unique<InhibitorHold>(std::move(proc)));
  }
  bool timedOut = proc->killed();
  // The whole group is gone after the kill, so the read of its errors meets the end.
  proc->kill();
  ExitStatus status = proc->wait();
  std::string reason(trim(readAll(*proc, Process::Stream::Err, 4096)));
  if (timedOut) return fail(programs.inhibit + ": no answer in time");
  if (reason.empty()) reason = strprintf("exit status %d", status.code);
  if (noBus(reason)) {
    return fail(ErrorKind::Invalid, programs.inhibit + ": " + reason,
                std::string(kHoldUnavailable));
  }
  return fail(programs.inhibit + ": " + reason);
}

}  // namespace brevant::platform
