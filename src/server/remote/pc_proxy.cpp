#include "server/remote/pc_proxy.h"

#include <openssl/crypto.h>

#include "base/clock.h"
#include "base/text.h"
#include "net/url.h"
#include "net/websocket_client.h"
#include "server/core/feed.h"
#include "server/remote/texts.h"
#include "tunnel/websocket.h"

namespace brevant {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLaunchPath = "/__brevant/launch";
constexpr std::string_view kWindowPath = "/__brevant/window";
constexpr auto kCodeLife = 60s;
constexpr auto kConnectLimit = 20s;
constexpr size_t kPiece = 32768;
constexpr size_t kWindowReadLimit = 1048577;

constexpr std::string_view kDropped[] = {"Cookie",         "Origin",         "Referer",
                                         "Host",           "Connection",     "Upgrade",
                                         "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest"};

void plain(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// The value of the named cookie in the request's Cookie headers.
std::optional<std::string> cookie(const net::Request& r, std::string_view name) {
  for (const auto& [field, value] : r.header.entries()) {
    if (asciiLower(field) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        return std::string(part.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// The close codes a close frame may carry (RFC 6455 7.4).
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::shared_ptr<PCProxy>> PCProxy::Start(Made made) {
  std::shared_ptr<PCProxy> p(new PCProxy(std::move(made)));
  net::ServerOptions so;
  so.headTimeout = 10s;
  // A write to the window returns once the window has taken a few pieces, so the proxy goes
  // back to the tunnel's body at the window's own pace and a window that reads slowly but
  // steadily is never taken for one that stopped reading.
  so.sendBuffer = 4 * static_cast<int>(kPiece);
  auto srv = net::Server::Listen("127.0.0.1", 0, so);
  if (!srv) return fail(ErrorKind::Invalid, std::string(kPCNoPort));
  p->srv_ = std::move(*srv);
  p->url_ = "http://127.0.0.1:" + std::to_string(p->srv_->port());
  p->cookieName_ = "brevant_window_" + std::to_string(p->srv_->port());
  p->secret_ = randomToken(32);
  p->serving_ = std::thread([srv = p->srv_.get(), handler = p.get()] { srv->Serve(*handler); });
  return p;
}

PCProxy::~PCProxy() { Stop(); }

void PCProxy::Stop() {
  stop_.request_stop();
  if (srv_) srv_->Close();
  if (serving_.joinable()) serving_.join();
  // Ending the server waits for every request's and window's thread. Each sees the stop and
  // ends, and once Stop returns none of them still reaches the proxy, which may then go.
  srv_.reset();
  // A request that was still connecting may have made a tunnel after the stop.
  std::lock_guard lock(clientMu_);
  if (client_) client_->Close();
  client_.reset();
}

std::string PCProxy::launch(const std::string& name) {
  std::string code = randomToken(24);
  std::lock_guard lock(mu_);
  name_ = name;
  auto now = SteadyClock::now();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second < now; });
  codes_[code] = now + kCodeLife;
  return url_ + std::string(kLaunchPath) + "?c=" + code;
}

void PCProxy::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  if (r.path == kLaunchPath) {
    std::string code = net::firstQueryValue(r.rawQuery, "c").value_or("");
    bool valid = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = codes_.find(code); it != codes_.end()) {
        valid = SteadyClock::now() <= it->second;
        codes_.erase(it);
      }
    }
    if (!valid) return plain(w, 403, kPCLaunchUsed);
    w.Header().Set("Set-Cookie",
                   cookieName_ + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    w.Header().Set("Location", "/");
    w.WriteHeader(302);
    return;
  }
  auto given = cookie(r, cookieName_);
  if (!given || !sameSecret(*given, secret_)) return plain(w, 403, kPCOpenFromApp);
  if (std::string origin = r.header.Get("Origin"); !origin.empty() && origin != url_) {
    return plain(w, 403, "Forbidden");
  }
  if (r.path == "/ws") return socket(w, r);
  if (r.path == kWindowPath) {
    std::string name;
    {
      std::lock_guard lock(mu_);
      name = name_;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(stringify(Value::object({{"name", name}})));
    return;
  }
  forward(w, r);
}

Result<std::shared_ptr<tunnel::Client>> PCProxy::tunnel(
    bool fresh, const std::shared_ptr<tunnel::Client>& failed) {
  std::lock_guard single(connectMu_);
  {
    std::lock_guard lock(clientMu_);
    if (client_ && !(fresh && client_ == failed)) return client_;
    if (client_) client_->Close();
    client_.reset();
  }
  auto key = decodeBase64url(made_.key);
  auto c = tunnel::Connect(tunnel::Context::on(stop_.get_token()).within(kConnectLimit),
                           made_.relayURL, made_.host, key.value_or(""));
  if (!c) return std::unexpected(c.error());
  std::lock_guard lock(clientMu_);
  client_ = std::shared_ptr<tunnel::Client>(std::move(*c));
  return client_;
}

void PCProxy::forget(const std::shared_ptr<tunnel::Client>& failed) {
  std::lock_guard lock(clientMu_);
  if (client_ != failed) return;
  client_->Close();
  client_.reset();
}

void PCProxy::forward(net::ResponseWriter& w, net::Request& r) {
  net::Headers headers;
  for (const auto& [name, value] : r.header.entries()) {
    bool dropped = false;
    for (std::string_view d : kDropped) dropped = dropped || asciiLower(name) == asciiLower(d);
    if (!dropped) headers.Add(name, value);
  }
  headers.Set("Cookie", "brevant_device=" + made_.token);

  std::string body;
  if (r.body) {
    char buf[kPiece];
    for (;;) {
      auto n = r.body->read(buf, sizeof buf);
      if (!n) return plain(w, 400, kPCUnreadable);
      if (*n == 0) break;
      body.append(buf, *n);
      if (body.size() > kPCBodyLimit) return plain(w, 413, "Payload Too Large");
    }
  }

  // The forwarded request ends when the window gives it up or the proxy stops: the other
  // PC is told to stop its work, and nothing is answered.
  std::stop_source request;
  std::stop_callback onStop(stop_.get_token(), [&] { request.request_stop(); });
  std::stop_callback onGone(w.ClientGone(), [&] { request.request_stop(); });

  // A request that may have reached the other PC is sent again only when repeating it
  // changes nothing there; one that never left (the tunnel had already broken) always is.
  bool repeatable = r.method == "GET" || r.method == "HEAD";
  std::optional<tunnel::Response> res;
  std::shared_ptr<tunnel::Client> used;
  for (int attempt = 0; attempt < 2 && !res; ++attempt) {
    auto client = tunnel(attempt > 0, used);
    if (!client) break;
    used = *client;
    net::Request out;
    out.method = r.method;
    if (!out.setTarget(r.target)) break;
    out.header = headers;
    out.body = std::make_shared<net::StringBody>(body);
    auto got = used->Do(tunnel::Context::on(request.get_token()), out);
    if (got) {
      res = std::move(*got);
    } else if (request.stop_requested()) {
      return;
    } else if (!repeatable && got.error().Code != tunnel::kNotSent) {
      forget(used);
      break;
    }
  }
  if (!res) return plain(w, 502, kPCUnreachable);
  // A body the window no longer waits for is closed, which stops the other PC sending it.
  std::stop_callback closeBody(request.get_token(), [&] { res->body->close(); });
  for (const auto& [name, value] : res->header.entries()) {
    if (asciiLower(name) != "set-cookie") w.Header().Add(name, value);
  }
  w.WriteHeader(res->status);
  char buf[kPiece];
  for (;;) {
    auto n = res->body->read(buf, sizeof buf);
    if (!n) {
      // The window must not take a body that broke off for the whole answer.
      w.Abort();
      break;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf, *n))) break;
    (void)w.Flush();
  }
  res->body->close();
}

void PCProxy::socket(net::ResponseWriter& w, net::Request& r) {
  std::unique_ptr<tunnel::ClientSocket> remote;
  std::shared_ptr<tunnel::Client> used;
  net::Headers headers;
  headers.Set("Cookie", "brevant_device=" + made_.token);
  // The page asks for the conversation list first; the other PC's feed answers that ask the
  // same way, so only the ask itself passes on, not whatever else the query holds.
  const std::string_view path =
      r.query(kListFirstQuery) == kListFirstValue ? kListFirstPath : std::string_view("/ws");
  {
    std::stop_source opening;
    std::stop_callback onStop(stop_.get_token(), [&] { opening.request_stop(); });
    std::stop_callback onGone(w.ClientGone(), [&] { opening.request_stop(); });
    for (int attempt = 0; attempt < 2 && !remote; ++attempt) {
      auto client = tunnel(attempt > 0, used);
      if (!client) break;
      used = *client;
      auto opened = used->OpenSocket(tunnel::Context::on(opening.get_token()).within(kConnectLimit),
                                     path, headers);
      if (opened) remote = std::move(*opened);
      if (opening.stop_requested()) return;
    }
  }
  if (!remote) return plain(w, 502, kPCUnreachable);
  auto conn = w.Hijack();
  if (!conn) {
    (void)remote->Close(1001, "");
    return;
  }
  auto window = net::AcceptMessageSocket(std::move(*conn), r, {.readLimit = kWindowReadLimit});
  if (!window) {
    (void)remote->Close(1001, "");
    return;
  }
  std::stop_source bridge;
  std::stop_callback onStop(stop_.get_token(), [&] { bridge.request_stop(); });
  std::thread fromWindow([&] {
    for (;;) {
      auto m = (*window)->ReadMessage(bridge.get_token(), std::nullopt);
      if (!m || !remote->Write(bridge.get_token(), m->data)) break;
    }
    bridge.request_stop();
    (void)remote->Close(1001, "");
  });
  for (;;) {
    auto m = remote->Read(bridge.get_token());
    if (!m) {
      // The other PC's close code and reason pass on; the codes no close frame may carry
      // (1006 of a reset stream, say) become "going away".
      if (m.error().closed && sendableCloseCode(m.error().closed->Code)) {
        (*window)->Close(m.error().closed->Code, m.error().closed->Reason);
      } else {
        (*window)->Close(1001, "");
      }
      break;
    }
    // A window that stops taking its feed is cut off; its requests go on.
    if (!(*window)->WriteText(bridge.get_token(), SteadyClock::now() + made_.windowWriteLimit,
                              *m)) {
      (*window)->Cut();
      break;
    }
  }
  bridge.request_stop();
  (void)remote->Close(1000, "");
  (*window)->Cut();
  fromWindow.join();
}

PCWindows::~PCWindows() {
  for (auto& [host, proxy] : proxies_) proxy->Stop();
  for (auto& t : closing_) t.join();
}

Result<std::string> PCWindows::openPCWindow(Locked& lock, const std::string& host) {
  if (closed_) return fail(ErrorKind::Invalid, std::string(kPCNoPort));
  std::optional<KnownPC> pc = known_ ? known_->knownPC(lock, host) : std::nullopt;
  if (!pc) return fail(ErrorKind::Invalid, std::string(kPCNotPaired));
  auto it = proxies_.find(host);
  if (it == proxies_.end()) {
    auto key = decodeBase64url(pc->key);
    if (!key || key->size() != 32) return fail(ErrorKind::Invalid, std::string(kPCBadKey));
    auto made = PCProxy::Start({host, relayURL_ ? relayURL_(lock) : "", pc->key, pc->token});
    if (!made) return std::unexpected(made.error());
    it = proxies_.emplace(host, std::move(*made)).first;
  }
  return it->second->launch(pc->name);
}

void PCWindows::closePCWindow(Locked&, const std::string& host) {
  auto it = proxies_.find(host);
  if (it == proxies_.end()) return;
  std::shared_ptr<PCProxy> proxy = std::move(it->second);
  proxies_.erase(it);
  closing_.emplace_back([proxy] { proxy->Stop(); });
}

void PCWindows::Close(Locked& lock) {
  closed_ = true;
  std::vector<std::shared_ptr<PCProxy>> all;
  for (auto& [host, proxy] : proxies_) all.push_back(proxy);
  proxies_.clear();
  std::vector<std::thread> closing = std::move(closing_);
  closing_.clear();
  app_.unlocked(lock, [&] {
    for (auto& proxy : all) proxy->Stop();
    for (auto& t : closing) t.join();
  });
}

}  // namespace brevant
