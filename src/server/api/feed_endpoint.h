// Where the state feed meets its transports: the websocket endpoint `/ws` of the loopback
// listener (`serveFeed`), and the device check of a feed the relay tunnel opens for a phone
// or another PC (`feedDevice`, which the feed's hooks call).
#pragma once

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/feed.h"
#include "server/core/lock.h"

namespace brevant {

// The largest message a page may send on its feed, in bytes.
inline constexpr size_t kFeedReadLimit = 65536;

// `serveFeed`: answers a local `/ws`, without the lock held. The request must come from the
// server's own page (`SameOrigin`) with a paired device while the server is not stopping,
// else 403 "Forbidden"; then the connection is upgraded and the feed runs over it until it
// ends.
void serveFeed(App& app, net::ResponseWriter& w, net::Request& r);

// The device of a tunnelled feed (`Require` on a GET request for its path that carries its
// headers and the tunnel marker); called with the lock held.
Result<Value> feedDevice(App& app, Locked& lock, const FeedRequest& request);

// Installs feedDevice as the feed's device check.
void attachFeedDeviceCheck(App& app);

}  // namespace brevant
