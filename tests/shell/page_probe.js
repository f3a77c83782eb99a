// Laid into a copy of the built page by the tests of the page's desktop side: logs the feed
// status each time it changes ("probe: feed live") and every address the page goes to
// ("probe: route #/c/<id>"), and carries out, one at a time and in order, the steps that the
// test lists in /assets/orders.json (a file of the test's application root, read again until
// it holds the next step), as a person's clicks on the page's own controls:
//   {"id", "click": selector}                  clicks the first element that matches, once
//                                              there and enabled
//   {"id", "text": selector, "has": text}      waits until an element that matches holds the
//                                              text (a field: in its value)
// Each step done is logged as "probe: {"id": ..., "value": <the element's text>}". The shell writes console lines to its standard output with
// BREVANT_SHELL_CONSOLE=1.
"use strict";

const log = (line) => console.log("probe: " + line);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let lastStatus = null;
new MutationObserver(() => {
  const status = document.querySelector(".feed-status")?.dataset.status;
  if (!status || status === lastStatus) return;
  lastStatus = status;
  log("feed " + status);
}).observe(document.documentElement, {
  subtree: true,
  childList: true,
  attributes: true,
  attributeFilter: ["data-status"],
});
window.addEventListener("hashchange", () => log("route " + location.hash));

async function orders() {
  try {
    const reply = await fetch("/assets/orders.json", { cache: "no-store" });
    return reply.ok ? await reply.json() : [];
  } catch {
    return [];
  }
}

const content = (el) => (el.tagName === "INPUT" ? el.value : el.textContent);

function found(order) {
  if (order.click) {
    const el = document.querySelector(order.click);
    return el && !el.disabled ? el : null;
  }
  return [...document.querySelectorAll(order.text)].find((el) => content(el).includes(order.has)) || null;
}

async function serve() {
  for (let done = 0; ; ) {
    const list = await orders();
    if (list.length <= done) {
      await pause(50);
      continue;
    }
    const order = list[done++];
    let el;
    while (!(el = found(order))) await pause(50);
    if (order.click) el.click();
    log(JSON.stringify({ id: order.id, value: content(el) }));
  }
}

serve();
