// The page of the update test: logs every update status the shell hands to it ("probe: "
// lines, which the shell writes to its standard output) and asks for the restart into the
// ready version when the test presses "u", as a person would press the page's button; it
// asks once, however often the key comes.
"use strict";

const log = (...parts) => console.log("probe: " + parts.join(" "));

window.addEventListener("DOMContentLoaded", () => {
  const desktop = window.brevantDesktop;
  if (!desktop) {
    log("no desktop");
    return;
  }
  desktop.onUpdate((status) => log("update", JSON.stringify(status)));
  let asked = false;
  window.addEventListener("keydown", (event) => {
    if (event.key !== "u" || asked) return;
    asked = true;
    log("restart");
    desktop.restartToUpdate(true).then(
        (status) => log("restart answer", JSON.stringify(status)),
        (error) => log("restart refused", JSON.stringify(error)));
  }, true);
  log("ready");
});
