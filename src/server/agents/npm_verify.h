// The checks a downloaded npm tarball passes before it is unpacked: its SHA-512 digest
// against the package's `dist.integrity`, and the registry's ECDSA P-256 signatures over
// "<name>@<version>:<integrity>" against pinned keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "server/agents/npm_install.h"

namespace brevant {

// A SHA-512 digest computed over pieces as they arrive.
class Sha512Stream {
 public:
  Sha512Stream();
  ~Sha512Stream();
  Sha512Stream(const Sha512Stream&) = delete;
  Sha512Stream& operator=(const Sha512Stream&) = delete;

  void update(std::string_view piece);
  // The 64-byte digest; the stream is spent afterwards.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Whether the SRI text names the digest: one of its `sha512-` members (members are
// separated by blanks, options after "?" ignored) holds the digest's base64. Other
// algorithms are not accepted.
bool integrityMatches(std::string_view integrity, std::string_view sha512Digest);

// The public registry's signing keys.
const std::vector<PinnedKey>& registryKeys();

// The outcome of checking `dist.signatures`.
enum class SignatureCheck {
  Unsigned,  // no signatures: nothing to check
  Verified,  // at least one signature by a trusted key verified, and none failed
  Failed,  // a signature by a trusted key did not verify
  UnknownKeys,  // no signature came from a key trusted for this version
};

// Checks the signatures (the packument's `dist.signatures`, an array of {keyid, sig})
// of "<name>@<version>:<integrity>". A key past its `expires` is trusted only for a
// version published (`published`, RFC 3339) before that time.
SignatureCheck checkSignatures(const Value& signatures, std::string_view name,
                               std::string_view version, std::string_view integrity,
                               std::string_view published, const std::vector<PinnedKey>& keys);

}  // namespace brevant
