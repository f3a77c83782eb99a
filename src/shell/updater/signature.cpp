/*
 * Reads minisign public keys and signatures and checks data against them with libsodium. Both
 * texts may come plain or with the whole text wrapped in base64. A check goes from the format to
 * the algorithm, the key id, the signature over the data and at last the second signature, which
 * covers the trusted comment. That comment is returned only when both signatures hold.
 */
#include "shell/updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"

namespace brevant::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two bytes of algorithm and eight of key id come first, then the key or the signature: 42 and 74
// bytes.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kMaxText = 64 * 1024;

bool sodiumReady() {
  // sodium_init answers 0 the first time, 1 when already done and -1 on failure. The static makes
  // it run once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into `text`, which must outlive them. A line end at the very end adds no empty
// line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = end + 1;
  }
  return out;
}

// The text itself when it starts with an untrusted comment, else its base64 decoding when
// that does; otherwise the text as it is.
std::string keyOrSignatureText(std::string_view text) {
  if (text.starts_with(kUntrustedPrefix)) return std::string(text);
  if (auto decoded = decodeBase64(text, kMaxText);
      decoded && decoded->starts_with(kUntrustedPrefix)) {
    return *decoded;
  }
  return std::string(text);
}

}  // namespace

Result<MinisignKey> parseMinisignKey(std::string_view text) {
  if (text.size() > kMaxText) return fail("the update key is not a minisign public key");
  std::string whole = keyOrSignatureText(text);
  std::string_view line = whole;
  if (whole.starts_with(kUntrustedPrefix)) {
    auto all = lines(whole);
    if (all.size() < 2) return fail("the update key is not a minisign public key");
    // Without a comment line the whole text is taken as the bare key.
    line = all[1];
  }
  // The limit is one byte above the right size, so a longer text cannot pass for one of exactly 42
  // bytes.
  auto raw = decodeBase64(line, kKeyBytes + 1);
  if (!raw || raw->size() != kKeyBytes || raw->substr(0, 2) != "Ed") {
    return fail("the update key is not a minisign public key");
  }
  MinisignKey key;
  std::copy_n(raw->data() + 2, 8, key.id.begin());
  std::copy_n(raw->data() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verifyMinisign(std::string_view data, std::string_view signatureText,
                                   const MinisignKey& key) {
  if (!sodiumReady()) return fail("signature check: no crypto library");
  if (signatureText.size() > kMaxText) return fail("the signature is not a minisign signature");
  std::string whole = keyOrSignatureText(signatureText);
  auto all = lines(whole);
  if (all.size() < 4 || !all[0].starts_with(kUntrustedPrefix) ||
      !all[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature");
  }
  auto sig = decodeBase64(all[1], kSignatureBytes + 1);
  auto global = decodeBase64(all[3], 65);
  if (!sig || sig->size() != kSignatureBytes || !global || global->size() != 64) {
    return fail("the signature is not a minisign signature");
  }
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail("the signature uses an unknown algorithm");
  }
  // The id only picks out a wrong key early with a clearer message; it proves nothing by itself.
  if (!std::equal(key.id.begin(), key.id.end(),
                  reinterpret_cast<const uint8_t*>(sig->data() + 2))) {
    return fail("the signature was made with another key than the update key");
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int verified;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (verified != 0) return fail("the package does not match its signature");
  std::string trusted(all[2].substr(kTrustedPrefix.size()));
  // The second signature covers the 64 signature bytes, without algorithm and id, followed by the
  // comment without its prefix. This ties the comment to this very signature.
  std::string covered(sig->substr(10, 64));
  covered += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0) {
    return fail("the trusted comment does not match its signature");
  }
  return trusted;
}

}  // namespace brevant::shell
