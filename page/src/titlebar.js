// The title bar the page draws inside the desktop shell's frameless main window: a drag
// region that moves the window (a double press maximises or restores it), the update item,
// and the minimise, maximise/restore and close buttons. In a plain browser nothing is drawn.
import { h } from "./dom.js";
import { DRAG_REGION, windowControls } from "./shell.js";
import * as T from "./texts.js";
import { updateItem } from "./update.js";

// The buttons' pictures, drawn in a 10 x 10 box with the text colour, so that they look the
// same whatever fonts the system has.
const ICON = {
  minimize: "M0 5.5h10",
  maximize: "M0.5 0.5h9v9h-9z",
  restore: "M0.5 2.5h7v7h-7zM2.5 2.5v-2h7v7h-2",
  close: "M0.5 0.5l9 9M9.5 0.5l-9 9",
};
const SVG = "http://www.w3.org/2000/svg";

function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 10 10");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", ICON[name]);
  svg.append(path);
  return svg;
}

// Draws the title bar above `root` when the shell asks the page for one; answers the bar, or
// null in a plain browser.
export function mountTitlebar(root) {
  const controls = windowControls();
  if (!controls) return null;
  const drag = { [DRAG_REGION]: true };
  const failed = () => {};
  const control = (name, label, action) =>
    h("button", {
      class: `window-control window-${name}`,
      type: "button",
      "aria-label": label,
      title: label,
      onclick: () => Promise.resolve(action()).catch(failed),
    }, icon(name));
  const maximize = control("maximize", T.WINDOW_MAXIMIZE, () =>
    Promise.resolve(controls.toggleMaximize()).then(showMaximized),
  );
  function showMaximized() {
    return Promise.resolve(controls.isMaximized()).then((maximized) => {
      const label = maximized ? T.WINDOW_RESTORE : T.WINDOW_MAXIMIZE;
      maximize.replaceChildren(icon(maximized ? "restore" : "maximize"));
      maximize.setAttribute("aria-label", label);
      maximize.title = label;
    }, failed);
  }
  const bar = h(
    "header",
    { class: "titlebar", ...drag },
    h("span", { class: "titlebar-name", ...drag }, T.APP_NAME),
    h("span", { class: "titlebar-space", ...drag }),
    updateItem(),
    h(
      "div",
      { class: "window-controls" },
      control("minimize", T.WINDOW_MINIMIZE, () => controls.minimize()),
      maximize,
      // The shell hides the main window on close; the tray brings it back.
      control("close", T.WINDOW_CLOSE, () => controls.close()),
    ),
  );
  document.body.classList.add("has-titlebar");
  root.before(bar);
  // Maximising by a double press on the bar, or from the window manager, resizes the page;
  // the shell is asked once a frame however many resize events come.
  let asking = false;
  window.addEventListener("resize", () => {
    if (asking) return;
    asking = true;
    requestAnimationFrame(() => {
      asking = false;
      showMaximized();
    });
  });
  showMaximized();
  return bar;
}
