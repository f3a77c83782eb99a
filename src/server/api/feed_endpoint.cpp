#include "server/api/feed_endpoint.h"

#include <utility>

#include "net/websocket.h"
#include "server/api/http.h"
#include "server/core/auth.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kTunnelAddress = "tunnel";

void forbidden(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(403);
  (void)w.Write(std::string(kForbidden) + "\n");
}

}  // namespace

void serveFeed(App& app, net::ResponseWriter& w, net::Request& r) {
  Result<Value> device = [&]() -> Result<Value> {
    Locked lock = app.lock();
    if (auto same = app.auth()->SameOrigin(r); !same) return propagate(same);
    return app.auth()->Require(lock, r, false);
  }();
  Feed* feed = feedOf(app);
  if (!device || app.stopping() || feed == nullptr) {
    forbidden(w);
    return;
  }
  auto conn = w.Hijack();
  if (!conn) {
    w.WriteHeader(500);
    return;
  }
  net::WebSocketOptions opts;
  opts.readLimit = kFeedReadLimit;
  // The origin was checked above; the websocket layer answers a request that is no upgrade.
  auto ws = net::AcceptWebSocket(std::move(*conn), r, opts);
  if (!ws) return;
  // A page that asks for the list first (kListFirstQuery) gets the conversations without
  // their messages and asks for each conversation's messages when it opens it.
  bool listFirst = r.query(kListFirstQuery) == kListFirstValue;
  feed->serve(
      **ws, Device(*device).id(),
      [&app, &r](Locked& lock) { return app.auth()->Require(lock, r, false); }, listFirst);
}

Result<Value> feedDevice(App& app, Locked& lock, const FeedRequest& request) {
  net::Request r;
  r.method = "GET";
  if (auto target = r.setTarget(request.path); !target) return propagate(target);
  if (request.tunnel) {
    r.ctx = fromTunnel(r.ctx);
    r.remoteAddr = std::string(kTunnelAddress);
  }
  for (const auto& [name, value] : request.headers) r.header.Add(name, value);
  r.host = r.header.Get("Host");
  return app.auth()->Require(lock, r, false);
}

void attachFeedDeviceCheck(App& app) {
  Feed* feed = feedOf(app);
  if (feed == nullptr) return;
  feed->hooks.requireDevice = [&app](Locked& lock, const FeedRequest& request) {
    return feedDevice(app, lock, request);
  };
}

}  // namespace brevant
