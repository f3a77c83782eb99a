// The dock's count and urgency for the application: the LauncherEntry "Update" signal on
// the session bus, which docks and panels that show counts listen for.
#pragma once

#include <cstdint>
#include <string>

namespace brevant::shell {

// Emits the update for application://<desktopEntry>.desktop: count, whether the count
// shows (count > 0) and urgency. Dropped quietly without a session bus.
void updateLauncherEntry(const std::string& desktopEntry, uint64_t count, bool urgent);

}  // namespace brevant::shell
