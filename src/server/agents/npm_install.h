// Installing agent programs from an npm registry: the package's document (its packument)
// is read, the tarball is streamed to disk and hashed on the way, its integrity and the
// registry's signature are checked, it is unpacked into a staging folder with every
// dangerous entry refused, the new version is run once with `--version`, and the
// `current` link is switched to it atomically while the previous version stays beside it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/problem.h"
#include "base/value.h"

namespace brevant {

// A registry signing key trusted for `dist.signatures`. `expires` is an RFC 3339 time or
// empty (no expiry); an expired key still vouches for versions published before it.
struct PinnedKey {
  std::string keyid;  // e.g. "SHA256:..."
  std::string publicKey;  // base64 of the DER SubjectPublicKeyInfo of a P-256 key
  std::string expires;
};

// Limits of one download. A registry that accepts no connection, or stops sending for
// `stall`, fails; a document (packument) also fails after `document` in all.
struct FetchLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::chrono::milliseconds document{std::chrono::seconds(300)};
};

// Where packages come from and whom to trust.
struct RegistryAccess {
  std::string registry;  // base address, e.g. "https://registry.npmjs.org"
  std::vector<PinnedKey> keys;  // trusted in addition to the compiled-in keys
  // Accept a version that carries no signature at all, for a registry or mirror that
  // serves none. Its integrity is still checked, and a signature that is present must
  // still verify. Off: such a version is refused.
  bool allowUnsigned = false;
  FetchLimits limits;
  std::stop_token stop;  // a stop request aborts any download in progress
};

// The registry address: the setting when given, else the `registry=` line of the
// user's ~/.npmrc (`home` is the user's home folder), else the public registry.
std::string registryAddress(const std::string& setting, const std::string& home);

// The package's document from the registry (GET <registry>/<name>, the scope's "/"
// escaped). No credentials are sent.
Result<Value> fetchPackument(const RegistryAccess& access, const std::string& name);

struct InstallRequest {
  RegistryAccess access;
  std::string name;  // the npm package, e.g. "@scope/tool-linux-x64"
  std::string version;  // the exact version to install
  std::string toolsDir;  // <data>/tools
  // The folder under toolsDir holding the versions and `current`; it also picks the texts
  // a refusal shows: "claude" Claude's, "codex" the signature's, any other (the private
  // Node.js and its parts) Node.js's
  std::string program;
  std::string executable;  // the program's path inside the package, e.g. "bin/tool"
  std::vector<std::string> env;  // the environment of the `--version` run
  std::chrono::milliseconds versionLimit{std::chrono::seconds(15)};
};

struct InstalledProgram {
  std::string version;  // the version installed
  std::string folder;  // <toolsDir>/<program>/<version>
  std::string executable;  // <toolsDir>/<program>/current/<executable>
  std::string previous;  // the version `current` named before, empty when none
  bool installedUnsigned = false;  // the version carried no signature (allowUnsigned)
};

// The file an install leaves in a version's folder when the version carried no signature.
inline constexpr std::string_view kUnsignedMark = ".brevant-unsigned";

// Whether the version `current` of <toolsDir>/<program> was installed without a signature.
bool currentInstalledUnsigned(const std::string& toolsDir, const std::string& program);

// Installs package `name` at `version` from the registry into <toolsDir>/<program>/:
// fetches the packument, verifies the tarball's integrity and signatures (a version
// without any is refused unless the access allows it), unpacks it,
// runs `<executable> --version`, and switches `current` to it. On any failure `current`
// is left as it was, nothing of the download remains, and the Problem's message is the
// text shown to the user.
Result<InstalledProgram> installPackage(const InstallRequest& request);

}  // namespace brevant
