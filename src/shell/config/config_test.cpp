#include "shell/config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "base/web_url.h"

namespace brevant::shell {
namespace {

Environment envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The setting is read only by a test build (shipped_key_test.cpp covers the other kind).
#ifdef BREVANT_TEST_UPDATE_KEY
constexpr bool kKeySettingRead = true;
#else
constexpr bool kKeySettingRead = false;
#endif

TEST(UpdaterSettings, TheKeySettingReplacesTheMakersKeyOnlyWhenItHoldsText) {
  struct Row {
    std::optional<std::string> setting;
    std::string key;
  };
  const Row rows[] = {
      {std::nullopt, std::string(kDefaultUpdatePubkey)},
      {"", std::string(kDefaultUpdatePubkey)},
      {"dGVzdCBrZXk=", kKeySettingRead ? "dGVzdCBrZXk=" : std::string(kDefaultUpdatePubkey)},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string, std::less<>> vars{{"BREVANT_UPDATE_URL", "x"}};
    if (row.setting) vars.emplace("BREVANT_UPDATE_PUBKEY", *row.setting);
    auto settings = updaterSettings(envOf(vars));
    EXPECT_EQ(settings.pubkey, row.key) << row.setting.value_or("(unset)");
    EXPECT_EQ(updatePubkey(envOf(vars)), row.key);
  }
}

TEST(UpdaterSettings, TheEndpointIsOneHttpsAddressOfTheManifest) {
  auto settings = updaterSettings(envOf({}));
  ASSERT_EQ(settings.endpoints.size(), 1u);
  auto url = parseWebURL(settings.endpoints[0]);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->pathname(), "/updates/latest.json");
  EXPECT_EQ(settings.installMode, "quiet");
}

// The maker's key is a whole minisign public-key file in base64: its comment names the
// key id that the key line carries, so a signature made by that key can be matched to it.
TEST(UpdaterSettings, TheMakersKeyIsAMinisignPublicKeyFile) {
  ASSERT_EQ(kDefaultUpdatePubkey.size(), 152u);
  auto file = decodeBase64(kDefaultUpdatePubkey);
  ASSERT_TRUE(file);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(prefix)) << *file;
  auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string keyId = file->substr(prefix.size(), newline - prefix.size());
  ASSERT_EQ(keyId.size(), 16u);
  std::string keyLine = file->substr(newline + 1);
  ASSERT_TRUE(keyLine.ends_with('\n'));
  keyLine.pop_back();
  auto key = decodeBase64(keyLine);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);  // "Ed", the 8-byte key id, the 32-byte Ed25519 key
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment writes the id as a little-endian number in upper-case hexadecimal.
  std::string idHex;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 9; i >= 2; --i) {
    auto b = static_cast<unsigned char>((*key)[size_t(i)]);
    idHex += kHex[b >> 4];
    idHex += kHex[b & 15];
  }
  EXPECT_EQ(idHex, keyId);
}

}  // namespace
}  // namespace brevant::shell
