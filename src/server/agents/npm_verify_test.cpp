/*
 * Exercises the digest, the integrity comparison and the signature outcomes without network
 * access, using the compiled-in keys and made-up signatures. The signature cases cover Failed,
 * Unsigned and UnknownKeys.
 */
#include "server/agents/npm_verify.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace brevant {
namespace {

std::string sha512(std::string_view data) {
  Sha512Stream s;
  // Two updates show that the digest does not depend on how the data is cut. The input needs at
  // least three characters, since substr(3) throws on anything shorter.
  s.update(data.substr(0, 3));
  s.update(data.substr(3));
  return s.finish();
}

TEST(Integrity, OnlyTheSha512MemberOfTheDigestCounts) {
  std::string digest = sha512("tarball bytes");
  std::string sri = "sha512-" + base64(digest);
  std::string other = "sha512-" + base64(sha512("other bytes"));
  EXPECT_TRUE(integrityMatches(sri, digest));
  EXPECT_TRUE(integrityMatches("sha1-abc " + sri + "?opt", digest));
  EXPECT_FALSE(integrityMatches(other, digest));
  // The right digest under another algorithm's label must still be refused.
  EXPECT_FALSE(integrityMatches("sha256-" + base64(digest), digest));
  EXPECT_FALSE(integrityMatches("", digest));
}

// The compiled-in keys decode as P-256 keys; a signature under a pinned key's id that does
// not verify is a failure, not an unknown key, and a stranger's key is unknown.
TEST(Signatures, PinnedKeysDecideAndStrangersAreUnknown) {
  ASSERT_FALSE(registryKeys().empty());
  for (const PinnedKey& key : registryKeys()) {
    auto der = std::string();
    der.resize(key.publicKey.size());
    // EVP_DecodeBlock counts "=" padding as zero bytes, so n can exceed the real DER length by up
    // to two; d2i_PUBKEY stops at the end of the structure.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(key.publicKey.data()),
                            static_cast<int>(key.publicKey.size()));
    ASSERT_GT(n, 0) << key.keyid;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, n);
    ASSERT_NE(pkey, nullptr) << key.keyid;
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), 256) << key.keyid;
    EVP_PKEY_free(pkey);
  }
  // The last key has no expiry, so the 2026 publication date leaves it trusted and the check
  // reaches the signature itself. An expired key would give UnknownKeys here.
  Value sigs = parseObj(R"({"s": [{"keyid": ")" + registryKeys().back().keyid +
                        R"(", "sig": "MEUCIQDfake"}]})")["s"];
  EXPECT_EQ(checkSignatures(sigs, "a", "1.0.0", "sha512-x", "2026-01-01T00:00:00Z", registryKeys()),
            SignatureCheck::Failed);
  EXPECT_EQ(checkSignatures(Value::array(), "a", "1.0.0", "sha512-x", "", registryKeys()),
            SignatureCheck::Unsigned);
  Value stranger = parseObj(R"({"s": [{"keyid": "SHA256:nobody", "sig": "MEUCIQDfake"}]})")["s"];
  EXPECT_EQ(checkSignatures(stranger, "a", "1.0.0", "sha512-x", "", registryKeys()),
            SignatureCheck::UnknownKeys);
}

}  // namespace
}  // namespace brevant
