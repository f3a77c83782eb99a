/*
 * Hashes downloaded bytes piece by piece with OpenSSL, compares the raw digest with the integrity
 * text, and checks ECDSA signatures over a message that contains that same text. The signatures
 * cover the integrity text and not the tarball bytes, so a caller needs both checks to tie the
 * bytes to a key. Keys and signatures that cannot be decoded count as not verifying, and
 * checkSignatures folds such cases into its outcome.
 */
#include "server/agents/npm_verify.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/clock.h"

namespace brevant {

struct Sha512Stream::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha512Stream::Sha512Stream() : ctx_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(ctx_->md, EVP_sha512(), nullptr);
}

Sha512Stream::~Sha512Stream() = default;

void Sha512Stream::update(std::string_view piece) {
  EVP_DigestUpdate(ctx_->md, piece.data(), piece.size());
}

// The result is raw bytes, not hex or base64, which is the form integrityMatches takes. The
// context is not initialised again here, so no update may follow.
std::string Sha512Stream::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

namespace {

// Standard base64 decoded; nothing for empty text or text that is not base64.
std::optional<std::string> decodeSigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return decodeBase64(text);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verifies(const PinnedKey& key, std::string_view message, std::string_view signature) {
  auto der = decodeSigned(key.publicKey);
  auto sig = decodeSigned(signature);
  if (!der || !sig) return false;
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_bits(pkey.get()) != 256) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Whether the key vouches for a version published at `published`.
bool trustedFor(const PinnedKey& key, std::string_view published) {
  if (key.expires.empty()) return true;
  auto expires = parseISO(key.expires);
  auto at = parseISO(published);
  // If either date cannot be parsed, the expiring key is not trusted. The comparison is strict: a
  // version published at the very moment of expiry is refused.
  return expires && at && *at < *expires;
}

}  // namespace

bool integrityMatches(std::string_view integrity, std::string_view sha512Digest) {
  std::string wanted = "sha512-" + base64(sha512Digest);
  size_t i = 0;
  while (i < integrity.size()) {
    size_t start = integrity.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    size_t end = integrity.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = integrity.size();
    std::string_view member = integrity.substr(start, end - start);
    // Without a "?" find gives npos and substr keeps the whole member; "sha512-abc?opt" becomes
    // "sha512-abc".
    member = member.substr(0, member.find('?'));
    if (member == wanted) return true;
    i = end;
  }
  return false;
}

const std::vector<PinnedKey>& registryKeys() {
  static const std::vector<PinnedKey> keys = {
      {"SHA256:jl3bwswu80PjjokCgh0o2w5c2U4LhQAE57gj9cz1kzA",
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE1Olb3zMAFFxXKHiIkQO5cJ3Yhl5i6UPp+"
       "IhuteBJbuHcA5UogKo0EWtl"
       "WwW6KSaKoTNEYL7JlCQiVnkhBktUgg==",
       "2025-01-29T00:00:00.000Z"},
      {"SHA256:DhQ8wR5APBvFHLF/+Tc+AYvPOdTpcIDqOhxsBHRwC7U",
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY6Ya7W++7aUPzvMTrezH6Ycx3c+HOKYCcNGybJZSCJq/fd7Qa8uu"
       "AKtdIkUQtQiEKERhAmE5lMMJhP8OkDOa2g==",
       ""},
  };
  return keys;
}

SignatureCheck checkSignatures(const Value& signatures, std::string_view name,
                               std::string_view version, std::string_view integrity,
                               std::string_view published, const std::vector<PinnedKey>& keys) {
  if (!signatures.isArray() || signatures.asArray().empty()) return SignatureCheck::Unsigned;
  std::string message =
      std::string(name) + "@" + std::string(version) + ":" + std::string(integrity);
  bool verified = false;
  for (const Value& entry : signatures.asArray()) {
    const std::string& keyid = str(entry, "keyid");
    const std::string& sig = str(entry, "sig");
    for (const PinnedKey& key : keys) {
      // A key that has expired for this version is skipped just like a foreign one, so on its own
      // it leads to UnknownKeys and not to Failed.
      if (key.keyid != keyid || !trustedFor(key, published)) continue;
      // One bad signature decides the outcome at once, even when an earlier entry has already
      // verified.
      if (!verifies(key, message, sig)) return SignatureCheck::Failed;
      verified = true;
    }
  }
  return verified ? SignatureCheck::Verified : SignatureCheck::UnknownKeys;
}

}  // namespace brevant
