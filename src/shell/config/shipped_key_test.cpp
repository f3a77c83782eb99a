// Built from the configuration's sources without the test build's option, as a shipped
// shell is.
#include <gtest/gtest.h>

#include <map>

#include "shell/config/config.h"

namespace brevant::shell {
namespace {

TEST(ShippedUpdateKey, TheKeySettingIsIgnored) {
  for (std::optional<std::string> setting :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("dGVzdCBrZXk=")}) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    Environment env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "BREVANT_UPDATE_PUBKEY") return setting;
      return std::nullopt;
    };
    EXPECT_EQ(updatePubkey(env), kDefaultUpdatePubkey);
    EXPECT_EQ(updaterSettings(env).pubkey, kDefaultUpdatePubkey);
  }
}

}  // namespace
}  // namespace brevant::shell
