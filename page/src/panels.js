// What the screens of the work log, the account, the team, the PCs, the devices and the
// relay share: the screen's frame, times written the Korean way, and the desktop shell's
// calls where the page runs inside it.
import { h } from "./dom.js";
import { desktop } from "./shell.js";
import * as T from "./texts.js";

// A screen's frame: a heading with the way back to the list, and the body below it.
export function screenFrame(name, title, back, ...body) {
  return h(
    "section",
    { class: `screen-page ${name}`, "aria-labelledby": `${name}-title` },
    h(
      "header",
      { class: "page-head" },
      h("button", { type: "button", class: "ghost back", "aria-label": T.BACK_TO_LIST, onclick: back }, "←"),
      h("h2", { id: `${name}-title` }, title),
    ),
    h("div", { class: "page-body" }, body),
  );
}

function parsed(iso) {
  if (typeof iso !== "string" || !iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "오전 09:05" for a time text, "" when it does not parse.
export function koreanTime(iso) {
  const d = parsed(iso);
  if (!d) return "";
  const hour = d.getHours();
  const twelve = hour % 12 === 0 ? 12 : hour % 12;
  return `${hour < 12 ? T.AM : T.PM} ${String(twelve).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// Date and time in the browser's Korean form, "" when the text does not parse.
export function dateTime(value) {
  const d = typeof value === "number" ? new Date(value) : parsed(value);
  if (!d || Number.isNaN(d.getTime())) return "";
  return d.toLocaleString("ko-KR", { dateStyle: "medium", timeStyle: "short" });
}

// "3분 전" for a number of seconds.
export function ago(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return T.SECONDS_AGO(s);
  if (s < 3600) return T.MINUTES_AGO(Math.floor(s / 60));
  if (s < 86400) return T.HOURS_AGO(Math.floor(s / 3600));
  return T.DAYS_AGO(Math.floor(s / 86400));
}

// "1:05" for the milliseconds left, never below zero.
export function countdown(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function text(value) {
  return typeof value === "string" ? value : "";
}


// Opens a web address that the server gave in a new tab, or in the shell's own window for
// another PC. Only http(s) addresses are opened.
export function openAddress(url, title) {
  let parsedUrl;
  try {
    parsedUrl = new URL(url);
  } catch {
    return false;
  }
  if (parsedUrl.protocol !== "https:" && parsedUrl.protocol !== "http:") return false;
  const shell = desktop();
  if (title !== undefined && typeof shell?.openComputer === "function") {
    shell.openComputer(parsedUrl.href, title).catch(() => {});
    return true;
  }
  window.open(parsedUrl.href, "_blank", "noopener");
  return true;
}
