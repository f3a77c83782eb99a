#include "server/remote/relay_link.h"

#include "base/files.h"
#include "base/text.h"
#include "net/url.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/remote/texts.h"

namespace brevant {

Result<std::string> relayAddress(std::string_view text) {
  std::string_view address = trim(text);
  if (address.empty()) return std::string();
  auto u = net::parseURL(address);
  if (!u || u->host.empty()) {
    return fail(ErrorKind::Invalid, std::string(kRelayBadAddress) + std::string(kRelayExampleHost));
  }
  bool local = u->host == "127.0.0.1" || u->host == "localhost";
  std::string scheme = asciiLower(u->scheme);
  if (scheme != "https" && !(scheme == "http" && local)) {
    return fail(ErrorKind::Invalid, std::string(kRelayNeedsHttps));
  }
  if (address.find_first_of("?#") != std::string_view::npos || u->hasUser) {
    return fail(ErrorKind::Invalid, std::string(kRelayNoQuery));
  }
  std::string_view rest = address.substr(address.find("://") + 3);
  std::string authority(rest.substr(0, rest.find('/')));
  std::string path = u->path;
  while (path.ends_with("/")) path.pop_back();
  return scheme + "://" + authority + path;
}

void TunnelHandler::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  r.ctx = fromTunnel(r.ctx);
  server_.ServeHTTP(w, r);
}

RelayLink::RelayLink(App& app, net::Handler& server) : app_(app), tunnel_(server), windows_(app) {
  windows_.setRelayURL([this](Locked&) { return url_; });
}

RelayLink::~RelayLink() {
  stopRunning();
  tasks_.join();
}

void RelayLink::stopRunning() {
  if (cancel_) cancel_->request_stop();
  cancel_.reset();
}

Result<> RelayLink::Configure(Locked& lock, const Value& settings) {
  Value given = settings.isObject() ? settings.get("url") : Value();
  auto address = relayAddress(given.isString() ? given.asString() : "");
  if (!address) return std::unexpected(address.error());
  stopRunning();
  ++run_;
  Value token = settings.isObject() ? settings.get("token") : Value();
  url_ = *address;
  token_ = token.isString() ? token.asString() : "";
  status_ = {};
  err_.clear();
  if (url_.empty()) {
    app_.changed(lock);
    return {};
  }
  if (!identity_) {
    auto loaded = hostlink::LoadIdentity(joinPath(app_.cfg().DataDir, kRelayIdentityFile));
    if (!loaded) {
      err_ = std::string(kRelayIdentityFailed) + loaded.error().Message;
      app_.changed(lock);
      return {};
    }
    identity_ = std::move(*loaded);
  }
  uint64_t run = ++run_;
  auto link = std::make_shared<hostlink::Link>();
  link->RelayURL = url_;
  link->Token = token_;
  link->Id = *identity_;
  link->Log = &app_.logger();
  link->Serve.Handler = &tunnel_;
  link->Serve.Sockets = feedOf(app_);
  link->OnStatus = [this, run](const hostlink::Status& s) {
    Locked held = app_.lock();
    if (run != run_) return;
    status_ = s;
    app_.changed(held);
  };
  std::stop_source stop;
  if (!tasks_.spawnDedicated([link, token = stop.get_token()] { (void)link->Run(token); })) {
    return {};  // closed: the server is stopping
  }
  cancel_ = std::move(stop);
  app_.changed(lock);
  return {};
}

Value RelayLink::Settings(Locked&) const {
  return Value::object({{"url", url_}, {"token", token_}});
}

Value RelayLink::View(Locked&) const {
  if (url_.empty()) return Value::object({{"configured", false}});
  return Value::object({{"configured", true},
                        {"url", url_},
                        {"connected", status_.Connected},
                        {"host", status_.Host},
                        {"key", status_.Key},
                        {"phones", status_.Phones},
                        {"error", err_.empty() ? status_.Error : err_}});
}

void RelayLink::Close(Locked& lock) {
  stopRunning();
  ++run_;
  // The links' status callbacks take the lock: the wait releases it.
  app_.unlocked(lock, [this] { tasks_.join(); });
  windows_.Close(lock);
}

}  // namespace brevant
