/*
 * Keeps a device-code sign-in as a small state machine in one value whose status is idle, waiting
 * or success, with an error possible on idle. Start asks the agent server for a code and stores
 * it, and the driver passes account notifications to event, which settles the outcome and
 * refreshes the stored account. Cancel returns to idle, and View drops an expired code. Methods
 * handed a Locked run under the caller's lock, while the constructor and destructor take it
 * themselves to register with the driver and to withdraw.
 */
#include "server/agents/codex_login.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "net/url.h"
#include "server/agents/texts.h"
#include "server/core/catalog.h"

namespace brevant {
namespace {

constexpr std::string_view kCodexKey = "codex";
constexpr std::string_view kCompleted = "account/login/completed";

Value idle() { return Value::object({{"status", "idle"}}); }

Value idleWith(const Value& error) { return Value::object({{"status", "idle"}, {"error", error}}); }

// The agent server's value, null when it sent none.
Value member(const Value& result, std::string_view key) {
  return result.contains(key) ? result.get(key) : Value();
}

}  // namespace

std::string codexDevicePage(const Value& address, const std::vector<std::string>& hosts) {
  if (!address.isString()) return "";
  auto url = net::parseURL(address.asString());
  if (!url || url->scheme != "https" || url->hasUser || url->hasPort) return "";
  // The whole host name is compared, so a longer name that merely begins with a listed host does
  // not match. Lower-casing serves the comparison only; the returned text keeps the parser's
  // spelling.
  if (std::find(hosts.begin(), hosts.end(), asciiLower(url->host)) == hosts.end()) return "";
  return url->text;
}

CodexLogin::CodexLogin(App& app, Codex& codex, std::vector<std::string> hosts)
    : app_(app), codex_(codex), hosts_(std::move(hosts)), state_(idle()) {
  Locked lock = app_.lock();
  codex_.signInFrom(lock, this);
}

CodexLogin::~CodexLogin() {
  Locked lock = app_.lock();
  codex_.signInFrom(lock, nullptr);
}

bool CodexLogin::Waiting(Locked&) const { return str(state_, "status") == "waiting"; }

bool CodexLogin::codexConnected() const {
  Value connected = app_.accounts().get(kCodexKey).get("connected");
  return connected.isBool() && connected.asBool();
}

Value CodexLogin::View(Locked& lock) {
  Value expires = state_.get("expires");
  // No timer ends a code, so its expiry is noticed here. The code still counts at the exact
  // millisecond of expires and lapses one later, without a cancel being sent.
  if (Waiting(lock) && expires.isNumber() &&
      static_cast<double>(nowMillis()) > expires.asNumber()) {
    state_ = idleWith(Value(kCodexCodeExpired));
  }
  // Members are erased from a clone because Cancel, event and SignedInMeanwhile still need them in
  // state_.
  Value view = state_.clone();
  for (std::string_view hidden : {"loginId", "expires", "startedSignedOut"}) view.erase(hidden);
  return view;
}

Result<Value> CodexLogin::Start(Locked& lock) {
  // Done before the checks that can fail, so a failed start leaves the older code withdrawn.
  if (Waiting(lock)) Cancel(lock);
  if (auto ready = codex_.ready(lock); !ready) return std::unexpected(ready.error());
  auto started =
      codex_.call(lock, "account/login/start", Value::object({{"type", "chatgptDeviceCode"}}));
  if (!started) return std::unexpected(started.error());
  Value loginId = member(*started, "loginId");
  std::string page = codexDevicePage(member(*started, "verificationUrl"), hosts_);
  if (page.empty()) {
    // A page the user must not be sent to: that sign-in is withdrawn at once.
    if (truthy(loginId)) {
      (void)codex_.call(lock, "account/login/cancel", Value::object({{"loginId", loginId}}));
    }
    app_.logf("Codex sign-in: the device page is not on an official host");
    return fail(std::string(kCodexSignInFailed));
  }
  state_ = Value::object({{"status", "waiting"},
                          {"loginId", loginId},
                          {"userCode", member(*started, "userCode")},
                          {"verificationUrl", page},
                          {"expires", static_cast<double>(nowMillis() + kCodexCodeLife)},
                          {"startedSignedOut", !codexConnected()}});
  app_.changed(lock);
  return View(lock);
}

Value CodexLogin::Cancel(Locked& lock) {
  // Read before state_ is replaced, which would lose the id. The cancel call's result is ignored,
  // so the state is idle even if the agent server refuses; without an id no call is made.
  Value loginId = state_.get("loginId");
  state_ = idle();
  if (truthy(loginId)) {
    (void)codex_.call(lock, "account/login/cancel", Value::object({{"loginId", loginId}}));
  }
  app_.changed(lock);
  return View(lock);
}

void CodexLogin::SignedInMeanwhile(Locked& lock) {
  Value startedSignedOut = state_.get("startedSignedOut");
  // A sign-in begun while already connected must go on waiting, as the connected account may be
  // the one it is meant to replace.
  if (Waiting(lock) && startedSignedOut.isBool() && startedSignedOut.asBool() && codexConnected()) {
    Cancel(lock);
  }
}

void CodexLogin::event(Locked& lock, const std::string& method, const Value& params) {
  if (method == kCompleted) {
    Value loginId = params.get("loginId");
    // Another sign-in's completion (another value or another type) is not this one's.
    if (truthy(loginId) && stringify(loginId) != stringify(state_.get("loginId"))) return;
    Value success = params.get("success");
    if (success.isBool() && success.asBool()) {
      state_ = Value::object({{"status", "success"}});
    } else {
      Value error = params.get("error");
      state_ = idleWith(truthy(error) ? error : Value(kCodexSignInFailed));
    }
  }
  // Reached by other account notifications as well as by completions. If the read fails, the
  // account is stored as disconnected with the reason.
  auto account = codex_.Account(lock);
  app_.accounts().set(kCodexKey, account ? *account
                                         : Value::object({{"connected", false},
                                                          {"error", account.error().Message}}));
  // The cached catalog was made for the previous account state, so it goes whenever the account is
  // read again here.
  dropCatalog(app_, lock, kCodexKey);
  SignedInMeanwhile(lock);
  app_.changed(lock);
}

std::unique_ptr<CodexLogin> newCodexLogin(App& app, Codex& codex) {
  return std::make_unique<CodexLogin>(app, codex, app.cfg().CodexSignInHosts);
}

}  // namespace brevant
