// The shell's web-view windows and what they share: a content manager of their own with
// the script message handler (one per window) and the window's page script with a fresh
// 32-byte secret, the navigation and new-window rules that keep a window on its origin and
// hand other web links to the system's opener, the window commands of the page scripts
// ("plugin:window|..."), and the lookup of a window by its label. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace brevant::shell {

class Shell;

enum class WindowKind {
  Main,  // "main": the server's page with `brevantDesktop`
  Pc,  // "pc-<port>": another PC's page with `brevantWindowControls`
  Popup,  // a same-origin pop-up of the main page: no bridge at all
};

// One web-view window; shared by the window and the callbacks that may outlive it.
struct WebWindow {
  Shell* shell = nullptr;
  WindowKind kind = WindowKind::Main;
  std::string label;  // "main", "pc-<port>", or "" for a pop-up
  std::string origin;  // the origin the window stays on and its script runs on
  std::string secret;  // the page script's secret (none for a pop-up)
  GtkWindow* window = nullptr;  // cleared when the window is destroyed
  WebKitWebView* view = nullptr;
  bool dark = true;  // the window's GTK theme variant
  // The last press of the primary button in the view, where a drag of the window starts.
  bool pressed = false;
  double pressX = 0, pressY = 0;
  guint32 pressTime = 0;
};

// Builds a window of the kind with its web view (bridged unless a pop-up), its rules and
// its background, registers it under its label and returns it unshown.
std::shared_ptr<WebWindow> buildWebWindow(Shell& shell, WindowKind kind, std::string label,
                                          std::string origin);

// The labelled window (main or a PC window), or null.
std::shared_ptr<WebWindow> windowLabelled(std::string_view label);

// Restores a window from the minimized state, shows it and gives it the focus.
void raiseWindow(GtkWindow* window);

// Sets the window's GTK dark or light variant.
void setWindowTheme(WebWindow& window, bool dark);

// The serialised origin of an address, "null" for an opaque one or a text that is no
// address.
std::string originOf(std::string_view url);

// Hands an http or https address to the system's opener (the program `xdg-open` found on
// PATH); any other scheme, and any failure, does nothing.
void openExternalLink(std::string_view url);

}  // namespace brevant::shell
