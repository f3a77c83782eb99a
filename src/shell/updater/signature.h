// Minisign signatures checked with libsodium: the key's id must be the signature's, the
// signature covers the data itself (legacy "Ed") or its BLAKE2b-512 hash ("ED", the
// default of current signers), and the global signature covers the signature and the
// trusted comment, so a changed comment fails as a changed file does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant::shell {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// Reads a public key given as its base64 line ("RW..."), as the text of a key file
// (an untrusted comment line, then that line), or as that file text in base64.
Result<MinisignKey> parseMinisignKey(std::string_view text);

// Verifies the signature text (the four lines of a .minisig file, or that text in base64)
// of the data against the key; answers the trusted comment.
Result<std::string> verifyMinisign(std::string_view data, std::string_view signatureText,
                                   const MinisignKey& key);

}  // namespace brevant::shell
