// The page of a window onto another PC in the bridge test: logs what the window gives it,
// drives its own window buttons and posts to the bridge without the secret.
"use strict";

const log = (...parts) => console.log("probe: pc " + location.port + " " + parts.join(" "));
const show = (value) => (value === undefined ? "undefined" : JSON.stringify(value));

async function ask(name, call) {
  try {
    log("answer", name, show(await call()));
  } catch (error) {
    log("refused", name, show(error));
  }
}

window.addEventListener("DOMContentLoaded", async () => {
  log("load", document.title, "desktop", typeof window.brevantDesktop, "controls",
      window.brevantWindowControls ? Object.keys(window.brevantWindowControls).join(",")
                                   : "none");
  const controls = window.brevantWindowControls;
  await ask("isMaximized", () => controls.isMaximized());
  await ask("toggleMaximize", () => controls.toggleMaximize());
  const bridge = window.webkit.messageHandlers.brevantBridge;
  await ask("without secret", () => bridge.postMessage(
      {command: "pc_window_control", args: {action: "isMaximized"}}));
  log("ready");
});
