// A small element builder: h("button", {class: "x", onclick}, "text", child, [more]).

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === "class") el.className = value;
      else if (key === "text") el.textContent = value;
      else if (key === "value") el.value = value;
      else if (key === "dataset") Object.assign(el.dataset, value);
      else if (key.startsWith("on") && typeof value === "function") {
        el.addEventListener(key.slice(2), value);
      } else if (value === true) el.setAttribute(key, "");
      else el.setAttribute(key, String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
  return el;
}

// Sets an element's text, or an attribute's value, only when it differs: writing the same
// value again still counts as a change of the page, which the browser styles and lays out
// anew.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function setHidden(el, hidden) {
  if (el.hidden !== Boolean(hidden)) el.hidden = Boolean(hidden);
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replaceChildren(el, ...children) {
  clear(el);
  return append(el, children);
}

// Makes `children` the children of `el`, in order, removing, inserting and moving only the
// nodes that differ. A long list where one item changed keeps the rest in place, so it is
// not laid out again whole and a selection or focus inside the other items stays.
export function syncChildren(el, children) {
  const keep = new Set(children);
  for (const node of [...el.childNodes]) if (!keep.has(node)) node.remove();
  let at = el.firstChild;
  for (const node of children) {
    if (node === at) at = at.nextSibling;
    else el.insertBefore(node, at);
  }
}

// Makes the children of `el` those of `fresh`, keeping each old child equal to its new
// counterpart at the same place: a text that grew at its end redraws only its end.
export function keepEqualChildren(el, fresh) {
  const old = el.childNodes;
  const next = [...fresh.childNodes].map((node, i) => (old[i]?.isEqualNode(node) ? old[i] : node));
  syncChildren(el, next);
}

// A text line that shows an error where the user acted; set("") hides it.
export function errorLine() {
  const el = h("p", { class: "error-line", role: "alert", hidden: true });
  el.set = (message) => {
    el.textContent = message || "";
    el.hidden = !message;
  };
  return el;
}

// Runs an action with the given buttons disabled and its error shown in `line`.
export async function acting(line, buttons, action) {
  for (const b of buttons) if (b) b.disabled = true;
  line?.set("");
  try {
    return await action();
  } catch (e) {
    line?.set(e.message);
    return undefined;
  } finally {
    for (const b of buttons) if (b) b.disabled = false;
  }
}

// Runs a long action on `button`: while it runs the button is disabled, says `label` beside
// a spinner and is marked busy, so a wait never looks like a frozen button. Other `buttons`
// are disabled too; the error goes to `line`.
export async function working(line, button, label, buttons, action) {
  const before = [...button.childNodes];
  replaceChildren(button, h("span", { class: "spinner", "aria-hidden": "true" }), label);
  button.setAttribute("aria-busy", "true");
  try {
    return await acting(line, [button, ...buttons], action);
  } finally {
    button.removeAttribute("aria-busy");
    replaceChildren(button, before);
  }
}

// A pop-up menu from a <details> element: opens from the keyboard like any button, closes
// with Escape or when focus or a click goes elsewhere.
export function menu(label, className, items) {
  const summary = h("summary", { class: "menu-button", "aria-label": label, title: label }, "⋯");
  const box = h("div", { class: "menu-items" }, items);
  const el = h("details", { class: "menu " + (className || "") }, summary, box);
  el.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && el.open) {
      el.open = false;
      summary.focus();
    }
  });
  el.addEventListener("focusout", (e) => {
    if (el.open && !el.contains(e.relatedTarget)) el.open = false;
  });
  box.addEventListener("click", (e) => {
    if (e.target.closest("button")) el.open = false;
  });
  return el;
}
