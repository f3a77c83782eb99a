#include "shell/bridge/web_window.h"

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/files.h"
#include "base/web_url.h"
#include "shell/bridge/dispatcher.h"
#include "shell/bridge/page_script.h"
#include "shell/bridge/theme_variant.h"
#include "shell/config/permissions.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

constexpr const char* kProfileFolder = "webview";
constexpr const char* kWindowCommandPrefix = "plugin:window|";
constexpr const char* kConsoleSetting = "BREVANT_SHELL_CONSOLE";
constexpr size_t kSecretBytes = 32;
constexpr GdkRGBA kBackground = {25 / 255.0, 25 / 255.0, 25 / 255.0, 1};
constexpr double kZoomStep = 1.1, kZoomMin = 0.3, kZoomMax = 5;

std::map<std::string, std::shared_ptr<WebWindow>, std::less<>>& labelled() {
  static std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
  return windows;
}

// A copy keeps its cookies and storage in its own data folder, apart from the default
// instance's and other copies'; all of its windows share that one profile.
WebKitWebContext* copyContext(const Shell& shell) {
  static WebKitWebContext* context = [&] {
    std::string base = joinPath(shell.settings().dataDir, kProfileFolder);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                        joinPath(base, "cache").c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return made;
  }();
  return context;
}

bool secretMatches(const Value& sent, std::string_view secret) {
  if (!sent.isString() || sent.asString().size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(sent.asString()[i] ^ secret[i]);
  }
  return diff == 0;
}

// The web view a call came from, asked for its address on the UI thread.
class BridgedView : public CallingView {
 public:
  BridgedView(Shell& shell, const std::shared_ptr<WebWindow>& window)
      : shell_(shell), label_(window->label), window_(window) {}
  const std::string& label() const override { return label_; }
  std::optional<std::string> currentURL() const override {
    std::optional<std::string> url;
    shell_.postAndWait([&] {
      auto window = window_.lock();
      if (!window || !window->view) return;
      if (const char* uri = webkit_web_view_get_uri(window->view)) url = uri;
    });
    return url;
  }

 private:
  Shell& shell_;
  std::string label_;
  std::weak_ptr<WebWindow> window_;
};

// The page's side of one call: the kept reply and the script context its answer is made in.
struct Reply {
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers travel to the page as one JSON text, {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, which the page script turns into the promise's value or its
// rejection with the plain text.
Answer answerTo(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context) {
  auto kept = std::make_shared<Reply>(reply, context);
  return Answer([&shell, kept](Result<Value> outcome) mutable {
    Value envelope = outcome ? Value::object({{"ok", true}, {"value", *outcome}})
                             : Value::object({{"ok", false}, {"error", outcome.error().Message}});
    shell.post([kept = std::move(kept), text = stringify(envelope)] {
      JSCValue* value = jsc_value_new_string(kept->context, text.c_str());
      webkit_script_message_reply_return_value(kept->reply, value);
      g_object_unref(value);
    });
  });
}

void toggleMaximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// The window commands of the page scripts. They act on the window that sent them.
void windowCommand(WebWindow& w, std::string_view command, Answer& answer) {
  GtkWindow* window = w.window;
  if (!window) {
    answer.fail(std::string(kWindowMissing));
    return;
  }
  if (command == "minimize") {
    gtk_window_iconify(window);
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    toggleMaximize(window);
  } else if (command == "close") {
    // The close request runs after the answer, as a person's would.
    GtkWidget* widget = GTK_WIDGET(window);
    g_object_ref(widget);
    w.shell->post([widget] {
      if (gtk_widget_get_realized(widget) || gtk_widget_get_visible(widget)) {
        gtk_window_close(GTK_WINDOW(widget));
      }
      g_object_unref(widget);
    });
  } else if (command == "is_maximized") {
    answer.succeed(static_cast<bool>(gtk_window_is_maximized(window)));
    return;
  } else if (command == "start_dragging") {
    if (w.pressed) {
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, static_cast<gint>(w.pressX),
                                 static_cast<gint>(w.pressY), w.pressTime);
    }
  } else {
    answer.fail("Command " + std::string(kWindowCommandPrefix) + std::string(command) +
                " not found");
    return;
  }
  answer.succeed(nullptr);
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const auto& w = *static_cast<std::shared_ptr<WebWindow>*>(data);
  Answer answer = answerTo(*w->shell, reply, jsc_value_get_context(value));
  Value message;
  if (char* json = jsc_value_to_json(value, 0)) {
    message = parse(json).value_or(Value());
    g_free(json);
  }
  Value command = message.get("command");
  std::string name = command.isString() ? command.asString() : std::string();
  // Only the window's own page script knows the secret: frames, and other documents that
  // reach the handler, are refused as the table refuses a call.
  if (!secretMatches(message.get("secret"), w->secret) || !w->view) {
    answer.fail(aclRefusal(name));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  if (auto admitted = admitCommand(w->label, uri ? uri : "", name); !admitted) {
    answer.fail(admitted.error().Message);
    return TRUE;
  }
  if (name.starts_with(kWindowCommandPrefix)) {
    windowCommand(*w, std::string_view(name).substr(std::string_view(kWindowCommandPrefix).size()),
                  answer);
    return TRUE;
  }
  CommandCall call{name, std::make_shared<BridgedView>(*w->shell, w), message.get("args"),
                   std::move(answer)};
  if (!commandDispatcher(*w->shell, call)) call.answer.fail("Command " + name + " not found");
  return TRUE;
}

// A content manager of the window's own: its page script and the bridge's handler.
WebKitUserContentManager* bridgedContent(const std::shared_ptr<WebWindow>& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (w->kind == WindowKind::Popup) return content;
  w->secret = randomToken(kSecretBytes);
  std::string source = w->kind == WindowKind::Main ? mainPageScript(w->origin, w->secret)
                                                   : pcPageScript(w->origin, w->secret);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect_data(
      content, "script-message-with-reply-received", G_CALLBACK(onMessage),
      new std::shared_ptr<WebWindow>(w),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WebWindow>*>(data); },
      GConnectFlags{});
  return content;
}

// Documents a frame makes in place ("about:srcdoc", "about:blank") load nothing from
// anywhere; only addresses that leave the page are judged by origin.
bool inPlace(std::string_view url) { return url.starts_with("about:"); }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* w = static_cast<WebWindow*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (originOf(url) == w->origin || inPlace(url)) {
    webkit_policy_decision_use(decision);
  } else {
    openExternalLink(url);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  bool same = originOf(url) == w->origin;
  if (!same) openExternalLink(url);
  // A window onto another PC never opens another window.
  if (!same || w->kind == WindowKind::Pc) return nullptr;
  // A same-origin pop-up opens in a window of its own. WebKit would make a related view
  // share the opener's content manager, and with it the bridge's handler and page script,
  // so the pop-up is an unrelated view with a content manager of its own, without any; the
  // page's window.open therefore gets no window object back.
  auto popup = buildWebWindow(*w->shell, WindowKind::Popup, "", w->origin);
  g_signal_connect(popup->view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);
  webkit_web_view_load_uri(popup->view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(popup->window));
  return nullptr;
}

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->pressed = true;
    w->pressX = event->x_root;
    w->pressY = event->y_root;
    w->pressTime = event->time;
  }
  return FALSE;
}

void zoomBy(WebKitWebView* view, double factor) {
  double level = factor == 0 ? 1 : webkit_web_view_get_zoom_level(view) * factor;
  webkit_web_view_set_zoom_level(view, std::clamp(level, kZoomMin, kZoomMax));
}

// Ctrl with +, - or 0 zooms a PC window's page in, out or back.
gboolean onZoomKey(GtkWidget* view, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoomBy(WEBKIT_WEB_VIEW(view), kZoomStep);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      zoomBy(WEBKIT_WEB_VIEW(view), 1 / kZoomStep);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      zoomBy(WEBKIT_WEB_VIEW(view), 0);
      return TRUE;
    default:
      return FALSE;
  }
}

// Ctrl with the mouse wheel zooms a PC window's page.
gboolean onZoomScroll(GtkWidget* view, GdkEventScroll* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP) dy = -1;
  if (event->direction == GDK_SCROLL_DOWN) dy = 1;
  if (event->direction == GDK_SCROLL_SMOOTH) dy = event->delta_y;
  if (dy < 0) zoomBy(WEBKIT_WEB_VIEW(view), kZoomStep);
  if (dy > 0) zoomBy(WEBKIT_WEB_VIEW(view), 1 / kZoomStep);
  return TRUE;
}

// The main window keeps files dragged in from outside away from its page; drags that start
// inside the page itself go on as usual.
gboolean onOutsideDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                             gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean onOutsideDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

void paintBackground(GtkWidget* window) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* made = gtk_css_provider_new();
    gtk_css_provider_load_from_data(made, "window.brevant-web { background-color: #191919; }", -1,
                                    nullptr);
    return made;
  }();
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(style, "brevant-web");
}

}  // namespace

std::string originOf(std::string_view url) {
  std::optional<WebURL> parsed = parseWebURL(url);
  return parsed ? parsed->origin() : "null";
}

void openExternalLink(std::string_view url) {
  std::optional<WebURL> parsed = parseWebURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return;
  std::string href = parsed->href();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), href.data(), nullptr};
  // Without a pid asked for, GLib reaps the opener itself.
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

std::shared_ptr<WebWindow> buildWebWindow(Shell& shell, WindowKind kind, std::string label,
                                          std::string origin) {
  auto w = std::make_shared<WebWindow>();
  w->shell = &shell;
  w->kind = kind;
  w->label = std::move(label);
  w->origin = std::move(origin);

  WebKitUserContentManager* content = bridgedContent(w);
  if (shell.settings().copyInstance) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", copyContext(shell),
                                           "user-content-manager", content, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  }
  g_object_unref(content);
  if (processEnvironment(kConsoleSetting) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(w->view), TRUE);
  }
  webkit_web_view_set_background_color(w->view, &kBackground);
  // The main page may open its own pop-ups from script, not only from a click.
  if (kind != WindowKind::Pc) {
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(w->view), TRUE);
  }

  GtkWidget* window = kind == WindowKind::Main ? gtk_application_window_new(shell.application())
                                               : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (kind != WindowKind::Main) gtk_window_set_application(GTK_WINDOW(window), shell.application());
  w->window = GTK_WINDOW(window);
  paintBackground(window);
  if (kind != WindowKind::Popup) {
    // No native title bar: an empty custom title bar leaves the window's resize edges.
    gtk_window_set_titlebar(GTK_WINDOW(window), gtk_drawing_area_new());
    GdkGeometry least{};
    least.min_width = 380;
    least.min_height = 500;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), kind == WindowKind::Main ? 1440 : 1280,
                                kind == WindowKind::Main ? 940 : 860);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(onCreate), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(onPress), w.get());
  if (kind == WindowKind::Pc) {
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(onZoomKey), nullptr);
    g_signal_connect(w->view, "scroll-event", G_CALLBACK(onZoomScroll), nullptr);
  } else {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(onOutsideDragMotion), nullptr);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(onOutsideDrop), nullptr);
  }
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WebWindow*>(data);
                     setWindowTheme(*self, self->dark);
                   }),
                   w.get());
  // The window owns its record; the callbacks above borrow it for the window's lifetime.
  g_object_set_data_full(
      G_OBJECT(window), "brevant-web-window", new std::shared_ptr<WebWindow>(w),
      [](gpointer data) { delete static_cast<std::shared_ptr<WebWindow>*>(data); });
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WebWindow*>(data);
                     auto& windows = labelled();
                     if (auto it = windows.find(self->label);
                         it != windows.end() && it->second.get() == self) {
                       windows.erase(it);
                     }
                     self->window = nullptr;
                     self->view = nullptr;
                   }),
                   w.get());
  if (!w->label.empty()) labelled()[w->label] = w;
  return w;
}

std::shared_ptr<WebWindow> windowLabelled(std::string_view label) {
  auto& windows = labelled();
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

void raiseWindow(GtkWindow* window) {
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void setWindowTheme(WebWindow& w, bool dark) {
  w.dark = dark;
  if (!w.window) return;
  setThemeVariant(GTK_WIDGET(w.window), dark);
}

}  // namespace brevant::shell
