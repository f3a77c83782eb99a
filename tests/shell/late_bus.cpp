// Preloaded into the shell by a test: holds back the indicator library's answer to its
// session-bus request until that library has asked for its proxy of the tray host. So the
// library hears of the tray host before it has its connection, the order a loaded machine
// can give it, every time rather than by chance. Only the library's first request is held;
// every other caller of the two functions is passed straight through.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fromIndicatorLibrary(const void* function) {
  Dl_info info{};
  return dladdr(function, &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

struct Held {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;  // the answer, once it came
  bool requested = false;  // the library's first request was seen
  bool released = false;  // the library asked for its proxy
};
Held held;

void deliver() {
  GAsyncResult* result = held.result;
  held.result = nullptr;
  held.callback(nullptr, result, held.data);
  g_object_unref(result);
}

void keepAnswer(GObject*, GAsyncResult* result, gpointer) {
  held.result = G_ASYNC_RESULT(g_object_ref(result));
  if (held.released) deliver();
}

// The shell's children (the server, the web view's processes) start without this library.
__attribute__((constructor)) void notForChildren() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!held.requested && type == G_BUS_TYPE_SESSION &&
      fromIndicatorLibrary(reinterpret_cast<const void*>(callback))) {
    held.requested = true;
    held.callback = callback;
    held.data = data;
    real(type, cancellable, keepAnswer, nullptr);
    return;
  }
  real(type, cancellable, callback, data);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags,
                                 GDBusInterfaceInfo* info, const gchar* name,
                                 const gchar* objectPath, const gchar* interfaceName,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                        const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (held.requested && !held.released &&
      fromIndicatorLibrary(reinterpret_cast<const void*>(callback))) {
    held.released = true;
    // After this call has returned, on the caller's own main loop.
    g_idle_add(
        +[](gpointer) -> gboolean {
          if (held.result) deliver();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  real(connection, flags, info, name, objectPath, interfaceName, cancellable, callback, data);
}
