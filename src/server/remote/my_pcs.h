// The user's other PCs: the account's PC list from the account server, this PC's relay
// address published there (signed with the relay identity), and the pairing of two PCs
// over the tunnel.
//
// Pairing: the opening PC connects through the relay to the other PC's host id with the
// key the account server lists for it, and asks to be admitted. Both PCs show the same
// six-digit match code, made from the channel binding; the user at the other PC compares
// the codes and allows or refuses. An allowed request hands the opening PC a computer
// device token once, over the channel that asked; it is stored in my-computers.json (0600)
// as a known PC, which windows onto that PC and messages to it then carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "hostlink/identity.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/records/team.h"
#include "server/remote/pc_proxy.h"

namespace brevant {

inline constexpr std::string_view kMyComputersFile = "my-computers.json";
// What a signed PC address begins with; the account server checks the same label.
inline constexpr std::string_view kPCAddressLabel = "brevant-pc-address/v01";
static_assert(kPCAddressLabel.size() == 22);

// `knownPC`: a paired PC as my-computers.json keeps it.
struct PairedPC {
  std::string name;  // as the account server listed it when paired
  std::string key;  // its tunnel key as listed then
  std::string token;  // the device token that PC issued to this one
  std::string pairedAt;
};

// Another PC asking to be admitted; memory only.
struct PCRequest {
  std::string id, name, code;
  std::string binding;  // lower-case hex SHA-256 of the asking channel's binding
  TimePoint created;
  std::string state;  // "waiting", "allowed", "refused"
  std::string token;
};

// This PC's latest outgoing pairing with one PC. A pairing task works for its
// own opening only: once another replaced it or it was removed, the task stops.
struct PCOpening {
  std::string state;  // connecting, waiting, allowed, refused, failed
  std::string code;
  std::string error;
};

// `decodeKey`: the 32 bytes of a tunnel key (unpadded base64url).
Result<std::string> decodeKey(std::string_view text);
// `bindingDigest`: lower-case hex SHA-256 of a channel binding.
std::string bindingDigest(std::string_view binding);
// The file's text: {"pcs": {host: {name, key, token, pairedAt}}}, indented by two spaces.
std::string knownPCsText(const std::map<std::string, PairedPC, std::less<>>& known);
// The known PCs of a file's text; none for anything that is not such an object.
std::map<std::string, PairedPC, std::less<>> knownPCsFrom(std::string_view text);

struct MyPCsOptions {
  const Clock* clock = nullptr;  // the process clock when null
  // The relay address (empty: the link is off) and this PC's relay identity.
  std::function<std::string(Locked&)> relayURL;
  std::function<std::optional<hostlink::Identity>(Locked&)> identity;
  // The windows onto other PCs; none, a paired PC cannot be opened in a window.
  PCWindows* windows = nullptr;
  // Gives this PC a registered device key at the account server; unset, none is needed.
  std::function<Result<>(Locked&)> registerDevice;
  // This PC's name; pcName() when unset.
  std::function<std::string()> name;
  std::chrono::milliseconds pollEvery{1500};
  std::chrono::milliseconds pollLimit{130000};
  std::chrono::milliseconds connectLimit{20000};
};

class MyPCs final : public MyComputers, public TeamPart, public KnownPCs {
 public:
  MyPCs(App& app, MyPCsOptions opts);
  // Stops the pairing tasks and waits for them; not with the lock held.
  ~MyPCs() override;

  Value View(Locked& lock) override;
  Result<> Refresh(Locked& lock, bool force) override;
  Result<Value> Open(Locked& lock, const std::string& id) override;
  Result<> Forget(Locked& lock, const std::string& id) override;
  Result<Value> RequestCreate(Locked& lock, const net::Request& r,
                              const std::string& name) override;
  Value RequestStatus(Locked& lock, const net::Request& r, const std::string& id) override;
  Result<> RequestAnswer(Locked& lock, const std::string& id, bool allow) override;

  // `sendPCAddress`: publishes this PC's relay address when it changed; silent.
  void sendPCAddress(Locked& lock);
  // ---- TeamPart: every team sync pass publishes the address first ----
  void beforeList(Locked& lock) override { sendPCAddress(lock); }
  // The known PCs, loaded from my-computers.json on first use.
  const std::map<std::string, PairedPC, std::less<>>& known(Locked& lock);
  // The known PC of a host, for the windows and the messages.
  std::optional<KnownPC> knownPC(Locked& lock, const std::string& host) override;
  // `sending`: an outbox run is in progress.
  bool& sending(Locked&) { return sending_; }
  // Waits for the pairing tasks (for tests).
  void joinTasks() { tasks_.join(); }

 private:
  TimePoint now() const;
  Result<> saveKnown(Locked& lock);
  void forgetOldRequests(Locked& lock);
  Value companyPC(const std::string& id) const;
  Result<> askToOpen(Locked& lock, const std::string& id);
  void runAskToOpen(const std::string& relay, const std::string& name,
                    const std::shared_ptr<PCOpening>& opening, const Value& pc);

  App& app_;
  MyPCsOptions opts_;
  // All below under the application lock.
  std::map<std::string, PCRequest, std::less<>> requests_;
  std::vector<TimePoint> recent_;
  std::map<std::string, PairedPC, std::less<>> known_;
  bool loaded_ = false;
  Value list_ = Value::array();
  std::optional<TimePoint> listAt_;
  std::map<std::string, std::shared_ptr<PCOpening>, std::less<>> opening_;
  std::string sentAddr_;
  bool sending_ = false;

  std::stop_source stop_;
  TaskGroup tasks_;
};

}  // namespace brevant
