// Laid into a copy of the built page by the supervision tests: logs the page's own feed
// status each time it changes ("probe: feed live", "probe: feed retrying", ...), read from
// the status element the workbench keeps. The shell writes console lines to its standard
// output with BREVANT_SHELL_CONSOLE=1.
"use strict";

let last = null;
const note = () => {
  const status = document.querySelector(".feed-status")?.dataset.status;
  if (!status || status === last) return;
  last = status;
  console.log("probe: feed " + status);
};
new MutationObserver(note).observe(document.documentElement, {
  subtree: true,
  childList: true,
  attributes: true,
  attributeFilter: ["data-status"],
});
console.log("probe: loaded");
