/*
 * Builds the JavaScript that connects a page to the shell, by joining a shared prelude to one of
 * two bodies and filling in the marks. The prelude opens a closure that the body closes, so
 * neither part is a script on its own. At run time it stops unless it is in the top frame, at the
 * expected origin and with the message handler present. The body's functions go through invoke,
 * which posts the secret, command and arguments and turns the JSON reply into a value or a thrown
 * error.
 */
#include "shell/bridge/page_script.h"

#include "base/value.h"

namespace brevant::shell {
namespace {

// Opens the script: the guard, the captured handler and secret, `invoke`, and the drag
// regions. The body that follows runs inside the same closure.
constexpr std::string_view kPrelude = R"JS((() => {
"use strict";
if (window.top !== window || location.origin !== @ORIGIN@) return;
const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers && handlers[@HANDLER@];
if (!handler) return;
const post = handler.postMessage.bind(handler);
const secret = @SECRET@;
const parse = JSON.parse;
const freeze = Object.freeze;
const define = (name, value) =>
  Object.defineProperty(window, name, {value, writable: false, enumerable: false,
                                       configurable: false});
const invoke = (command, args) =>
  post({secret, command, args: args === undefined ? {} : args}).then((reply) => {
    const answer = parse(reply);
    if (answer.ok) return answer.value;
    throw answer.error;
  });
window.addEventListener("mousedown", (event) => {
  const target = event.target;
  if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute(@DRAG@)) {
    return;
  }
  event.preventDefault();
  invoke(event.detail === 2 ? "plugin:window|internal_toggle_maximize"
                            : "plugin:window|start_dragging").catch(() => {});
}, true);
)JS";

// The shell pushes values in through __brevantDesktopEvents, and the page subscribes and calls
// through brevantDesktop. emit copies the set first, so a listener that unsubscribes during a push
// does not disturb that round. subscribeAsking registers before it asks for the current value, so
// a push in between is not missed, and live drops a reply that arrives after unsubscribing.
// onActivity makes an ask function for each subscription, so removing one leaves the others' event
// handlers in place. restartToUpdate sends !!now because the reader of that argument refuses
// anything but a boolean or null.
constexpr std::string_view kMainBody = R"JS(
const sets = {activity: new Set(), open: new Set(), update: new Set(), feedback: new Set(),
              permission: new Set()};
const emit = (name) => (value) => {
  for (const listener of [...sets[name]]) listener(value);
};
define("__brevantDesktopEvents", freeze({
  activity: emit("activity"),
  open: emit("open"),
  update: emit("update"),
  feedback: emit("feedback"),
  permission: emit("permission"),
}));
const subscribeAsking = (name, command) => (listener) => {
  let live = true;
  sets[name].add(listener);
  invoke(command).then((value) => { if (live) listener(value); });
  return () => {
    live = false;
    sets[name].delete(listener);
  };
};
const subscribe = (name) => (listener) => {
  sets[name].add(listener);
  return () => { sets[name].delete(listener); };
};
const windowCommand = (name) => () => invoke("plugin:window|" + name, {label: "main"});
define("brevantDesktop", freeze({
  windowChrome: true,
  windowControls: true ? freeze({
    minimize: windowCommand("minimize"),
    toggleMaximize: windowCommand("toggle_maximize"),
    close: windowCommand("close"),
    isMaximized: windowCommand("is_maximized"),
  }) : undefined,
  setChromeTheme: (theme) => invoke("chrome_theme", {theme}),
  revealFile: (request) => invoke("reveal_result", {request}),
  sync: (value) => invoke("sync_notifications", {value}),
  onActivity: (listener) => {
    let live = true;
    sets.activity.add(listener);
    const ask = () => {
      invoke("window_active").then((active) => { if (live) listener(active); });
    };
    for (const type of ["pointerdown", "keydown", "focus"]) {
      window.addEventListener(type, ask, true);
    }
    document.addEventListener("visibilitychange", ask);
    ask();
    return () => {
      live = false;
      sets.activity.delete(listener);
      for (const type of ["pointerdown", "keydown", "focus"]) {
        window.removeEventListener(type, ask, true);
      }
      document.removeEventListener("visibilitychange", ask);
    };
  },
  onOpen: subscribe("open"),
  onUpdate: subscribeAsking("update", "update_status"),
  onFeedback: subscribe("feedback"),
  onPermission: subscribeAsking("permission", "permission_status"),
  requestPermission: () => invoke("request_permission"),
  restartToUpdate: (now) => invoke("restart_to_update", {now: !!now}),
  pickFolder: (from) => invoke("pick_folder", {from}),
  openComputer: (url, title) => invoke("open_pc_window", {url, title}),
  checkForUpdate: () => invoke("check_for_update"),
}));
window.addEventListener("keydown", (event) => {
  const ctrl = event.ctrlKey || event.metaKey;
  if (event.key === "F5" || (ctrl && !event.shiftKey && String(event.key).toLowerCase() === "r")) {
    event.preventDefault();
    location.reload();
  }
}, true);
})();
)JS";

// The action names must match those pcWindowControl compares with, or the call is refused. That
// function answers with a maximized state for each action; here just isMaximized passes it on and
// the other three resolve to undefined.
constexpr std::string_view kPcBody = R"JS(
const control = (action) => invoke("pc_window_control", {action});
define("brevantWindowControls", freeze({
  minimize: () => control("minimize").then(() => undefined),
  toggleMaximize: () => control("toggleMaximize").then(() => undefined),
  close: () => control("close").then(() => undefined),
  isMaximized: () => control("isMaximized"),
}));
})();
)JS";

// The search resumes behind the inserted text, so a replacement that itself contains the mark is
// not expanded again, which would never end. With the mark "@X@" and a three-character
// replacement, a hit at 1 continues from 4.
void replaceAll(std::string& text, std::string_view mark, const std::string& with) {
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

// The marks stand unquoted in the templates because each literal brings its own quotes and
// escapes; adding quotes there would break the script.
std::string script(std::string_view body, std::string_view origin, std::string_view secret) {
  std::string text(kPrelude);
  text.append(body);
  // Each inserted value is a JSON string literal, which is also a JavaScript one.
  replaceAll(text, "@ORIGIN@", stringify(Value(origin)));
  // The prelude looks the handler up by this name in messageHandlers and returns early when there
  // is none, so it must be the name the handler is registered under.
  replaceAll(text, "@HANDLER@", stringify(Value(kBridgeHandler)));
  replaceAll(text, "@DRAG@", stringify(Value(kDragRegionAttribute)));
  // The secret goes in last, so none of the other replacements runs over its text.
  replaceAll(text, "@SECRET@", stringify(Value(secret)));
  return text;
}

}  // namespace

// The origin is compared with location.origin, so it must have no path or trailing slash;
// otherwise the script returns at once and the page gets no brevantDesktop.
std::string mainPageScript(std::string_view origin, std::string_view secret) {
  return script(kMainBody, origin, secret);
}

// Shares the prelude, and with it the guards and the drag handling, but defines just
// brevantWindowControls on the page.
std::string pcPageScript(std::string_view origin, std::string_view secret) {
  return script(kPcBody, origin, secret);
}

}  // namespace brevant::shell
