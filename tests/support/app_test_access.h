// What tests reach of the application object's private state: the lock itself (to see
// whether it is free), the busy keys and pending operations (to put a conversation in the
// state a running request leaves it in), the stop mark, and the feed and keep-awake that
// newApp makes (replaced by stand-ins).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/core/app.h"
#include "server/core/feed.h"

namespace brevant {

struct AppTestAccess {
  static std::mutex& mutex(App& app) { return app.mu_; }
  static std::set<std::string, std::less<>>& busy(App& app) { return app.busy_; }
  static std::map<std::string, std::shared_ptr<Operation>, std::less<>>& pending(App& app) {
    return app.operations_;
  }
  static std::atomic<bool>& stopping(App& app) { return app.stopping_; }
  static void setFeed(App& app, std::unique_ptr<Feed> feed) { app.feed_ = std::move(feed); }
  static void setKeepAwake(App& app, std::unique_ptr<KeepAwake> hold) {
    app.keepAwake_ = std::move(hold);
  }
};

}  // namespace brevant
