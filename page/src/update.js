// What the desktop shell says about its own updates, as one small item of the title bar: a
// ready update with its version and the restart that applies it, a restart that waits for
// the agents to finish, a check under way, and how a check by hand ended.
import { h, replaceChildren } from "./dom.js";
import { inShell, onUpdate, restartToUpdate } from "./shell.js";
import * as T from "./texts.js";

let latest = null; // the last status the shell gave

// The running shell's version once the shell has said it: its status is asked for as the
// page starts and answers a moment later, so a form opened before then still gets the version
// it sends. Outside the shell, "" at once.
let versionSaid = null;
export function shellVersionSaid() {
  if (!versionSaid) {
    versionSaid = !inShell()
      ? Promise.resolve("")
      : new Promise((resolve) => {
          // The shell answers the subscription's ask later, never inside the call; a later
          // status resolves nothing more.
          let off = null;
          off = onUpdate((status) => {
            if (!status || typeof status !== "object") return;
            resolve(text(status.current));
            off?.();
          });
        });
  }
  return versionSaid;
}

function text(value) {
  return typeof value === "string" ? value : "";
}

// The item, kept current by the shell's update events.
export function updateItem() {
  const item = h("div", { class: "titlebar-update", role: "status", hidden: true });
  let error = "";
  const restart = (now) => {
    error = "";
    restartToUpdate(now).then(
      (status) => status && show(status),
      (e) => {
        error = typeof e === "string" ? e : text(e?.message);
        show(latest);
      },
    );
  };
  function show(status) {
    if (status && typeof status === "object") latest = status;
    const s = latest || {};
    item.dataset.state = "";
    if (error) {
      item.dataset.state = "error";
      replaceChildren(item, h("span", { class: "update-error" }, error));
    } else if (s.ready === true && s.waiting === true) {
      item.dataset.state = "waiting";
      replaceChildren(
        item,
        h("span", { class: "update-note" }, T.UPDATE_WAITING),
        h("button", { class: "update-restart", type: "button", onclick: () => restart(true) }, T.UPDATE_RESTART_NOW),
      );
    } else if (s.ready === true) {
      item.dataset.state = "ready";
      const label = `${T.UPDATE_READY(text(s.version))} · ${T.UPDATE_RESTART}`;
      replaceChildren(
        item,
        h("button", { class: "update-restart", type: "button", title: T.UPDATE_RESTART_HINT, onclick: () => restart(false) }, label),
      );
    } else if (s.checking === true) {
      item.dataset.state = "checking";
      replaceChildren(item, h("span", { class: "update-note" }, T.UPDATE_CHECKING));
    } else if (s.checked === "failed") {
      item.dataset.state = "failed";
      replaceChildren(item, h("span", { class: "update-error" }, T.UPDATE_CHECK_FAILED));
    } else if (s.checked === "latest") {
      item.dataset.state = "latest";
      replaceChildren(item, h("span", { class: "update-note" }, T.UPDATE_LATEST(text(s.current))));
    } else {
      replaceChildren(item);
    }
    item.hidden = !item.dataset.state;
  }
  onUpdate((status) => {
    error = "";
    show(status);
  });
  return item;
}
