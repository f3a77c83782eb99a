/*
 * Sends encrypted Web Push messages signed with the server's own P-256 key. The key is read from
 * its file or made on first use, and a browser's subscription is checked before it becomes a flat
 * record. For each message, Send encrypts the note for the subscriber, signs a token for the
 * endpoint's origin, resolves and checks the endpoint's host, then posts to the addresses that
 * passed. The signing key lasts across messages, while the encryption key pair and salt are fresh
 * for each. Endpoint checks run twice: on the text when a subscription is taken in, and again with
 * resolved addresses when sending.
 */
#include "server/remote/push.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "net/fetch.h"
#include "net/url.h"
#include "server/remote/texts.h"

namespace brevant {

// Drops one reference; OpenSSL frees the key itself when the last reference goes.
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

// One deleter for the OpenSSL types used here: overload resolution on the pointer type picks the
// matching free call. A type without an overload fails to compile when put in Owned.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// The label for what i2d_PrivateKey writes for an EC key. Reading ignores the label, so it matters
// to other tools rather than to parsePushKey.
constexpr std::string_view kPemType = "EC PRIVATE KEY";

// The key type is tested first because the group name is read only from EC keys. The curve must be
// checked separately: decoding as EVP_PKEY_EC also accepts other curves, whose points and
// signatures don't fit the fixed 65 and 64 byte sizes used below.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

// The first PEM block of the text as a SEC 1 EC private key, whatever the block's type.
Result<PKey> parsePushKey(const std::string& text, const std::string& path) {
  // The BIO reads straight from the text without copying, so the text has to outlive it.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return fail("unreadable " + path);
  }
  // d2i_PrivateKey moves the pointer it is given past the bytes it read. Handing it a copy keeps
  // data at the start of the block, which OPENSSL_free needs.
  const unsigned char* p = data;
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key || !isP256(key.get())) return fail("no P-256 private key in " + path);
  return key;
}

// With der null, i2d_PrivateKey allocates the buffer itself, and it is released below whether or
// not the PEM write worked. An empty string means failure.
std::string pemOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return {};
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  std::string out;
  if (bio && PEM_write_bio(bio.get(), std::string(kPemType).c_str(), "", der, len) > 0) {
    char* mem = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO
    // goes.
    long n = BIO_get_mem_data(bio.get(), &mem);
    out.assign(mem, static_cast<size_t>(n));
  }
  OPENSSL_free(der);
  return out;
}

// Writes the new key beside the path and links it in under the name; the name is never
// replaced. Returns the key the file holds afterwards.
Result<PKey> makePushKey(const std::string& path) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot make a P-256 key");
  std::string pem = pemOf(key.get());
  if (pem.empty()) return fail("cannot encode the new key");
  std::string temp = path + ".tmp-" + uuid();
  // The full text is written under a unique name first, so the final name never points at a
  // half-written key.
  if (auto r = createExclusive(temp, pem); !r) return std::unexpected(r.error());
  // link fails with EEXIST when the name is taken, where a rename would replace the file. With two
  // starts at once, exactly one link succeeds and both end up with the same key.
  int rc = ::link(temp.c_str(), path.c_str());
  // Saved at once, because removing the temporary file can change errno.
  int e = errno;
  (void)removeFile(temp);
  if (rc != 0 && e == EEXIST) {
    // Another start made the key meanwhile: that one counts.
    auto text = readFile(path, 64 * 1024);
    if (!text) return std::unexpected(text.error());
    // The key generated above is dropped here; returning it would leave this process signing with
    // a key that is not in the file.
    return parsePushKey(*text, path);
  }
  if (rc != 0) return sysFail("link", path, e);
  // The new name is an entry in the directory, so it is the directory that is synced. A failure is
  // returned although the link is already in place; a later load then finds the file instead of
  // making another key.
  if (auto r = syncPath(dirName(path)); !r) return std::unexpected(r.error());
  return key;
}

std::string trimPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return std::string(text);
}

// Accepts base64url with or without padding, but only at the exact decoded size. A 65-byte point
// is 87 characters, or 88 with one '='; a 16-byte secret is 22, or 24 with two.
std::optional<std::string> subscriptionKey(std::string_view text, size_t size) {
  auto bytes = decodeBase64url(trimPadding(text));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// A public P-256 key from its uncompressed point; nothing when it is no point of the curve.
PKey pointKey(std::string_view point) {
  // The builder only refers to the point's bytes until OSSL_PARAM_BLD_to_param copies them, so the
  // point must stay valid up to there.
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Takes ownership before the public check, so a key refused there is freed on return.
  PKey owned(key);
  // fromdata checks that the point lies on the curve; the full public check also refuses
  // the point at infinity and points of small order.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// Both sides reach the same secret from their own private key and the other's public one. The
// first derive call asks only for the size, the second writes the secret, which for P-256 is the
// 32-byte x coordinate.
Result<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return fail("push: key agreement failed");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return fail("push: key agreement failed");
  }
  // The first call gives an upper bound and the second the length written, so the string is cut to
  // the latter.
  out.resize(len);
  return out;
}

// HKDF with SHA-256, extract and expand in one call. Failure gives an empty string instead of an
// error, so callers have to compare the length with the size they asked for.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t size) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  std::string out(size, '\0');
  if (!ctx) return {};
  char digestName[] = "SHA256";
  // These entries hold pointers, not copies, so the inputs must live until the derive call. The
  // casts are needed because the constructors take non-const pointers even for input. Size 0 for
  // the digest name means its length is taken from the terminating NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), size, params) != 1) {
    return {};
  }
  return out;
}

// Quotes and escapes the text, so note texts and subjects can be joined into hand-built JSON
// without breaking it.
std::string jsonText(std::string_view s) { return stringify(Value(std::string(s))); }

// Whether a numeric address may be dialled: a public one, or loopback where allowed.
bool allowedAddress(const net::IPAddress& address, bool loopback) {
  return net::publicAddress(address) || (loopback && net::loopbackAddress(address));
}

// Whether the endpoint's host may be dialled as written: not empty, not a name of this
// machine (unless loopback is allowed), and, written as a number, an allowed address.
bool allowedHost(std::string_view host, bool loopback) {
  if (host.empty()) return false;
  // A host written as a number is settled here by its address alone. For a name only the spelling
  // is judged; where it leads is checked in pushAddresses after the lookup.
  if (auto address = net::numericHost(host)) return allowedAddress(*address, loopback);
  return loopback || !net::localHostName(host);
}

// Whether the address writes its host after the scheme's "//": the parser reads
// "https:///name" as if the name were the host, which no push service address does.
bool hostWritten(std::string_view endpoint) {
  size_t slashes = endpoint.find("://");
  return slashes != std::string_view::npos && endpoint.size() > slashes + 3 &&
         endpoint[slashes + 3] != '/';
}

// A host name as libcurl looks it up without converting it: plain ASCII letters, digits,
// hyphens and dots. Another name could be turned into a different one (an international
// name into its ASCII form) after it was checked.
bool plainHostName(std::string_view host) {
  // Underscores, colons and brackets are refused too; addresses written as numbers have been dealt
  // with before this is called. The cast is needed because isalnum is undefined for negative char
  // values.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

}  // namespace

// Only an absent file leads to a new key. A file that can't be read or parsed is an error and
// stays untouched, since browsers tie a subscription to the public key it was made with and a
// replacement would cut them off.
Result<PKey> loadPushKey(const std::string& path) {
  auto file = readFileWithTime(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return makePushKey(path);
  return parsePushKey((*file)->text, path);
}

// The result is 65 bytes: the marker 4, then x and y at 32 bytes each. It sets the point format on
// the key itself, so the key is modified. Empty on failure.
std::string publicPoint(EVP_PKEY* key) {
  // Asked for in uncompressed form, whatever form the stored key had.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  unsigned char buf[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// Reads the flat record that pushSubscription returns, not the browser's form with its nested
// "keys". Nothing is checked here.
PushSubscription subscriptionOf(const Value& record) {
  return PushSubscription{str(record, "endpoint"), str(record, "p256dh"), str(record, "auth")};
}

Result<Value> pushSubscription(const Value& body, bool loopback) {
  const std::string& endpoint = str(body, "endpoint");
  auto url = net::parseURL(endpoint);
  // The parse result is tested before its fields are used. No name is looked up at this stage, so
  // a name that leads to a private address passes here and is refused when sending.
  if (endpoint.size() > 2000 || !url || url->scheme != "https" || !hostWritten(endpoint) ||
      !allowedHost(url->host, loopback)) {
    return fail(ErrorKind::Invalid, std::string(kPushBadEndpoint));
  }
  Value keys = obj(body, "keys");
  const std::string& p256dh = str(keys, "p256dh");
  const std::string& auth = str(keys, "auth");
  auto point = subscriptionKey(p256dh, 65);
  // The leading 4 marks an uncompressed point, and the size check before it guarantees that a
  // first byte exists. Whether the point lies on the curve shows only in pointKey, when a message
  // is encrypted.
  if (!point || (*point)[0] != 4 || !subscriptionKey(auth, 16)) {
    return fail(ErrorKind::Invalid, std::string(kPushBadKeys));
  }
  // The keys are kept as text just as they came, padding included; encryptPush decodes them again
  // through the same helper.
  return Value::object({{"endpoint", endpoint}, {"p256dh", p256dh}, {"auth", auth}});
}

// Title, body and tag are written even when empty, while sessionId and clear appear only when set,
// so the receiver can tell a plain note by their absence.
std::string noteJSON(const PushNote& note) {
  std::string out = "{\"title\":" + jsonText(note.title) + ",\"body\":" + jsonText(note.body) +
                    ",\"tag\":" + jsonText(note.tag);
  if (!note.sessionId.empty()) out += ",\"sessionId\":" + jsonText(note.sessionId);
  if (!note.clear.empty()) out += ",\"clear\":" + jsonText(note.clear);
  return out + "}";
}

// Two stages: the agreed secret and the subscriber's auth secret give ikm, then the message's salt
// turns ikm into the cipher key and nonce. Labels, key order and sizes must match what the browser
// computes, or it can't decrypt.
PushKeys derivePushKeys(std::string_view ecdhSecret, std::string_view authSecret,
                        std::string_view subscriberPublic, std::string_view ownPublic,
                        std::string_view salt) {
  // The NUL is part of the label and is added separately, since a string built from a literal
  // stops at the first NUL. With two 65-byte points the info is 14 + 65 + 65 = 144 bytes,
  // subscriber first.
  std::string keyInfo = std::string("WebPush: info") + '\0';
  keyInfo.append(subscriberPublic);
  keyInfo.append(ownPublic);
  PushKeys k;
  k.ikm = hkdf(authSecret, ecdhSecret, keyInfo, 32);
  k.cek = hkdf(salt, k.ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  k.nonce = hkdf(salt, k.ikm, std::string("Content-Encoding: nonce") + '\0', 12);
  return k;
}

// Builds the whole body: salt (16), record size (4), key length (1), own public key (65),
// ciphertext, tag (16). The result depends only on the arguments, so a caller must not reuse a
// salt with the same secrets: that repeats the key and nonce, which breaks GCM.
Result<std::string> sealPush(std::string_view payload, std::string_view ecdhSecret,
                             std::string_view authSecret, std::string_view subscriberPublic,
                             std::string_view ownPublic, std::string_view salt) {
  if (salt.size() != 16 || ownPublic.size() != 65) return fail("push: bad salt or key");
  PushKeys k = derivePushKeys(ecdhSecret, authSecret, subscriberPublic, ownPublic, salt);
  // hkdf reports failure as an empty string, which these length checks turn into an error.
  if (k.cek.size() != 16 || k.nonce.size() != 12) return fail("push: key derivation failed");
  std::string plain(payload);
  plain += '\x02';  // the last record's delimiter, no padding
  std::string out(salt);
  // The explicit length is required: the literal starts with a NUL and would otherwise give an
  // empty string.
  out += std::string("\x00\x00\x10\x00", 4);  // record size 4096
  out += static_cast<char>(65);
  out.append(ownPublic);
  size_t header = out.size();
  // Sized in full before dst is taken, because growing the string later could move it. A 100-byte
  // payload gives an 86-byte header, 101 bytes with the delimiter and a 16-byte tag: 203 in all.
  out.resize(header + plain.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + header);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // GCM adds no block padding, so the ciphertext is as long as the plaintext and the tag goes
  // right after it. The tag can be read only once EncryptFinal has run.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(k.cek.data()),
                         reinterpret_cast<const unsigned char*>(k.nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size()) != 1) {
    return fail("push: encryption failed");
  }
  return out;
}

Result<std::string> encryptPush(std::string_view payload, std::string_view p256dh,
                                std::string_view auth) {
  auto point = subscriptionKey(p256dh, 65);
  auto secret = subscriptionKey(auth, 16);
  if (!point || !secret) return fail("push: undecodable subscription key");
  PKey peer = pointKey(*point);
  if (!peer) return fail("push: the subscription key is no P-256 point");
  // A new key pair for each message; its public half travels in the body so the subscriber can
  // compute the same secret, and the private half is freed on return.
  PKey own(EVP_EC_gen("P-256"));
  if (!own) return fail("push: cannot make a key");
  auto shared = ecdh(own.get(), peer.get());
  if (!shared) return std::unexpected(shared.error());
  std::string salt(16, '\0');
  randomBytes(salt.data(), salt.size());
  return sealPush(payload, *shared, *secret, *point, publicPoint(own.get()), salt);
}

// Push services accept at most 32 base64url characters as a topic, hence the cut. Equal texts give
// equal topics, which lets a newer message replace an undelivered one.
std::string pushTopic(std::string_view text) { return base64url(sha256(text)).substr(0, 32); }

bool phoneApp(const PushSubscription& subscription) {
  return subscription.endpoint.find("/push/fcm/") != std::string::npos;
}

// Gives the addresses the request may connect to. An empty list is a success and means the host is
// itself a permitted numeric address; a lookup that finds nothing is an error, so the two can't be
// confused.
Result<std::vector<std::string>> pushAddresses(const std::string& endpoint,
                                               const PushReach& reach) {
  auto url = net::parseURL(endpoint);
  if (!url || !hostWritten(endpoint)) return fail("push: the endpoint does not parse");
  if (!allowedHost(url->host, reach.loopback)) {
    return fail("push: the endpoint names this machine or a private network");
  }
  if (net::numericHost(url->host)) return std::vector<std::string>{};
  if (!plainHostName(url->host)) return fail("push: the endpoint's host name is not plain ASCII");
  if (!reach.resolve) return fail("push: no resolver");
  auto found = reach.resolve(url->host);
  if (!found) return fail("push: " + found.error().Message);
  std::vector<std::string> out;
  for (const net::IPAddress& address : *found) {
    // One forbidden address refuses the whole endpoint, even next to public ones, instead of being
    // left out of the list.
    if (!allowedAddress(address, reach.loopback)) {
      return fail("push: the endpoint's host resolves to a private address");
    }
    out.push_back(address.text());
  }
  if (out.empty()) return fail("push: the endpoint's host has no address");
  return out;
}

PushSender::PushSender(PKey key, std::string subject, std::chrono::milliseconds limit,
                       PushReach reach)
    : key_(std::move(key)), subject_(std::move(subject)), limit_(limit), reach_(std::move(reach)) {
  // Read from key_, as the parameter has already been moved from. Computed once, since each
  // request's Authorization header carries it.
  public_ = base64url(publicPoint(key_.get()));
}

// Makes a signed JWT that names the push service's origin, so the token is of no use at another
// service. The time is in seconds.
Result<std::string> PushSender::vapid(const std::string& endpoint, int64_t now) const {
  auto url = net::parseURL(endpoint);
  if (!url) return fail("push: the endpoint does not parse");
  std::string audience = url->scheme + "://" + url->host;
  // The port is part of the origin only when the endpoint has one; the path is left out.
  if (url->hasPort) audience += ":" + url->port;
  std::string claims = "{\"aud\":" + jsonText(audience) +
                       ",\"exp\":" + std::to_string(now + 12 * 3600) +
                       ",\"sub\":" + jsonText(subject_) + "}";
  std::string input = base64url(R"({"typ":"JWT","alg":"ES256"})") + "." + base64url(claims);
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  size_t len = 0;
  // With no buffer, EVP_DigestSign only reports the largest possible size. The second call signs
  // and sets len to the real length, which varies because DER drops leading zeros.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return fail("push: signing failed");
  }
  std::string der(len, '\0');
  auto* derBytes = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(md.get(), derBytes, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return fail("push: signing failed");
  }
  const unsigned char* p = derBytes;
  // ES256 wants r and s as plain 32-byte numbers, while OpenSSL signs in DER, so the signature is
  // taken apart and written anew.
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail("push: signing failed");
  // r and s each fill 32 bytes, left-padded: a shorter number is no shorter field.
  unsigned char rs[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32) {
    return fail("push: signing failed");
  }
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(rs), 64));
}

Result<> PushSender::Send(const PushSubscription& subscription, const PushNote& note,
                          std::stop_token stop) const {
  // Everything that can fail locally is done before the request, so an unusable key or a refused
  // host sends nothing.
  auto body = encryptPush(noteJSON(note), subscription.p256dh, subscription.auth);
  if (!body) return std::unexpected(body.error());
  auto token = vapid(subscription.endpoint, static_cast<int64_t>(std::time(nullptr)));
  if (!token) return std::unexpected(token.error());
  // The host is resolved and checked here, and the request goes to those addresses only.
  auto addresses = pushAddresses(subscription.endpoint, reach_);
  if (!addresses) return std::unexpected(addresses.error());
  // A note for session "7" and one that clears "7" both give "session:7", so the clearing note
  // replaces a message still waiting. Other notes share a topic by their tag.
  std::string topic = !note.sessionId.empty() || !note.clear.empty()
                          ? "session:" + note.sessionId + note.clear
                          : note.tag;
  net::ServiceOptions options;
  options.total = limit_;
  options.maxBytes = kPushAnswerBytes;
  options.stop = std::move(stop);
  // Empty for a numeric host, which pushAddresses has already checked.
  options.connectTo = std::move(*addresses);
  // A test's push service is trusted through the file OpenSSL's own variable names.
  if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr) options.caFile = trust;
  // A TTL of 86400 seconds lets the service hold the message for one day while the device is
  // offline. The token and k must come from the same key, or the service can't verify the
  // signature.
  net::ServiceRequest request{
      .method = "POST",
      .address = subscription.endpoint,
      .headers = {{"Content-Type", "application/octet-stream"},
                  {"Content-Encoding", "aes128gcm"},
                  {"TTL", "86400"},
                  {"Urgency", "high"},
                  {"Topic", pushTopic(topic)},
                  {"Authorization", "vapid t=" + *token + ", k=" + public_}},
      .body = std::move(*body),
  };
  auto answer = net::serviceRequest(request, options);
  // Status 0 means there was no HTTP answer. The text "request stopped" is passed on without a
  // prefix, so a stop stays distinguishable from a network failure.
  if (answer.status == 0) {
    std::string why = answer.error ? answer.error->Message : std::string("no answer");
    return fail(why == "request stopped" ? why : "request failed: " + why);
  }
  // Both codes mean the subscription no longer exists, so they get a fixed text of their own
  // instead of the service's answer.
  if (answer.status == 404 || answer.status == 410) {
    return failRemote(answer.status, std::string(kSubscriptionGone),
                      std::string(kSubscriptionGone));
  }
  // Status 0 has been handled above. Redirects count as failures, like the 4xx and 5xx answers.
  if (answer.status < 300) return {};
  std::string line = answer.statusLine + " " + std::string(trim(answer.body));
  // The outer trim removes the joining space when the answer has no body.
  return failRemote(answer.status, std::string(trim(line)));
}

}  // namespace brevant
