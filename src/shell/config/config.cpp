/*
 * Assembles the updater's settings from compiled-in constants; the environment can change only the
 * key, and only when BREVANT_TEST_UPDATE_KEY is defined.
 */
#include "shell/config/config.h"

namespace brevant::shell {

// Without that define, `env` is never called, hence the maybe_unused.
std::string updatePubkey([[maybe_unused]] const Environment& env) {
#ifdef BREVANT_TEST_UPDATE_KEY
  auto value = env(kUpdatePubkeySetting);
  if (value && !value->empty()) return *value;
#endif
  return std::string(kDefaultUpdatePubkey);
}

UpdaterSettings updaterSettings(const Environment& env) {
  return {{std::string(kUpdateEndpoint)}, updatePubkey(env), std::string(kInstallMode)};
}

}  // namespace brevant::shell
