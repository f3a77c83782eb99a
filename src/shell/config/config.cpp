#include "shell/config/config.h"

namespace brevant::shell {

std::string updatePubkey(const Environment& env) {
  auto value = env(kUpdatePubkeySetting);
  if (value && !value->empty()) return *value;
  return std::string(kDefaultUpdatePubkey);
}

UpdaterSettings updaterSettings(const Environment& env) {
  return {{std::string(kUpdateEndpoint)}, updatePubkey(env), std::string(kInstallMode)};
}

}  // namespace brevant::shell
