/*
 * Carries out the two-message handshake and derives the two ciphers for the traffic after it. Both
 * sides keep a running hash and a chaining key that must change in step: the initiator writes and
 * the responder reads message 1, the roles swap for message 2, then `split` gives the keys. Each
 * message mixes in a fresh shared secret and seals its payload with the hash as associated data,
 * so a difference in prologue, keys or earlier bytes makes opening fail. A failed call may have
 * mixed in part of a message, so its state cannot be resumed.
 */
#include "tunnel/noise.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace brevant::tunnel {
namespace {

constexpr std::string_view kProtocolName = "Noise_NK_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == 32, "the name is the initial hash as it is");

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void ensureSodium() {
  // A static local is initialised once even when threads race here. `sodium_init` returns 1 if the
  // library was already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 over `a` followed directly by `b`, so callers need not join them first.
Digest hmac(const Digest& key, std::string_view a, std::string_view b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, bytes(a), a.size());
  crypto_auth_hmacsha256_update(&st, bytes(b), b.size());
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::string_view view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Noise's HKDF with two outputs.
std::pair<Digest, Digest> hkdf2(const Digest& ck, std::string_view ikm) {
  // `temp` is the extracted key for both outputs; the second output also covers the first,
  // followed by the byte 2.
  Digest temp = hmac(ck, ikm);
  Digest out1 = hmac(temp, "\x01");
  Digest out2 = hmac(temp, view(out1), "\x02");
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

// X25519; fails for a low-order peer key (an all-zero result).
Result<std::string> dh(std::string_view priv, std::string_view pub) {
  std::string out(kKeySize, '\0');
  // Without this check a peer could send a key that makes the shared secret a known constant.
  if (crypto_scalarmult(reinterpret_cast<unsigned char*>(out.data()), bytes(priv), bytes(pub)) !=
      0) {
    return fail("invalid public key");
  }
  return out;
}

// Four zero bytes, then the counter with its lowest byte first: n = 258 (0x0102) gives 00 00 00 00
// 02 01 and six more zero bytes.
void nonceBytes(uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

}  // namespace

Result<KeyPair> KeyFromPrivate(std::string_view privateKey) {
  ensureSodium();
  // Must precede the multiplication, which reads 32 bytes through a bare pointer and cannot see
  // the length.
  if (privateKey.size() != kKeySize) return fail("tunnel: encryption key must be 32 bytes");
  KeyPair kp{std::string(privateKey), std::string(kKeySize, '\0')};
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(kp.publicKey.data()),
                         bytes(kp.privateKey));
  return kp;
}

KeyPair GenerateKey() {
  ensureSodium();
  std::string priv(kKeySize, '\0');
  randombytes_buf(priv.data(), priv.size());
  // A wrong size is the only failure of `KeyFromPrivate`, and `priv` has the right one, so the
  // result holds a value.
  return *KeyFromPrivate(priv);
}

// Copies 32 bytes, so `key` must hold at least that many. The count can restart at 0 because a
// nonce has to be unique only under its own key.
void CipherState::initializeKey(std::string_view key) {
  std::memcpy(k_.data(), key.data(), kKeySize);
  hasKey_ = true;
  n_ = 0;
}

Result<std::string> CipherState::encrypt(std::string_view ad, std::string_view plaintext) {
  if (!hasKey_) return std::string(plaintext);
  // Noise reserves the nonce 2^64-1.
  if (n_ == UINT64_MAX) return fail("nonce exhausted");
  unsigned char nonce[12];
  nonceBytes(n_, nonce);
  std::string out(plaintext.size() + kTagSize, '\0');
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                            bytes(plaintext), plaintext.size(), bytes(ad),
                                            ad.size(), nullptr, nonce, k_.data());
  // Using a nonce twice under one key would break the encryption. The peer counts in the same way,
  // so messages must be opened in the order they were sealed.
  ++n_;
  return out;
}

Result<std::string> CipherState::decrypt(std::string_view ad, std::string_view ciphertext) {
  if (!hasKey_) return std::string(ciphertext);
  if (n_ == UINT64_MAX) return fail("nonce exhausted");
  // Guards the subtraction below: for 10 bytes, 10 - 16 would wrap round to a huge size.
  if (ciphertext.size() < kTagSize) return fail("message shorter than its tag");
  unsigned char nonce[12];
  nonceBytes(n_, nonce);
  std::string out(ciphertext.size() - kTagSize, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                                nullptr, bytes(ciphertext), ciphertext.size(),
                                                bytes(ad), ad.size(), nonce, k_.data()) != 0) {
    return fail("chacha20poly1305: message authentication failed");
  }
  ++n_;
  return out;
}

Result<HandshakeState> HandshakeState::make(Options opts) {
  ensureSodium();
  HandshakeState hs;
  if (opts.responderStatic.publicKey.size() != kKeySize) {
    return fail("tunnel: encryption key must be 32 bytes");
  }
  if (!opts.initiator) {
    // Called only to check the private key's size; the pair it returns is dropped. An initiator
    // skips this, as it holds just the public half.
    auto kp = KeyFromPrivate(opts.responderStatic.privateKey);
    if (!kp) return std::unexpected(kp.error());
  }
  if (opts.ephemeral) {
    auto e = KeyFromPrivate(*opts.ephemeral);
    if (!e) return std::unexpected(e.error());
    hs.e_ = std::move(*e);
  } else {
    hs.e_ = GenerateKey();
  }
  std::memcpy(hs.h_.data(), kProtocolName.data(), 32);
  hs.ck_ = hs.h_;
  // Moved in before the mixing, which reads the prologue and the key from `hs.opts_`; `opts` is
  // not to be used after this.
  hs.opts_ = std::move(opts);
  hs.mixHash(hs.opts_.prologue);
  // Pre-message pattern of NK: the responder's static public key.
  hs.mixHash(hs.opts_.responderStatic.publicKey);
  return hs;
}

void HandshakeState::mixHash(std::string_view data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, bytes(data), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

// Replaces the chaining key and gives the cipher a new key with its count back at 0, so each
// secret builds on all those mixed in before.
void HandshakeState::mixKey(std::string_view ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.initializeKey(view(k));
  sodium_memzero(k.data(), k.size());
}

Result<std::string> HandshakeState::encryptAndHash(std::string_view plaintext) {
  auto ct = cs_.encrypt(view(h_), plaintext);
  if (!ct) return ct;
  // The hash takes the ciphertext, which both sides have, and only after sealing: the reader has
  // to open it with the hash as it was before this message's payload.
  mixHash(*ct);
  return ct;
}

Result<std::string> HandshakeState::decryptAndHash(std::string_view ciphertext) {
  auto pt = cs_.decrypt(view(h_), ciphertext);
  if (!pt) return pt;
  mixHash(ciphertext);
  return pt;
}

Result<std::string> HandshakeState::writeMessage(std::string_view payload) {
  // The initiator writes message 1, the responder message 2.
  if (step_ != (opts_.initiator ? 0 : 1)) return fail("handshake message out of turn");
  std::string out = e_.publicKey;
  mixHash(e_.publicKey);
  // Message 1 combines the initiator's ephemeral key with the responder's static key, and message
  // 2 combines both ephemeral keys. A responder has `re_` by then, since the turn check lets it
  // write only after it has read message 1.
  auto shared =
      opts_.initiator ? dh(e_.privateKey, opts_.responderStatic.publicKey) : dh(e_.privateKey, re_);
  if (!shared) return std::unexpected(shared.error());
  mixKey(*shared);
  sodium_memzero(shared->data(), shared->size());
  auto ct = encryptAndHash(payload);
  if (!ct) return ct;
  out += *ct;
  // With 32 bytes of key and 16 of tag, the largest payload is 65535 - 48 = 65487 bytes.
  if (out.size() > kMaxMessage) return fail("handshake message too large");
  ++step_;
  return out;
}

Result<std::string> HandshakeState::readMessage(std::string_view message) {
  if (step_ != (opts_.initiator ? 1 : 0)) return fail("handshake message out of turn");
  // An ephemeral key and at least the tag of the (possibly empty) payload.
  if (message.size() < kKeySize + kTagSize) return fail("short handshake message");
  if (message.size() > kMaxMessage) return fail("handshake message too large");
  re_ = std::string(message.substr(0, kKeySize));
  mixHash(re_);
  // The same secret as the writer's, computed from the opposite halves: a private key from this
  // side and the public key just received.
  auto shared =
      opts_.initiator ? dh(e_.privateKey, re_) : dh(opts_.responderStatic.privateKey, re_);
  if (!shared) return std::unexpected(shared.error());
  mixKey(*shared);
  sodium_memzero(shared->data(), shared->size());
  auto payload = decryptAndHash(message.substr(kKeySize));
  if (!payload) return payload;
  ++step_;
  return payload;
}

std::pair<CipherState, CipherState> HandshakeState::split() const {
  // No new input: the final chaining key alone yields both keys. Each side gets them in the same
  // order, so one side must seal with the first and open with the second, and the other the
  // reverse.
  auto [k1, k2] = hkdf2(ck_, {});
  return {CipherState(view(k1)), CipherState(view(k2))};
}

}  // namespace brevant::tunnel
