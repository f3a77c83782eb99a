// The title bar the page draws inside the desktop shell's frameless main window: a drag
// region that moves the window (a double press maximises or restores it), the update item,
// and the minimise, maximise/restore and close buttons. In a plain browser nothing is drawn.
import { h } from "./dom.js";
import { DRAG_REGION, windowControls } from "./shell.js";
import * as T from "./texts.js";
import { updateItem } from "./update.js";

const GLYPH = { minimize: "\u2013", maximize: "\u25a1", restore: "\u2750", close: "\u2715" };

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
      text: GLYPH[name],
      onclick: () => Promise.resolve(action()).catch(failed),
    });
  const maximize = control("maximize", T.WINDOW_MAXIMIZE, () =>
    Promise.resolve(controls.toggleMaximize()).then(showMaximized),
  );
  function showMaximized() {
    return Promise.resolve(controls.isMaximized()).then((maximized) => {
      const label = maximized ? T.WINDOW_RESTORE : T.WINDOW_MAXIMIZE;
      maximize.textContent = maximized ? GLYPH.restore : GLYPH.maximize;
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
  // Maximising by a double press on the bar, or from the window manager, resizes the page.
  window.addEventListener("resize", showMaximized);
  showMaximized();
  return bar;
}
