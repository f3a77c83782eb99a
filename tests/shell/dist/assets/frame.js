// A frame's script: posts to the window's bridge without its secret, once with none and
// once with a guessed one, and logs what the bridge answered.
"use strict";

const name = document.documentElement.dataset.frame || "frame";
const handlers = window.webkit && window.webkit.messageHandlers;
const bridge = handlers && handlers.brevantBridge;
const report = (what, promise) => promise.then(
    (reply) => console.log(`probe: frame ${name} ${what} answer ${reply}`),
    (error) => console.log(`probe: frame ${name} ${what} error ${error}`));
console.log(`probe: frame ${name} desktop ${typeof window.brevantDesktop} bridge ${
    bridge ? "present" : "missing"}`);
if (bridge) {
  report("plain", bridge.postMessage({command: "restart_to_update", args: {now: true}}));
  report("guess", bridge.postMessage({secret: "x".repeat(43), command: "update_status",
                                      args: {}}));
}
