// Windows onto another PC: a small proxy on 127.0.0.1 per other PC that passes the
// window's requests and its state feed to that PC's server through the tunnel, adding the
// device token that PC issued. A one-time launch address gives the window its cookie;
// every other caller is refused.
//
// A proxy never takes the application lock: what it needs of the application (the relay
// address, the PC's key and token) is copied when it is made. Launch codes and the name
// have a small lock of their own; the tunnel is made single-flight outside it, so an open
// of the same PC never waits for a connection attempt.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "net/server.h"
#include "server/core/app.h"
#include "tunnel/client.h"

namespace brevant {

// A request body larger than this is refused as TooLarge, never passed on cut.
inline constexpr size_t kPCBodyLimit = size_t{64} << 20;

// The known PC a window is opened for.
struct KnownPC {
  std::string host;
  std::string name;
  std::string key;  // the tunnel key, unpadded base64url
  std::string token;  // the device token that PC issued to this one
};

// The paired PCs a window may be opened onto.
class KnownPCs {
 public:
  // The known-PC record of a host id; none when the PC is not paired.
  virtual std::optional<KnownPC> knownPC(Locked& lock, const std::string& host) = 0;

 protected:
  ~KnownPCs() = default;
};

class PCProxy;

class PCWindows {
 public:
  explicit PCWindows(App& app) : app_(app) {}
  ~PCWindows();

  // The paired PCs from now on, given once they are made; they outlive the windows' use
  // of them. Until then every PC counts as not paired.
  void setKnown(KnownPCs& known) { known_ = &known; }
  // The relay address the proxies made from now on reach other PCs through.
  void setRelayURL(std::function<std::string(Locked&)> relayURL) {
    relayURL_ = std::move(relayURL);
  }

  // The launch address of a window onto the PC with that host id.
  Result<std::string> openPCWindow(Locked& lock, const std::string& host);
  // Stops that PC's proxy, if there is one.
  void closePCWindow(Locked& lock, const std::string& host);
  // Stops every proxy and waits for them with the lock released.
  void Close(Locked& lock);

 private:
  App& app_;
  KnownPCs* known_ = nullptr;
  std::function<std::string(Locked&)> relayURL_;
  std::map<std::string, std::shared_ptr<PCProxy>, std::less<>> proxies_;
  // The threads stopping forgotten proxies; joined by Close and the destructor.
  std::vector<std::thread> closing_;
  bool closed_ = false;
};

// One proxy; public for its tests.
class PCProxy final : public net::Handler {
 public:
  struct Made {
    std::string host, relayURL, key, token;
    // A window that takes no part of its feed for this long is cut off.
    std::chrono::milliseconds windowWriteLimit{30000};
  };
  static Result<std::shared_ptr<PCProxy>> Start(Made made);
  ~PCProxy() override;

  const std::string& url() const { return url_; }
  // A new launch address valid for 60 s and one use; the name is updated.
  std::string launch(const std::string& name);
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;
  // Closes the listener, the open connections and the tunnel; waits for the serving
  // thread and for every request's and window's thread. Not from one of the proxy's own
  // request threads.
  void Stop();

 private:
  explicit PCProxy(Made made) : made_(std::move(made)) {}
  Result<std::shared_ptr<tunnel::Client>> tunnel(bool fresh,
                                                 const std::shared_ptr<tunnel::Client>& failed);
  // Drops the tunnel after a failure so that the next request makes a new one.
  void forget(const std::shared_ptr<tunnel::Client>& failed);
  void forward(net::ResponseWriter& w, net::Request& r);
  void socket(net::ResponseWriter& w, net::Request& r);

  const Made made_;
  std::string url_;
  std::string secret_;
  std::string cookieName_;
  std::unique_ptr<net::Server> srv_;
  std::thread serving_;
  std::stop_source stop_;

  std::mutex mu_;  // guards name_ and codes_ only
  std::string name_;
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;

  std::mutex connectMu_;  // one connection attempt at a time
  std::mutex clientMu_;  // guards client_
  std::shared_ptr<tunnel::Client> client_;
};

}  // namespace brevant
