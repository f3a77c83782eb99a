/*
 * Pairs this computer with the user's other PCs and keeps the resulting tokens in a file. Refresh
 * fills the PC list, which View, Open and Forget then read without asking the account server. Open
 * either opens a window to a paired PC or starts a task that asks the other one over a tunnel and
 * polls for its answer. The Request methods are the answering half of that exchange: create,
 * answer, then a status call that hands over the token. The pairing state is touched under the app
 * lock, while the task does its network calls without it.
 */
#include "server/remote/my_pcs.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "server/core/auth.h"
#include "server/core/texts.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/remote/texts.h"
#include "tunnel/secure.h"
#include "tunnel/websocket.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

constexpr auto kListFresh = 10s;
constexpr auto kRequestLifetime = 120s;
constexpr auto kRecentWindow = 60s;
// Answered requests count too, until their result is fetched or they expire.
constexpr size_t kHeldRequests = 3;
constexpr size_t kRecentRequests = 10;
constexpr size_t kAnswerLimit = size_t{64} << 10;
constexpr size_t kKnownFileLimit = size_t{4} << 20;

// A JSON text's object, or null when the answer could not be read whole or is no object.
Value readAnswer(tunnel::Response& response) {
  if (!response.body) return Value();
  auto text = response.body->readAll(kAnswerLimit);
  return text ? parseObj(*text) : Value();
}

bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::string> decodeKey(std::string_view text) {
  auto key = decodeBase64url(text);
  if (!key || key->size() != 32) return fail("tunnel key must be 32 bytes");
  return *key;
}

std::string bindingDigest(std::string_view binding) { return digest(binding); }

// Written by hand in map order, so equal content gives equal text. An empty map skips the loop and
// leaves `first` true, which closes the object on the same line as `{}`.
std::string knownPCsText(const std::map<std::string, PairedPC, std::less<>>& known) {
  std::string text = "{\n  \"pcs\": {";
  bool first = true;
  for (const auto& [host, pc] : known) {
    text += first ? "\n" : ",\n";
    first = false;
    text += "    " + stringify(Value(host)) + ": {\n";
    text += "      \"name\": " + stringify(Value(pc.name)) + ",\n";
    text += "      \"key\": " + stringify(Value(pc.key)) + ",\n";
    text += "      \"token\": " + stringify(Value(pc.token)) + ",\n";
    text += "      \"pairedAt\": " + stringify(Value(pc.pairedAt)) + "\n    }";
  }
  text += first ? "}\n}\n" : "\n  }\n}\n";
  return text;
}

// Entries that are no object are passed over, so one bad entry does not cost the others; text
// without a `pcs` object gives an empty map.
std::map<std::string, PairedPC, std::less<>> knownPCsFrom(std::string_view text) {
  std::map<std::string, PairedPC, std::less<>> known;
  Value pcs = parseObj(text).get("pcs");
  if (!pcs.isObject()) return known;
  for (const auto& [host, pc] : pcs.asObject()) {
    if (!pc.isObject()) continue;
    known[host] = PairedPC{str(pc, "name"), str(pc, "key"), str(pc, "token"), str(pc, "pairedAt")};
  }
  return known;
}

MyPCs::MyPCs(App& app, MyPCsOptions opts) : app_(app), opts_(std::move(opts)) {
  if (!opts_.name) opts_.name = pcName;
}

// The stop request comes before the join: it ends a task's wait between polls at once, where the
// join alone could last until the poll limit. Do not destroy the object while holding the app
// lock, since a task in `update` may be waiting for it.
MyPCs::~MyPCs() {
  stop_.request_stop();
  tasks_.join();
}

TimePoint MyPCs::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

// The file is read on the first call only. After that `known_` is the working copy, and a change
// to it needs saveKnown to reach the disk.
const std::map<std::string, PairedPC, std::less<>>& MyPCs::known(Locked&) {
  if (!loaded_) {
    loaded_ = true;
    auto text = readFile(joinPath(app_.cfg().DataDir, kMyComputersFile), kKnownFileLimit, true);
    if (text) known_ = knownPCsFrom(*text);
  }
  return known_;
}

std::optional<KnownPC> MyPCs::knownPC(Locked& lock, const std::string& host) {
  const auto& pcs = known(lock);
  auto it = pcs.find(host);
  if (it == pcs.end()) return std::nullopt;
  return KnownPC{host, it->second.name, it->second.key, it->second.token};
}

Result<> MyPCs::saveKnown(Locked& lock) {
  std::string path = joinPath(app_.cfg().DataDir, kMyComputersFile);
  // A ".next" that a crash left behind would refuse the exclusive create forever.
  if (auto stale = removeFile(path + ".next"); !stale) return stale;
  return replaceFile(path, knownPCsText(known(lock)), ".next");
}

void MyPCs::forgetOldRequests(Locked& lock) {
  TimePoint t = now();
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (t - it->second.created > kRequestLifetime) {
      it = requests_.erase(it);
      app_.changed(lock);
    } else {
      ++it;
    }
  }
}

Value MyPCs::companyPC(const std::string& id) const {
  for (const Value& pc : list_.asArray()) {
    if (pc.isObject() && str(pc, "id") == id) return pc;
  }
  return Value();
}

// ---- the account server ----

void MyPCs::sendPCAddress(Locked& lock) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record || record->DeviceID.empty() || !opts_.identity || !opts_.relayURL) return;
  std::optional<hostlink::Identity> identity = opts_.identity(lock);
  if (!identity || opts_.relayURL(lock).empty()) return;
  std::string host = identity->HostID();
  std::string key = identity->PublicKey();
  std::string address = record->DeviceID + ":" + host + ":" + key;
  if (address == sentAddr_) return;
  std::string message = std::string(kPCAddressLabel) + record->DeviceID + ":" + key;
  Value body = Value::object(
      {{"host", host}, {"key", key}, {"sig", base64url(identity->SignBytes(message))}});
  CompanyOutcome out = companyCall(app_, lock, "POST", "/auth/pc", record->Token, &body, nullptr);
  if (!out.error && out.status == 200 && app_.brevantAccount() == record) sentAddr_ = address;
}

// An unforced call 9 seconds after the last good list asks nothing; one at 10 seconds asks again.
// A failure leaves the old list and its time in place, so it does not count as fresh.
Result<> MyPCs::Refresh(Locked& lock, bool force) {
  if (!app_.brevantAccount()) return fail(ErrorKind::Invalid, std::string(kPCsSignInFirst));
  if (!force && listAt_ && now() - *listAt_ < kListFresh) return {};
  // Registration goes before sendPCAddress, which does nothing while the account record has no
  // device ID.
  if (opts_.registerDevice) {
    if (auto registered = opts_.registerDevice(lock); !registered) return registered;
  }
  sendPCAddress(lock);
  // Fetched anew because the sign-in may have changed during the steps above. The pointer is
  // compared again after the call, so one account's list is not stored under another.
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return fail(ErrorKind::Conflict, std::string(kSignInChanged));
  Value answer;
  CompanyOutcome out = companyCall(app_, lock, "GET", "/auth/pcs", record->Token, nullptr, &answer);
  if (app_.brevantAccount() != record)
    return fail(ErrorKind::Conflict, std::string(kSignInChanged));
  Value pcs = answer.get("pcs");
  if (out.error || out.status != 200 || !pcs.isArray()) {
    return fail(ErrorKind::Upstream, std::string(kPCListFailed));
  }
  Array list;
  for (const Value& pc : pcs.asArray()) {
    if (pc.isObject()) list.push_back(pc);
  }
  list_ = Value(list);
  listAt_ = now();
  app_.changed(lock);
  return {};
}

// ---- the view ----

Value MyPCs::View(Locked& lock) {
  const auto& pcs = known(lock);
  Array shown;
  for (const Value& pc : list_.asArray()) {
    const std::string& host = str(pc, "host");
    Value out = Value::object({{"id", str(pc, "id")},
                               {"name", str(pc, "name")},
                               {"host", host},
                               {"online", boolean(pc, "online")},
                               {"this", boolean(pc, "this")}});
    auto paired = pcs.find(host);
    out.set("paired", paired != pcs.end());
    out.set("keyChanged", paired != pcs.end() && paired->second.key != str(pc, "key"));
    if (auto opening = opening_.find(host); opening != opening_.end()) {
      Value o = Value::object({{"state", opening->second->state}});
      if (!opening->second->code.empty()) o.set("code", opening->second->code);
      if (!opening->second->error.empty()) o.set("error", opening->second->error);
      out.set("opening", o);
    }
    shown.push_back(out);
  }
  Array requests;
  TimePoint t = now();
  for (const auto& [id, request] : requests_) {
    if (request.state != "waiting" || t - request.created > kRequestLifetime) continue;
    requests.push_back(
        Value::object({{"id", id},
                       {"name", request.name},
                       {"code", request.code},
                       {"expires", unixMillis(request.created + kRequestLifetime)}}));
  }
  return Value::object({{"signedIn", app_.brevantAccount() != nullptr},
                        {"pcs", Value(shown)},
                        {"requests", Value(requests)}});
}

// ---- opening and forgetting ----

Result<Value> MyPCs::Open(Locked& lock, const std::string& id) {
  Value pc = companyPC(id);
  if (pc.isObject() && !boolean(pc, "this")) {
    const std::string host = str(pc, "host");
    const auto& pcs = known(lock);
    auto paired = pcs.find(host);
    if (paired != pcs.end() && paired->second.key == str(pc, "key")) {
      if (!boolean(pc, "online"))
        return fail(ErrorKind::Invalid, str(pc, "name") + std::string(kPCOffSuffix));
      if (!opts_.windows) return std::unexpected(notAvailable());
      auto url = opts_.windows->openPCWindow(lock, host);
      if (!url) return std::unexpected(url.error());
      if (opening_.erase(host) > 0) app_.changed(lock);
      return Value::object({{"url", *url}, {"name", str(pc, "name")}});
    }
  }
  if (auto asked = askToOpen(lock, id); !asked) return std::unexpected(asked.error());
  return View(lock);
}

Result<> MyPCs::askToOpen(Locked& lock, const std::string& id) {
  Value pc = companyPC(id);
  if (!pc.isObject() || boolean(pc, "this"))
    return fail(ErrorKind::Invalid, std::string(kPCNotListed));
  if (!boolean(pc, "online"))
    return fail(ErrorKind::Invalid, str(pc, "name") + std::string(kPCOffSuffix));
  const std::string host = str(pc, "host");
  const auto& pcs = known(lock);
  // A changed key is refused rather than asked about; Forget drops the old pairing, after which a
  // new request can start.
  if (auto paired = pcs.find(host); paired != pcs.end() && paired->second.key != str(pc, "key")) {
    return fail(ErrorKind::Invalid, std::string(kPCKeyChanged));
  }
  // A second call during a running request succeeds without starting another; a failed, refused or
  // allowed one is replaced.
  if (auto running = opening_.find(host); running != opening_.end()) {
    const std::string& state = running->second->state;
    if (state == "connecting" || state == "waiting") return {};
  }
  std::string relay = opts_.relayURL ? opts_.relayURL(lock) : std::string();
  if (relay.empty()) return fail(ErrorKind::Invalid, std::string(kPCRelayOff));
  auto opening = std::make_shared<PCOpening>(PCOpening{"connecting", "", ""});
  opening_[host] = opening;
  app_.changed(lock);
  std::string name = opts_.name();
  Value copy = pc.clone();
  tasks_.spawnDedicated(
      [this, relay, name, opening, copy] { runAskToOpen(relay, name, opening, copy); });
  return {};
}

// Runs on its own thread: connect, post the request, compare codes, then poll until an answer or
// the limit. Each result goes through `update`, so a task whose opening was replaced cannot write
// over its successor.
void MyPCs::runAskToOpen(const std::string& relay, const std::string& name,
                         const std::shared_ptr<PCOpening>& opening, const Value& pc) {
  const std::string host = str(pc, "host");
  // Changes the opening under the lock and publishes it; false once the opening is no
  // longer the host's current one (replaced, opened or forgotten), and the task stops.
  auto update = [&](const std::function<void(Locked&)>& change) {
    Locked lock = app_.lock();
    auto current = opening_.find(host);
    if (current == opening_.end() || current->second != opening) return false;
    change(lock);
    app_.changed(lock);
    return true;
  };
  auto failed = [&](std::string_view message) {
    update([&](Locked&) {
      opening->state = "failed";
      opening->error = message;
    });
  };

  auto key = decodeKey(str(pc, "key"));
  if (!key) return failed(kPCBadKey);
  auto connected = tunnel::Connect(
      tunnel::Context::on(stop_.get_token()).within(opts_.connectLimit), relay, host, *key);
  if (!connected) return failed(kPCConnectFailed);
  std::unique_ptr<tunnel::Client> client = std::move(*connected);
  // Closes the tunnel on each return below; declared after `client`, so it runs before the client
  // is freed.
  struct CloseClient {
    tunnel::Client& c;
    ~CloseClient() { c.Close(); }
  } closeClient{*client};

  net::Headers json;
  json.Set("Content-Type", "application/json");
  auto posted = client->Post("/api/pc-request", json, stringify(Value::object({{"name", name}})));
  Value asked = posted ? readAnswer(*posted) : Value();
  const std::string& id = str(asked, "id");
  if (!posted || posted->status != 200 || id.empty()) {
    const std::string& error = str(asked, "error");
    return failed(error.empty() ? kPCRequestUnanswered : std::string_view(error));
  }
  const std::string code = str(asked, "code");
  // Each end works out the code from its own side of the tunnel, so a difference means that the
  // two do not share one. The code is published only after this check.
  if (client->MatchCode() != code) return failed(kPCCodeMismatch);
  if (!update([&](Locked&) {
        opening->state = "waiting";
        opening->code = code;
      })) {
    return;
  }

  // Measured on the steady clock rather than now(), so a clock from the options does not move this
  // limit.
  auto until = std::chrono::steady_clock::now() + opts_.pollLimit;
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  std::stop_token stop = stop_.get_token();
  while (std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock waitLock(waitMu);
      // The predicate stays false, so the wait returns false on timeout and on stop alike;
      // stop_requested tells the two apart.
      if (waitCv.wait_for(waitLock, stop, opts_.pollEvery, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    auto polled = client->Get("/api/pc-request/" + id);
    if (!polled) return failed(kPCConnectionLost);
    Value answer = readAnswer(*polled);
    const std::string& state = str(answer, "state");
    if (state == "waiting") continue;
    if (state == "refused") {
      update([&](Locked&) {
        opening->state = "refused";
        opening->code.clear();
      });
      return;
    }
    // Any other state, such as "expired", leaves the loop and ends as timed out.
    if (state != "allowed") break;
    const std::string& token = str(answer, "token");
    if (token.empty()) return failed(kPCAllowedNoToken);
    update([&](Locked& lock) {
      // Loads the file before the insert. Were the first load to happen inside saveKnown, it would
      // replace `known_` and lose the new entry.
      known(lock);
      known_[host] = PairedPC{str(pc, "name"), str(pc, "key"), token, nowISO()};
      if (auto saved = saveKnown(lock); !saved) {
        opening->state = "failed";
        opening->error = kPCSaveFailed;
        return;
      }
      opening->state = "allowed";
      opening->code.clear();
    });
    return;
  }
  failed(kPCRequestTimedOut);
}

// Erasing the opening also detaches a running request: its next `update` no longer finds its
// entry, returns false and stores no pairing.
Result<> MyPCs::Forget(Locked& lock, const std::string& id) {
  Value pc = companyPC(id);
  if (!pc.isObject()) return fail(ErrorKind::Invalid, std::string(kPCUnknown));
  const std::string host = str(pc, "host");
  known(lock);
  known_.erase(host);
  opening_.erase(host);
  if (opts_.windows) opts_.windows->closePCWindow(lock, host);
  app_.changed(lock);
  return saveKnown(lock);
}

// ---- the other PC's side ----

Result<Value> MyPCs::RequestCreate(Locked& lock, const net::Request& r, const std::string& name) {
  std::optional<std::string> binding = viaTunnel(r) ? tunnel::BindingFrom(r.ctx) : std::nullopt;
  if (!binding || binding->empty())
    return fail(ErrorKind::Forbidden, std::string(kPCRequestLocalOnly));
  forgetOldRequests(lock);
  TimePoint t = now();
  std::erase_if(recent_, [&](TimePoint at) { return t - at >= kRecentWindow; });
  if (requests_.size() >= kHeldRequests || recent_.size() >= kRecentRequests) {
    return fail(ErrorKind::TooMany, std::string(kPCTooManyRequests));
  }
  recent_.push_back(t);
  PCRequest request{randomToken(12),
                    deviceName(name),
                    tunnel::MatchCode(*binding),
                    bindingDigest(*binding),
                    t,
                    "waiting",
                    ""};
  Value reply = Value::object({{"id", request.id}, {"code", request.code}});
  requests_[request.id] = std::move(request);
  if (r.ctx.pairingAsked) r.ctx.pairingAsked();
  app_.changed(lock);
  return reply;
}

// An unknown ID, a call outside a tunnel and a different tunnel get the same "expired", and none
// of them removes the request. A waiting request stays for the next poll; an answered one is
// erased as it is returned, so its token goes out once.
Value MyPCs::RequestStatus(Locked& lock, const net::Request& r, const std::string& id) {
  forgetOldRequests(lock);
  auto it = requests_.find(id);
  std::optional<std::string> binding = viaTunnel(r) ? tunnel::BindingFrom(r.ctx) : std::nullopt;
  if (it == requests_.end() || !binding ||
      !sameDigest(bindingDigest(*binding), it->second.binding)) {
    return Value::object({{"state", "expired"}});
  }
  if (it->second.state == "waiting") return Value::object({{"state", "waiting"}});
  Value reply = Value::object({{"state", it->second.state}});
  if (!it->second.token.empty()) reply.set("token", it->second.token);
  requests_.erase(it);
  app_.changed(lock);
  return reply;
}

// Only a waiting request can be answered, so a second answer fails instead of registering another
// device. The token rests in the request until RequestStatus collects it, and the 120 seconds for
// that run from the creation, not from the answer.
Result<> MyPCs::RequestAnswer(Locked& lock, const std::string& id, bool allow) {
  forgetOldRequests(lock);
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.state != "waiting") {
    return fail(ErrorKind::Invalid, std::string(kPCRequestExpired));
  }
  if (allow) {
    NewDevice device = app_.auth()->AddComputer(lock, it->second.name);
    it->second.state = "allowed";
    it->second.token = device.token;
  } else {
    it->second.state = "refused";
  }
  app_.changed(lock);
  return {};
}

}  // namespace brevant
