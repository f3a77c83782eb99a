// The page of the desktop test: it makes the calls of brevantDesktop that the test lists in
// /assets/orders.json (a file of the test's application root, served by the server and read
// again until it holds the next call), each once and in order, and logs each answer or
// failure and every `open` event the shell pushes as a console line "probe: <json>", which
// the shell writes to its standard output.
"use strict";

const report = (body) => console.log("probe: " + JSON.stringify(body));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function orders() {
  try {
    const reply = await fetch("/assets/orders.json", {cache: "no-store"});
    return reply.ok ? await reply.json() : [];
  } catch (error) {
    return [];
  }
}

async function serve() {
  const desktop = window.brevantDesktop;
  desktop.onOpen((sessionId) => report({event: "open", value: sessionId}));
  report({event: "ready"});
  for (let done = 0;;) {
    const list = await orders();
    if (list.length <= done) {
      await pause(50);
      continue;
    }
    const order = list[done++];
    try {
      const value = await desktop[order.member](...order.args);
      report({id: order.id, ok: true, value: value === undefined ? null : value});
    } catch (error) {
      report({id: order.id, ok: false, error: String(error)});
    }
  }
}

// The bridge is in place once the document is read.
window.addEventListener("DOMContentLoaded", serve);
