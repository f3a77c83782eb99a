#include "hostlink/identity.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/files.h"
#include "base/value.h"

namespace brevant::hostlink {

std::string Identity::HostID() const { return base64url(std::string_view(Sign).substr(32)); }

std::string Identity::PublicKey() const { return base64url(Noise.publicKey); }

std::string Identity::SignBytes(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(Sign.data()));
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

namespace {

Result<Identity> parseIdentity(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail("hostlink: unreadable identity file: " + doc.error().Message);
  if (!doc->isObject()) return fail("hostlink: unreadable identity file: not an object");
  auto seed = decodeBase64url(doc->get("sign").asString());
  auto noise = decodeBase64url(doc->get("noise").asString());
  if (!doc->get("sign").isString() || !doc->get("noise").isString() || !seed ||
      seed->size() != crypto_sign_SEEDBYTES || !noise) {
    return fail("hostlink: damaged identity file");
  }
  auto pair = tunnel::KeyFromPrivate(*noise);
  if (!pair) return std::unexpected(pair.error());
  Identity id;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed->data()));
  id.Sign.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  sodium_memzero(sk, sizeof sk);
  id.Noise = std::move(*pair);
  return id;
}

// Makes a new identity and links its file in place. The file is written in full under a
// temporary name (0600 from creation, synced) and then hard-linked to the target name,
// which fails rather than replaces when another start wrote an identity meanwhile: that
// one is loaded instead, so two starts never end with two identities.
Result<Identity> createIdentity(const std::string& path) {
  if (sodium_init() < 0) return fail("hostlink: no random source");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  tunnel::KeyPair noise = tunnel::GenerateKey();
  std::string text = "{\"sign\":\"" +
                     base64url(std::string_view(reinterpret_cast<const char*>(sk), 32)) +
                     "\",\"noise\":\"" + base64url(noise.privateKey) + "\"}";
  sodium_memzero(sk, sizeof sk);
  std::string dir = dirName(path);
  if (auto made = makeDirs(dir); !made) return std::unexpected(made.error());
  std::string temp = path + ".tmp-" + uuid();
  if (auto written = createExclusive(temp, text); !written) {
    return std::unexpected(written.error());
  }
  int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked == EEXIST) {
    auto existing = readFile(path, 1 << 16, true);
    if (!existing) return std::unexpected(existing.error());
    return parseIdentity(*existing);
  }
  if (linked != 0) return sysFail("hostlink: cannot save identity", path, linked);
  if (auto synced = syncPath(dir); !synced) return std::unexpected(synced.error());
  return parseIdentity(text);
}

}  // namespace

Result<Identity> LoadIdentity(const std::string& path) {
  auto existing = readFileWithTime(path);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return createIdentity(path);
  return parseIdentity((*existing)->text);
}

}  // namespace brevant::hostlink
