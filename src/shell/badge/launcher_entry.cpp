/*
 * Packs a count and an urgency flag into one D-Bus broadcast and waits until it has left the
 * process.
 */
#include "shell/badge/launcher_entry.h"

#include <gio/gio.h>

namespace brevant::shell {

void updateLauncherEntry(const std::string& desktopEntry, uint64_t count, bool urgent) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  std::string app = "application://" + desktopEntry + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The value travels as a signed 64-bit integer, so a count above INT64_MAX is capped; a bare
  // cast would make it negative.
  g_variant_builder_add(
      &props, "{sv}", "count",
      g_variant_new_int64(static_cast<gint64>(std::min<uint64_t>(count, INT64_MAX))));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(urgent));
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/brevant",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app.c_str(), &props), nullptr);
  // Emitting merely queues the message; the flush blocks until it is written, before the reference
  // goes.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace brevant::shell
