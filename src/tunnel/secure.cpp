/*
 * Turns a Transport into an encrypted channel and then seals or opens one message per frame.
 * Initiate writes the first handshake message and reads the second, and Respond does the reverse.
 * Both then split the handshake into two cipher states and keep its hash as the binding, from
 * which MatchCode derives the digits people compare.
 */
#include "tunnel/secure.h"

#include <sodium.h>

#include <cstdio>

#include "tunnel/frame.h"

namespace brevant::tunnel {

Result<std::string> Secure::Read(const Context& ctx) {
  auto msg = t_->ReadMessage(ctx);
  if (!msg) return msg;
  // Checked before anything is decrypted: no Noise message is longer.
  if (msg->size() > kMaxMessage) return fail("tunnel: damaged message: message too large");
  auto frame = dec_.decrypt({}, *msg);
  if (!frame) return std::unexpected(wrapped("tunnel: damaged message: ", frame.error()));
  return frame;
}

Result<> Secure::Write(const Context& ctx, std::string_view frame) {
  // Refused before sealing, so no nonce is spent and the channel stays usable.
  if (frame.size() > kMaxFrame) return fail("tunnel: message too large");
  // Held across both sealing and sending: the receiver counts nonces in order of arrival, so two
  // writers whose messages overtook each other would make decryption fail.
  std::lock_guard lock(writeMu_);
  if (broken_) {
    // Keeps the text of the failure that broke the channel and changes only the code.
    Problem notSent = *broken_;
    notSent.Code = std::string(kNotSent);
    return std::unexpected(std::move(notSent));
  }
  auto sealed = enc_.encrypt({}, frame);
  if (!sealed) {
    broken_ = sealed.error();
    t_->Cut();
    return std::unexpected(sealed.error());
  }
  auto written = t_->WriteMessage(ctx, *sealed);
  if (!written) {
    // This call returns the transport's own error without kNotSent, because the peer may have
    // received the message.
    broken_ = written.error();
    t_->Cut();
  }
  return written;
}

Result<std::unique_ptr<Secure>> Initiate(const Context& ctx, std::shared_ptr<Transport> t,
                                         std::string_view hostPublic,
                                         const HandshakeParams& params) {
  if (hostPublic.size() != kKeySize) return fail("tunnel: encryption key must be 32 bytes");
  // The private half of the responder's key stays empty, as the caller holds only the public half.
  auto hs = HandshakeState::make({.initiator = true,
                                  .prologue = params.prologue,
                                  .responderStatic = {"", std::string(hostPublic)},
                                  .ephemeral = params.ephemeral});
  if (!hs) return std::unexpected(hs.error());
  auto m1 = hs->writeMessage(params.payload);
  if (!m1) return std::unexpected(m1.error());
  if (auto w = t->WriteMessage(ctx, *m1); !w) return std::unexpected(w.error());
  auto m2 = t->ReadMessage(ctx);
  if (!m2) return std::unexpected(m2.error());
  if (auto p = hs->readMessage(*m2); !p) {
    t->Cut();
    return std::unexpected(wrapped("tunnel: this is not the paired PC: ", p.error()));
  }
  auto [c1, c2] = hs->split();
  return std::make_unique<Secure>(std::move(t), c1, c2, hs->hash());
}

Result<std::unique_ptr<Secure>> Respond(const Context& ctx, std::shared_ptr<Transport> t,
                                        const KeyPair& host, const HandshakeParams& params) {
  auto hs = HandshakeState::make({.initiator = false,
                                  .prologue = params.prologue,
                                  .responderStatic = host,
                                  .ephemeral = params.ephemeral});
  if (!hs) return std::unexpected(hs.error());
  auto m1 = t->ReadMessage(ctx);
  if (!m1) return std::unexpected(m1.error());
  if (auto p = hs->readMessage(*m1); !p) {
    // The transport stays as it is: its owner ends it and tells the caller why.
    return std::unexpected(wrapped("tunnel: handshake rejected: ", p.error()));
  }
  auto m2 = hs->writeMessage(params.payload);
  if (!m2) return std::unexpected(m2.error());
  if (auto w = t->WriteMessage(ctx, *m2); !w) return std::unexpected(w.error());
  auto [c1, c2] = hs->split();
  // The cipher states are swapped compared with Initiate: c1 carries caller to host, so it
  // encrypts there and decrypts here. The channel is returned once message 2 is written, before
  // the host knows whether the caller accepted it.
  return std::make_unique<Secure>(std::move(t), c2, c1, hs->hash());
}

std::string MatchCode(std::string_view binding) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kMatchLabel.data()),
                            kMatchLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(binding.data()),
                            binding.size());
  crypto_hash_sha256_final(&st, digest);
  return matchCodeOf(digest);
}

std::string matchCodeOf(const unsigned char digest[4]) {
  // Reads the bytes most significant first, widened before the shift so that a high first byte
  // cannot overflow an int. Bytes 00 01 E2 40 make 123456, shown as "123 456".
  uint32_t n = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
               (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  n %= 1000000;
  // Six digits, a space and the terminating zero fill the eight bytes exactly.
  char out[8];
  std::snprintf(out, sizeof out, "%03u %03u", n / 1000, n % 1000);
  return out;
}

std::optional<std::string> BindingFrom(const net::RequestContext& ctx) {
  if (!ctx.tunnelKey || ctx.binding.empty()) return std::nullopt;
  return ctx.binding;
}

}  // namespace brevant::tunnel
