// The application's handle on the host link: it checks the relay address the user sets
// (or the configured default), loads this PC's relay identity once, runs one `Link` at a
// time serving the server's own HTTP handler and state feed through the tunnel, and copies
// the link's status into the state documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "hostlink/hostlink.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/remote/pc_proxy.h"

namespace brevant {

inline constexpr std::string_view kRelayIdentityFile = "relay-identity.json";

// The normalised relay address: trimmed, https (or http on 127.0.0.1 or localhost), no
// query, fragment or user, no trailing "/"; empty for none. Refusals are Problems 400.
Result<std::string> relayAddress(std::string_view text);

// Marks every request as tunnelled and passes it to the server's handler.
class TunnelHandler final : public net::Handler {
 public:
  explicit TunnelHandler(net::Handler& server) : server_(server) {}
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;

 private:
  net::Handler& server_;
};

class RelayLink final : public Relay {
 public:
  // server: the server's HTTP handler; it outlives the link's tasks, which end in Close.
  RelayLink(App& app, net::Handler& server);
  ~RelayLink() override;

  Result<> Configure(Locked& lock, const Value& settings) override;
  Value Settings(Locked& lock) const override;
  Value View(Locked& lock) const override;
  void Close(Locked& lock) override;

  // The identity once loaded (for signing this PC's address); none before.
  const std::optional<hostlink::Identity>& identity(Locked&) const { return identity_; }
  const std::string& url(Locked&) const { return url_; }
  // The windows onto other PCs, which reach them through this relay address; closed with
  // the link.
  PCWindows& windows() { return windows_; }

 private:
  void stopRunning();

  App& app_;
  TunnelHandler tunnel_;
  // All below under the application lock.
  std::string url_;
  std::string token_;
  hostlink::Status status_;
  std::string err_;
  uint64_t run_ = 0;
  std::optional<hostlink::Identity> identity_;
  std::optional<std::stop_source> cancel_;
  // The running links' tasks; Configure only cancels, Close joins.
  TaskGroup tasks_;
  PCWindows windows_;
};

}  // namespace brevant
