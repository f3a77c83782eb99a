// The network library (src/net): the server's own transport-neutral HTTP types (`Request`,
// `ResponseWriter`, `Handler`), through which the loopback listener, the tunnel's host side
// and the windows onto other PCs all serve the same handler, and the listener that serves a
// Handler on a loopback address (server.h). Only the listener's implementation includes
// Boost.Beast and Asio; nothing that includes these headers sees them.
//
// A handler reads the request head as plain fields, reads the body itself with a limit of
// its own choosing (nothing is read before it asks), sets headers before the status, and
// may stream its reply (`Write`, `Flush`) or take the connection over (`Hijack`) for a
// protocol switch such as a websocket.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace brevant::net {

// A header name in its canonical form: the first letter and every letter after a hyphen in
// upper case, the other letters in lower case ("content-type" -> "Content-Type"). A name
// holding a byte that may not appear in a header name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
// True for a name a header field may have: a non-empty token (RFC 9110).
bool validHeaderName(std::string_view name);

// The status a request that failed with this Problem answers with: the one its kind stands
// for, or, for a peer's refusal passed on (ErrorKind::Remote), the status the peer answered
// with. The one place where an error's meaning becomes an HTTP status.
int httpStatus(const Problem& p);

// Header fields in arrival (or setting) order, names kept canonical, so lookups ignore
// letter case. A name may appear more than once (Set-Cookie, Cookie).
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the name; "" when absent.
  const std::string& Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// What travels with a request besides its head and body.
struct RequestContext {
  // The tunnel marker: true only on requests (and sockets) that arrived through the relay
  // tunnel. The loopback listener never sets it.
  bool tunnelKey = false;
  // The tunnel's channel binding for such requests; empty otherwise.
  std::string binding;
  // Called when the request has shown the token of a paired device, so that the channel
  // it came through counts as a paired caller's; empty for requests of the loopback
  // listener.
  std::function<void()> devicePaired;
  // Called when the request has left a request to pair this PC with another, waiting for
  // the user's answer, so that its channel may stay as long as the other PC asks for the
  // answer; empty for requests of the loopback listener.
  std::function<void()> pairingAsked;
};

// A request body, read on demand.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A body held in memory (requests rebuilt from the tunnel, tests).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: the path and the query
  std::string path;  // the target's path with its percent escapes decoded
  std::string rawQuery;  // the text after the first "?", still encoded
  std::string host;  // the Host header's value
  Headers header;  // every header field, Host included
  std::string remoteAddr;  // "127.0.0.1:50432"; "tunnel" for tunnelled requests
  RequestContext ctx;
  std::shared_ptr<Body> body;  // null: no body

  // Sets target, path and rawQuery from a target in origin form ("/path?query"). Fails for
  // any other form and for a path with a malformed percent escape.
  Result<> setTarget(std::string_view target);
  // The first value of the query key, decoded ("+" as a blank); "" when absent.
  std::string query(std::string_view key) const;
  // Reads up to n bytes of the body; 0 at its end.
  Result<size_t> read(char* buf, size_t n);
  // Reads the body until its end or until limit bytes were read, whichever comes first;
  // nothing beyond limit is read.
  Result<std::string> readBody(size_t limit);
};

// A connection a handler took over (`Hijack`): the socket and the bytes the server had
// already received beyond the request head. The socket is closed with this object unless
// it was released.
class Conn {
 public:
  Conn(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& pending() const { return pending_; }
  // Hands the socket over to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The response of one request. Headers are set before the status; the status is sent with
// the first body bytes (or at the end of the handler), 200 when none was set.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; a failure means the client is gone.
  virtual Result<> Write(std::string_view bytes) = 0;
  // Sends what has been written so far.
  virtual Result<> Flush() = 0;
  // Takes the connection over, before anything was sent. Transports that cannot hand over
  // a connection refuse.
  virtual Result<std::unique_ptr<Conn>> Hijack();
  // Stopped once the client has given the request up (hung up) while the handler runs, so
  // a handler waiting on slow work for it can end that work. Never stopped by transports
  // that cannot tell.
  virtual std::stop_token ClientGone();
  // Ends the reply as cut short, for a handler whose source of the body failed: what was
  // sent stays, the reply is never completed (no last chunk) and the connection closes, so
  // the client can tell it from a whole answer. Later writes fail. Writers that cannot
  // show this do nothing.
  virtual void Abort() {}
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace brevant::net
