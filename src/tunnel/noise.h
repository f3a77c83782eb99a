// Noise_NK_25519_ChaChaPoly_SHA256 on libsodium: X25519 key pairs, the cipher state
// (IETF ChaCha20-Poly1305 with Noise's 64-bit little-endian nonce) and the handshake state
// of the pattern NK (pre-message: <- s; message 1: -> e, es; message 2: <- e, ee).
//
// Byte strings are held in std::string. The handshake takes its prologue, ephemeral keys
// and payloads from its caller, so tests can replay published vectors exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/problem.h"

namespace brevant::tunnel {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
// The largest Noise message.
inline constexpr size_t kMaxMessage = 65535;

struct KeyPair {
  std::string privateKey;  // 32 bytes
  std::string publicKey;  // 32 bytes
};

// The key pair of a 32-byte private key: a copy of it and its X25519 public key.
Result<KeyPair> KeyFromPrivate(std::string_view privateKey);
// A fresh key pair from the system's cryptographic random source.
KeyPair GenerateKey();

// A Noise cipher state: a key and the count of messages it has sealed or opened.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(std::string_view key) { initializeKey(key); }

  void initializeKey(std::string_view key);
  bool hasKey() const { return hasKey_; }
  // Seals the plaintext with the associated data; without a key it is returned unchanged.
  Result<std::string> encrypt(std::string_view ad, std::string_view plaintext);
  // Opens the ciphertext; fails when it does not authenticate (the nonce is then not used).
  Result<std::string> decrypt(std::string_view ad, std::string_view ciphertext);
  uint64_t nonce() const { return n_; }

 private:
  std::array<unsigned char, kKeySize> k_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

// One side of a Noise NK handshake.
class HandshakeState {
 public:
  struct Options {
    bool initiator = false;
    std::string prologue;
    // The responder's static key pair (responder) or only its public key (initiator).
    KeyPair responderStatic;
    // This side's ephemeral private key; a fresh one when absent.
    std::optional<std::string> ephemeral;
  };

  // Fails when a key has the wrong size.
  static Result<HandshakeState> make(Options opts);

  // Writes this side's next message carrying the payload.
  Result<std::string> writeMessage(std::string_view payload);
  // Reads the peer's next message and returns its payload.
  Result<std::string> readMessage(std::string_view message);
  // Both messages have passed.
  bool finished() const { return step_ == 2; }
  // The two cipher states (initiator to responder, responder to initiator); only once
  // finished.
  std::pair<CipherState, CipherState> split() const;
  // The handshake hash; after the last message, the channel binding.
  std::string hash() const { return std::string(h_.begin(), h_.end()); }

 private:
  HandshakeState() = default;
  void mixHash(std::string_view data);
  void mixKey(std::string_view ikm);
  Result<std::string> encryptAndHash(std::string_view plaintext);
  Result<std::string> decryptAndHash(std::string_view ciphertext);

  Options opts_;
  std::array<unsigned char, 32> h_{};
  std::array<unsigned char, 32> ck_{};
  CipherState cs_;
  KeyPair e_;  // this side's ephemeral pair
  std::string re_;  // the peer's ephemeral public key
  int step_ = 0;  // messages passed
};

}  // namespace brevant::tunnel
