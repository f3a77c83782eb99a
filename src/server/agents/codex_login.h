// The Codex device-code sign-in (`CodexLogin`): the server asks the shared Codex agent server
// to begin a sign-in with a device code, shows the page the code and the vendor's device
// page, and learns the outcome from the agent server's account notifications. One state
// exists for the whole server, replaced as a whole on every change; a code is valid for 15
// minutes, which is noticed when the page next asks.
//
// The device page's address is shown only when it is an https address on one of the
// configured hosts, without user information or port, and then as the parser writes it out
// again; any other sign-in is withdrawn at the agent server at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "server/agents/codex.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

// How long a device code stays valid, in milliseconds.
inline constexpr int64_t kCodexCodeLife = 15 * 60 * 1000;

// The device page's address as the page may open it: a text that parses as an https address
// on one of the hosts (lower-case names) without user information or port, written out again
// by the parser; empty for anything else.
std::string codexDevicePage(const Value& address, const std::vector<std::string>& hosts);

class CodexLogin : public CodexSignIn {
 public:
  // Registers with the driver, which must outlive the sign-in; takes the lock.
  CodexLogin(App& app, Codex& codex, std::vector<std::string> hosts);
  // Withdraws from the driver; takes the lock.
  ~CodexLogin() override;
  CodexLogin(const CodexLogin&) = delete;
  CodexLogin& operator=(const CodexLogin&) = delete;

  Value View(Locked& lock) override;
  Result<Value> Start(Locked& lock) override;
  Value Cancel(Locked& lock) override;
  void SignedInMeanwhile(Locked& lock) override;
  void event(Locked& lock, const std::string& method, const Value& params) override;
  bool Waiting(Locked& lock) const override;

 private:
  bool codexConnected() const;

  App& app_;
  Codex& codex_;
  std::vector<std::string> hosts_;
  Value state_;
};

std::unique_ptr<CodexLogin> newCodexLogin(App& app, Codex& codex);

}  // namespace brevant
