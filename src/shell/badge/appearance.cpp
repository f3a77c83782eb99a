/*
 * Keeps one flag, light or dark, in step with the desktop's settings portal over the session bus.
 * The constructor subscribes to the change signal and then sends one asynchronous Read; both paths
 * end in apply, which stores the flag and reports a flip. Both callbacks hold the bare watcher
 * pointer, so the destructor has to cut them off before the object goes.
 */
#include "shell/badge/appearance.h"

namespace brevant::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr guint32 kPreferLight = 2;

}  // namespace

AppearanceWatcher::AppearanceWatcher(std::function<void(bool light)> onChange)
    : onChange_(std::move(onChange)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the flag stays dark and the destructor finds nothing to release.
  if (!bus_) return;
  cancel_ = g_cancellable_new();
  // Subscribing ahead of Read leaves no gap in which a change could be missed.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
          gpointer self) {
        const char* ns = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // "&s" borrows from params, while "v" hands over a reference that must be released below.
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
          static_cast<AppearanceWatcher*>(self)->apply(value);
        }
        g_variant_unref(value);
      },
      this, nullptr);
  // Read answers the value inside a second variant.
  g_dbus_connection_call(
      bus_, kPortal, kPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        // A cancelled call still arrives here, perhaps after the watcher is gone, so self stays
        // untouched until a reply exists.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;  // no portal, or cancelled with the watcher
        GVariant* outer = nullptr;
        g_variant_get(reply, "(v)", &outer);
        GVariant* value = outer;
        if (g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT))
          value = g_variant_get_variant(outer);
        static_cast<AppearanceWatcher*>(self)->apply(value);
        if (value != outer) g_variant_unref(value);
        g_variant_unref(outer);
        g_variant_unref(reply);
      },
      this);
}

AppearanceWatcher::~AppearanceWatcher() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void AppearanceWatcher::apply(GVariant* value) {
  bool light = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) &&
               g_variant_get_uint32(value) == kPreferLight;
  // exchange gives the former flag: starting from false, a 2 calls onChange_(true) and a second 2
  // calls nothing.
  if (light_.exchange(light) != light) onChange_(light);
}

}  // namespace brevant::shell
