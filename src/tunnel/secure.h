// The secure channel over a Transport: the Noise NK handshake (`Initiate` for the caller,
// `Respond` for the host), then one encrypted frame per transport message.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"

namespace brevant::tunnel {

class Secure {
 public:
  Secure(std::shared_ptr<Transport> t, CipherState enc, CipherState dec, std::string binding)
      : t_(std::move(t)), enc_(enc), dec_(dec), binding_(std::move(binding)) {}

  // The next frame. One thread reads a channel, so Read takes no lock.
  Result<std::string> Read(const Context& ctx);
  // Sends one frame of at most 65,519 bytes. A failure after the frame was sealed leaves
  // its nonce spent and perhaps part of it on the wire, so the channel cannot go on: the
  // transport is cut, and this and every later Write fails; the later ones, which sent
  // nothing, with the code kNotSent.
  Result<> Write(const Context& ctx, std::string_view frame);
  // The 32-byte handshake hash.
  std::string Binding() const { return binding_; }
  // Cuts the transport: the reading side and waiting writers fail.
  void Cut() { t_->Cut(); }
  // Closes the transport as its owner ends the channel.
  void Close() { t_->Close(); }

 private:
  std::shared_ptr<Transport> t_;
  std::mutex writeMu_;
  CipherState enc_;  // guarded by writeMu_
  std::optional<Problem> broken_;  // guarded by writeMu_
  CipherState dec_;  // the reading thread's only
  const std::string binding_;
};

// What tests fix in a handshake; a real channel takes the defaults.
struct HandshakeParams {
  std::string prologue{kPrologue};
  std::optional<std::string> ephemeral;  // this side's ephemeral private key
  std::string payload;  // the payload this side sends
};

// The caller's side: the host's static public key is known beforehand. A message that does
// not verify cuts the transport.
Result<std::unique_ptr<Secure>> Initiate(const Context& ctx, std::shared_ptr<Transport> t,
                                         std::string_view hostPublic,
                                         const HandshakeParams& params = {});
// The host's side, with its static key pair. A refused first message leaves the transport
// open, so that its owner can close it with a reason the caller sees.
Result<std::unique_ptr<Secure>> Respond(const Context& ctx, std::shared_ptr<Transport> t,
                                        const KeyPair& host, const HandshakeParams& params = {});

// The six-digit code both ends of one channel show: "%03d %03d".
std::string MatchCode(std::string_view binding);
// The code of a digest's first four bytes (what MatchCode shows for that digest).
std::string matchCodeOf(const unsigned char digest[4]);

// The binding of the channel a request came through; none for a request that did not
// come through a tunnel.
std::optional<std::string> BindingFrom(const net::RequestContext& ctx);

}  // namespace brevant::tunnel
