// shell_config: the desktop shell's compiled-in configuration. The product's name, version
// and identifier, the self-updater's settings, the compiler of the URL patterns that admit
// pages, and the table of which page in which window may call which command. Links base
// only, so every piece is tested without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::shell {

inline constexpr std::string_view kProductName = "Brevant Code";
inline constexpr std::string_view kMainBinaryName = "BrevantCode";
// The package version. Only the program's own files use it: a test build compiles the same
// program a second time with a later version (BREVANT_SHELL_VERSION) to update to, so the
// constant has internal linkage and the libraries never read it.
#ifndef BREVANT_SHELL_VERSION
#define BREVANT_SHELL_VERSION "0.2.36"
#endif
constexpr std::string_view kVersion = BREVANT_SHELL_VERSION;
inline constexpr std::string_view kIdentifier = "dev.brevant.app";
inline constexpr std::string_view kPackageName = "brevant-code";
inline constexpr std::string_view kDescription =
    "브레반트 코드 desktop shell: one window around the PC server's screen";

// Where the release manifest is fetched from unless an update address replaces it.
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.brevant.dev/updates/latest.json";
// The setting that replaces the key against which downloaded updates are verified, read
// only by a test build (the build option BREVANT_TEST_UPDATE_KEY), so that the tests can
// sign releases with keys of their own. A shipped shell always uses the maker's key.
inline constexpr std::string_view kUpdatePubkeySetting = "BREVANT_UPDATE_PUBKEY";
// The maker's minisign public key: the base64 form of the whole public-key file (its
// untrusted comment naming the key id, then the key line).
inline constexpr std::string_view kDefaultUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODMxNDUyRDlGODdEMjM4NgpSV1NHSTMzNDJW"
    "SVVnMzd2ZzF2UUU3OGJwMEVPakNQdUF5dTFIc24wYkxIUG9lb3BoZjhiWDNvaAo=";
// Installers run without any user interface.
inline constexpr std::string_view kInstallMode = "quiet";

// Reads one environment variable: none when it is not set at all.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The self-updater's settings. Update addresses are fetched over https; plain http is
// accepted only to this machine itself (an update address on the local server).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release manifest's addresses, tried in order
  std::string pubkey;  // base64 of a minisign public-key file
  std::string installMode;  // "quiet"
};

// The verification key: the maker's key; in a test build, the setting's value instead when
// it is set and not empty.
std::string updatePubkey(const Environment& env);

// The updater's settings, with the key read through updatePubkey.
UpdaterSettings updaterSettings(const Environment& env);

}  // namespace brevant::shell
