// The caller end of a tunnel: HTTP requests (`Do`, `Get`, `Post`) and text sockets
// (`OpenSocket`) that the other PC's server answers as it answers local ones.
//
// Each response keeps at most 1 MiB of unread body and each socket 64 unread messages;
// beyond that the frame loop waits for the holder to read, which holds up the other streams
// of the client. A holder that reads on, however slowly, keeps its stream and gets all of
// it. One that reads nothing for the allowance (1 s) gets its stream reset ("reader too
// slow") and its next read fails, so a holder that stopped reading holds the others up for
// no longer than that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/build_speed.h"
#include "base/problem.h"
#include "base/socket.h"
#include "net/http.h"
#include "tunnel/frame.h"
#include "tunnel/secure.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

struct ClientOptions {
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
  std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(30);
  size_t maxUnreadBody = 1 << 20;  // bytes of a response body not read yet
  size_t maxUnreadMessages = 64;  // messages of a socket not read yet
  size_t maxMessage = size_t{256} << 20;  // one reassembled socket message
  // How long the frame loop waits for a full stream's holder to read anything before the
  // stream is reset: each read starts the allowance again, so a slow reader is never cut
  // off, while a holder that stopped reading holds the other streams up no longer. A
  // sanitized build's holder, on a loaded machine, can go that long between two reads of a
  // steady reader, so it waits kSlowBuildFactor times longer.
  std::chrono::steady_clock::duration stallAllowance = std::chrono::seconds(1) * kSlowBuildFactor;
};

class ClientCore;
struct ClientStream;

// A response's body as it arrives. Reading it to its end, closing it or dropping it ends
// the stream; closing or dropping it early tells the other side to stop sending.
class ResponseBody final : public net::Body {
 public:
  ResponseBody(std::shared_ptr<ClientCore> c, uint32_t id, std::shared_ptr<ClientStream> st);
  ~ResponseBody() override { close(); }
  Result<size_t> read(char* buf, size_t n) override;
  // The whole rest of the body; fails when it is longer than limit.
  Result<std::string> readAll(size_t limit);
  void close();

 private:
  std::shared_ptr<ClientCore> c_;
  const uint32_t id_;
  std::shared_ptr<ClientStream> st_;
};

struct Response {
  int status = 0;
  net::Headers header;
  std::unique_ptr<ResponseBody> body;
};

// A text socket on the other PC. Read returns a CloseError when the other side closed it
// (1006, with the reset's text, when it was reset or the connection ended).
class ClientSocket final : public Socket {
 public:
  ClientSocket(std::shared_ptr<ClientCore> c, uint32_t id, std::shared_ptr<ClientStream> st)
      : c_(std::move(c)), id_(id), st_(std::move(st)) {}
  ~ClientSocket() override { (void)Close(1000, ""); }
  SocketResult<std::string> Read(std::stop_token ctx) override;
  SocketResult<> Write(std::stop_token ctx, std::string_view text) override;
  // Sends the caller's close, always {"code":1000}; only the first call does.
  SocketResult<> Close(int code, std::string_view reason) override;

 private:
  std::shared_ptr<ClientCore> c_;
  const uint32_t id_;
  std::shared_ptr<ClientStream> st_;
};

class Client {
 public:
  // Runs the caller's frame loop and pings on an established channel.
  static std::unique_ptr<Client> Start(std::unique_ptr<Secure> sec, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request (its method, target, headers and body) and waits for the response
  // head; the body follows in the response. ctx is the request's own: when it ends first,
  // the stream is reset and its error returned. An error with the code kNotSent means that
  // nothing of the request left (the connection had already ended).
  Result<Response> Do(const Context& ctx, const net::Request& r);
  Result<Response> Get(std::string_view path, const net::Headers& headers = {});
  // A POST with "Content-Type" "application/json".
  Result<Response> Post(std::string_view path, const net::Headers& headers, std::string body);
  Result<std::unique_ptr<ClientSocket>> OpenSocket(const Context& ctx, std::string_view path,
                                                   const net::Headers& headers);
  std::string MatchCode() const;
  // Ends the connection: every stream ends, later calls fail.
  void Close();

 private:
  explicit Client(std::shared_ptr<ClientCore> c) : c_(std::move(c)) {}
  std::shared_ptr<ClientCore> c_;
};

}  // namespace brevant::tunnel
