/*
 * Runs a Claude sign-in by starting the command's `auth login`, finding the sign-in address in its
 * output, writing the pasted code to its input and reading the account once it exits with zero.
 * One attempt is current at a time, and it moves through starting, waiting and verifying until
 * finish gives it an end state. The app lock guards the attempt: methods handed a Locked rely on
 * the caller holding it, while the background tasks for output, process end, time limit and device
 * check take it themselves. Those tasks can outlive their attempt, so they test pending before
 * they change anything.
 */
#include "server/agents/claude_login.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "net/url.h"
#include "server/agents/claude.h"
#include "server/agents/claude_account.h"
#include "server/agents/claude_questions.h"
#include "server/agents/texts.h"
#include "server/core/catalog.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

constexpr std::string_view kStarting = "starting";
constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kVerifying = "verifying";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kError = "error";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kClaudeKey = "claude";

constexpr size_t kChunkSize = 8192;  // bytes of one read of the command's output
constexpr int64_t kOutputKept = 24000;  // UTF-16 units of output kept for the search
constexpr int64_t kCodeMax = 4096;  // UTF-16 units of a pasted code
// Least lengths, in characters, of the code_challenge and state parameters for an address to be
// accepted.
constexpr int64_t kChallengeMin = 43;
constexpr int64_t kStateMin = 32;

// Control sequences with parameters, operating-system commands ended by the bell or by
// escape and back-slash (links among them), and two-character escapes.
const RE2& ansiSequence() {
  static const RE2 re(R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_])");
  return re;
}

const RE2& httpsCandidate() {
  static const RE2 re(R"((https://[^\s<>"\x1b]+))");
  return re;
}

bool officialPath(std::string_view path) {
  return path == "/oauth/authorize" || path == "/cai/oauth/authorize";
}

bool longEnough(const std::optional<std::string>& value, int64_t least) {
  return value && runeCount(*value) >= least;
}

bool inProgress(std::string_view status) {
  return status == kStarting || status == kWaiting || status == kVerifying;
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not count as negative and fall below
// 0x20.
bool controlChar(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// One sign-in attempt, shared by the tasks that serve it. It stays in run_ after it ends, so its
// owner can still read the outcome, until the next Start replaces it.
struct ClaudeLogin::Run {
  std::string id;
  std::string owner;
  std::string status;
  std::string url;
  std::string error;
  std::string output;
  int64_t expiresAt = 0;  // Unix milliseconds
  // The sign-in command and the engine that watches it; the engine goes first.
  std::unique_ptr<Process> proc;
  std::unique_ptr<ChildRun> child;
  Signal deviceStop;  // fired when the attempt ends: stops the time limit and device watch
};

// Returns the first address that passes every check, or an empty string. Hosts are compared with
// the lower-cased host of the address, so the list itself must be in lower case.
std::string officialClaudeLoginURL(std::string_view output, const std::vector<std::string>& hosts) {
  std::string plain(output);
  RE2::GlobalReplace(&plain, ansiSequence(), "");
  re2::StringPiece rest(plain);
  std::string candidate;
  while (RE2::FindAndConsume(&rest, httpsCandidate(), &candidate)) {
    auto url = net::parseURL(candidate);
    // A user part can make an address look as if it led to another host, so such an address is
    // passed over, as is one that names a port.
    if (!url || url->scheme != "https" || url->hasUser || url->hasPort) continue;
    if (std::find(hosts.begin(), hosts.end(), asciiLower(url->host)) == hosts.end()) continue;
    if (!officialPath(url->path)) continue;
    // A missing parameter compares unequal and rejects the address too.
    if (net::firstQueryValue(url->query, "response_type") != "code") continue;
    if (!longEnough(net::firstQueryValue(url->query, "code_challenge"), kChallengeMin)) continue;
    if (!longEnough(net::firstQueryValue(url->query, "state"), kStateMin)) continue;
    return url->text;
  }
  return "";
}

std::string claudeLoginAddress(std::string_view output, const std::vector<std::string>& hosts) {
  // A read can end in the middle of an address, so text after the last line break waits for more.
  // Without this, a 43-character state cut to 35 would still pass the minimum of 32 and a broken
  // address would be shown.
  size_t lastLine = output.rfind('\n');
  if (lastLine == std::string_view::npos) return "";
  return officialClaudeLoginURL(output.substr(0, lastLine + 1), hosts);
}

ClaudeLogin::ClaudeLogin(App& app, ClaudeLoginOptions opts) : app_(app), opts_(std::move(opts)) {
  if (opts_.driver) {
    Locked lock = app_.lock();
    opts_.driver->signInFrom(lock, this);
  }
}

ClaudeLogin::~ClaudeLogin() {
  {
    Locked lock = app_.lock();
    Close(lock);
    // From here the driver asks no attempt of this sign-in.
    if (opts_.driver) opts_.driver->signInFrom(lock, nullptr);
  }
  // The lock is released before this join, because the tasks need it to finish. Close has already
  // woken the two timed waits and killed the command.
  tasks_.join();
}

// Compares the attempt itself and not just its status, so a late callback from a replaced attempt
// is ignored. The caller holds the app lock.
bool ClaudeLogin::pending(const std::shared_ptr<Run>& run) const {
  return run && run == run_ && inProgress(run->status);
}

bool ClaudeLogin::Active(Locked&) const { return pending(run_); }

// Only the owner sees the id, address and error. Another device learns just that a sign-in is
// busy, and sees idle once the attempt has ended.
Value ClaudeLogin::View(Locked&, const std::string& owner) {
  if (!run_) return Value::object({{"status", "idle"}});
  if (run_->owner != owner) {
    return Value::object({{"status", pending(run_) ? "busy" : "idle"}});
  }
  Value view = Value::object({{"id", run_->id},
                              {"status", run_->status},
                              {"expiresAt", static_cast<double>(run_->expiresAt)}});
  if (!run_->url.empty()) view.set("url", run_->url);
  if (!run_->error.empty()) view.set("error", run_->error);
  return view;
}

// The owner is a device id. The device must still be stored, be an admin and be valid at this
// moment.
bool ClaudeLogin::deviceValid(Locked&, const std::string& owner) const {
  int64_t now = nowMillis();
  for (const Value& device : app_.store().Devices) {
    Device d(device);
    if (d.id() != owner) continue;
    if (d.admin() && d.validAt(static_cast<double>(now))) return true;
  }
  return false;
}

// Refuses a sign-in while any Claude conversation is not idle or has its key held. Conversations
// of other providers do not matter.
Result<> ClaudeLogin::canStart(Locked& lock) const {
  for (const Value& conversation : app_.store().Sessions) {
    if (parseProvider(Conversation(conversation).provider()) != Provider::Claude) continue;
    if (!Conversation(conversation).idle() || app_.keyHeld(lock, Conversation(conversation).id())) {
      return fail(std::string(kClaudeStillWorking));
    }
  }
  return {};
}

// Asking again from the same device returns the attempt already under way, while another device is
// refused. A command that fails to launch is reported as an error status in the view, not as a
// failed result.
Result<Value> ClaudeLogin::Start(Locked& lock, const std::string& owner) {
  if (pending(run_)) {
    if (run_->owner != owner) return fail(std::string(kSignInElsewhere));
    return View(lock, owner);
  }
  if (auto allowed = canStart(lock); !allowed) return std::unexpected(allowed.error());
  auto run = std::make_shared<Run>();
  run->id = uuid();
  run->owner = owner;
  run->status = kStarting;
  // This value is for display; the limit itself is enforced by the wait in expire.
  run->expiresAt = nowMillis() + opts_.timeout.count();
  // Must be set before launch, since finish and the output callbacks ignore an attempt that is not
  // the current one.
  run_ = run;
  if (!launch(lock, run)) {
    finish(lock, run, kError, kClaudeSignInFailed);
    return View(lock, owner);
  }
  // Each of these blocks in a timed wait for as long as the attempt lasts, so each gets its own
  // task.
  tasks_.spawnDedicated([this, run] { expire(run); });
  tasks_.spawnDedicated([this, run] { watch(run); });
  app_.changed(lock);
  return View(lock, owner);
}

bool ClaudeLogin::launch(Locked&, const std::shared_ptr<Run>& run) {
  std::vector<std::string> args = claudeSettings();
  args.insert(args.end(), {"auth", "login", "--claudeai"});
  Command cmd =
      command(Context{}, app_.programPaths().claude, std::move(args), "", subscriptionEnv());
  auto started = Process::start(cmd.process);
  if (!started) {
    app_.logf("Claude sign-in: %s", started.error().Message.c_str());
    return false;
  }
  run->proc = std::move(*started);
  ChildRun::Options watchOpts;
  watchOpts.waitDelay = opts_.outputWait;
  // The attempt goes on once the command has ended, whoever else holds its output.
  watchOpts.boundedDrain = true;
  watchOpts.endGroupAtExit = true;
  run->child = std::make_unique<ChildRun>(*run->proc, std::move(watchOpts));
  // Each task keeps the attempt, and with it the process and its engine, alive.
  auto spawn = [this, run](std::function<void()> task) {
    return tasks_.spawnDedicated([run, task = std::move(task)] { task(); });
  };
  auto reader = [this, run] {
    ChildRun::Reader r;
    r.bufferSize = kChunkSize;
    r.onChunk = [this, run](std::string_view chunk) { output(run, chunk); };
    return r;
  };
  // Both readers append to the same buffer, so the address is found whichever stream carries it.
  // Their callbacks wait for the app lock that the caller still holds.
  return run->child->start(spawn, reader(), reader(),
                           [this, run](const ChildEnd& end) { ended(run, end); });
}

void ClaudeLogin::output(const std::shared_ptr<Run>& run, std::string_view chunk) {
  Locked lock = app_.lock();
  if (!pending(run)) return;
  run->output.append(chunk);
  // Drops the oldest text: 20000 units kept plus a chunk of 8192 make 28192, so the first 4192 go.
  if (jsLen(run->output) > kOutputKept) run->output = tail(run->output, kOutputKept);
  if (run->status != kStarting) return;  // only the first address is taken
  std::string url = claudeLoginAddress(run->output, opts_.hosts);
  if (url.empty()) return;
  run->url = std::move(url);
  run->status = kWaiting;
  app_.changed(lock);
}

// Runs when the command has ended, with or without a pasted code. After a cancel or timeout the
// killed command also arrives here and is ignored.
void ClaudeLogin::ended(const std::shared_ptr<Run>& run, const ChildEnd& end) {
  Locked lock = app_.lock();
  if (!pending(run)) return;
  if (end.status.code != 0 || end.status.signal != 0) {
    finish(lock, run, kError, kClaudeSignInFailed);
    return;
  }
  run->status = kVerifying;
  run->url.clear();
  run->output.clear();
  app_.changed(lock);
  auto account = claudeAccount(app_, lock, "");
  // Checked again after the account read: if the attempt has ended meanwhile, the catalog and the
  // account state must stay as they are.
  if (!pending(run)) return;
  if (!account) {
    finish(lock, run, kError, kClaudeSignInFailed);
    return;
  }
  // The device may have lost its rights since the last tick of watch, so it is checked once more
  // before the account is taken over.
  if (!deviceValid(lock, run->owner)) {
    finish(lock, run, kCancelled, "");
    return;
  }
  if (opts_.reconnect) opts_.reconnect(lock);
  dropCatalog(app_, lock, kClaudeKey);
  if (opts_.clearSkills) opts_.clearSkills(lock);
  // The skill lists were emptied just above, whether or not the view changes.
  updateClaudeAccount(
      app_, lock,
      Value::object({{"connected", true}, {"plan", account->Plan}, {"email", account->Email}}),
      nullptr);
  app_.changed(lock);
  if (pending(run)) finish(lock, run, kSuccess, "");
}

void ClaudeLogin::expire(const std::shared_ptr<Run>& run) {
  // True means the attempt ended first. If both happen together, finish leaves an already ended
  // attempt alone.
  if (run->deviceStop.waitFor(opts_.timeout)) return;
  Locked lock = app_.lock();
  finish(lock, run, kError, kClaudeSignInExpired);
}

// Ends the attempt within about one tick of its device losing admin rights or validity. The next
// wait then sees the fired signal and leaves the loop.
void ClaudeLogin::watch(const std::shared_ptr<Run>& run) {
  while (!run->deviceStop.waitFor(opts_.deviceTick)) {
    Locked lock = app_.lock();
    if (pending(run) && !deviceValid(lock, run->owner)) finish(lock, run, kCancelled, "");
  }
}

// A wrong id, another owner and an ended attempt all give the same message, so the caller cannot
// tell them apart.
Result<std::shared_ptr<ClaudeLogin::Run>> ClaudeLogin::ownRun(const std::string& owner,
                                                              const std::string& id) const {
  if (!pending(run_) || run_->id != id || run_->owner != owner) {
    return fail(std::string(kSignInRequestExpired));
  }
  return run_;
}

// Accepts one code per attempt, since the status leaves waiting here and a second call is refused.
// The address stays in the view until the command ends.
Result<Value> ClaudeLogin::Submit(Locked& lock, const std::string& owner, const std::string& id,
                                  const Value& code) {
  auto run = ownRun(owner, id);
  if (!run) return std::unexpected(run.error());
  bool usable = (*run)->status == kWaiting && code.isString();
  std::string_view given = usable ? std::string_view(code.asString()) : std::string_view();
  // Length and control characters are checked before trimming, so "abc" with a trailing line break
  // is refused, while " abc " is sent as "abc" and one line break. A break inside the code would
  // otherwise reach the command as several lines.
  usable = usable && !blank(given) && jsLen(given) <= kCodeMax &&
           std::none_of(given.begin(), given.end(),
                        [](char c) { return controlChar(static_cast<unsigned char>(c)); });
  if (!usable) return fail(std::string(kCheckSignInCode));
  (*run)->status = kVerifying;
  (*run)->output.clear();
  // A full pipe must not hold the lock; the command's end reports how the code did.
  std::string line = std::string(trim(given)) + "\n";
  // The captured attempt keeps the process alive until the write returns.
  tasks_.spawnDedicated([run = *run, line = std::move(line)] { (void)run->proc->write(line); });
  app_.changed(lock);
  return View(lock, owner);
}

Result<Value> ClaudeLogin::Cancel(Locked& lock, const std::string& owner, const std::string& id) {
  auto run = ownRun(owner, id);
  if (!run) return std::unexpected(run.error());
  finish(lock, *run, kCancelled, "");
  return View(lock, owner);
}

void ClaudeLogin::Close(Locked& lock) {
  if (pending(run_)) finish(lock, run_, kCancelled, "");
}

// The single way into an end state. The first caller wins, so a timeout cannot overwrite a cancel.
void ClaudeLogin::finish(Locked& lock, const std::shared_ptr<Run>& run, std::string_view status,
                         std::string_view message) {
  if (!pending(run)) return;
  // Set before the kill, so that ended finds the attempt over and does not turn a cancel into a
  // failure.
  run->status = status;
  run->error = message;
  run->url.clear();
  run->output.clear();
  // Wakes expire and watch at once, so neither sleeps out its full wait.
  run->deviceStop.fire();
  // The whole process group: a browser or helper the command started goes with it.
  if (run->proc) run->proc->kill();
  app_.changed(lock);
}

std::unique_ptr<ClaudeLogin> newClaudeLogin(App& app, ClaudeLoginOptions opts) {
  // An empty host list would match no address, so the configured hosts take its place.
  if (opts.hosts.empty()) opts.hosts = app.cfg().ClaudeSignInHosts;
  return std::make_unique<ClaudeLogin>(app, std::move(opts));
}

}  // namespace brevant
