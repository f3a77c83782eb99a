// The desktop shell's bridge as the page uses it. Inside the shell's main window the shell
// defines `brevantDesktop` (calls into the shell) before the page starts; in a plain browser it
// is absent, and every function here then does nothing: no call, no error, nothing shown.

// The attribute that marks an element as the window's drag region: pressing it moves the
// frameless window, and a double press maximises or restores it.
export const DRAG_REGION = "data-brevant-drag-region";

// The shell's call object, or null outside the shell.
export function desktop() {
  const d = globalThis.brevantDesktop;
  return d && typeof d === "object" ? d : null;
}

// True when the page runs inside the shell's main window.
export function inShell() {
  return desktop() !== null;
}

function member(name) {
  const fn = desktop()?.[name];
  return typeof fn === "function" ? fn : null;
}

// Calls a member of the shell's call object. Outside the shell, or when the shell lacks the
// member, the answer is `fallback`; a refused call rejects with the shell's own message.
export function call(name, args = [], fallback = null) {
  const fn = member(name);
  return fn ? Promise.resolve(fn.apply(desktop(), args)) : Promise.resolve(fallback);
}

// Subscribes to one of the shell's `on…` events; the answer unsubscribes. Outside the shell it
// subscribes to nothing.
export function subscribe(name, listener) {
  const fn = member(name);
  if (!fn) return () => {};
  const off = fn.call(desktop(), listener);
  return typeof off === "function" ? off : () => {};
}

// The main window's native controls, or null when the page draws none (a plain browser, or a
// shell that keeps its own title bar).
export function windowControls() {
  const d = desktop();
  const controls = d?.windowChrome === true ? d.windowControls : null;
  return controls && typeof controls === "object" ? controls : null;
}

export const onUpdate = (listener) => subscribe("onUpdate", listener);
export const onFeedback = (listener) => subscribe("onFeedback", listener);
export const onOpen = (listener) => subscribe("onOpen", listener);
export const onActivity = (listener) => subscribe("onActivity", listener);
export const onPermission = (listener) => subscribe("onPermission", listener);
export const restartToUpdate = (now) => call("restartToUpdate", [!!now]);
export const checkForUpdate = () => call("checkForUpdate");
export const setChromeTheme = (theme) => call("setChromeTheme", [theme]);
export const pickFolder = (from) => call("pickFolder", [from]);
export const requestPermission = () => call("requestPermission");
export const syncNotifications = (value) => call("sync", [value]);
