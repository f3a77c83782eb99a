// The relay identity: an Ed25519 signing key (its public key is the host id) and the
// tunnel's X25519 static key, kept in one file of the data folder and never changed.
#pragma once

#include <string>
#include <string_view>

#include "base/problem.h"
#include "tunnel/noise.h"

namespace brevant::hostlink {

struct Identity {
  std::string Sign;  // the 64-byte Ed25519 private key: seed followed by public key
  tunnel::KeyPair Noise;

  // The Ed25519 public key as unpadded base64url.
  std::string HostID() const;
  // The tunnel's X25519 public key as unpadded base64url.
  std::string PublicKey() const;
  // The 64-byte Ed25519 signature of the message.
  std::string SignBytes(std::string_view message) const;
};

// Reads the identity file, or makes and saves a new identity when there is none. A file
// that cannot be read or parsed is reported and left as it is: replacing it would make
// this PC a stranger to every PC and phone paired with it.
Result<Identity> LoadIdentity(const std::string& path);

}  // namespace brevant::hostlink
