// Every screen of the page checked with axe-core, in a desktop window and a phone-sized one,
// in the light and the dark color scheme; serious or critical findings fail the test.
import { after, before, describe, test } from "node:test";
import { CODEX, NOTES, viewSeeds } from "./fixtures.mjs";
import { Server, checkAccess, launchBrowser, newPage, openConversation, pairedPage } from "./harness.mjs";

const VIEWPORTS = [
  { width: 1440, height: 940 },
  { width: 380, height: 500 },
];

describe("access", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`the screens before pairing at ${size}`, async () => {
      const server = await new Server().start();
      try {
        const url = server.setupUrl();
        const page = await pairedPage(browser, server, viewport);
        await page.context().close();
        const screens = [
          ["unpaired", server.origin + "/"],
          ["pair-expired", url],
        ];
        for (const [name, address] of screens) {
          const other = await newPage(browser, viewport);
          await other.goto(address);
          await other.locator(`[data-screen="${name}"]`).waitFor();
          await checkAccess(other, `${name} at ${size}`);
          await other.context().close();
        }
      } finally {
        await server.dispose();
      }
    });

    test(`the workbench, a conversation and the create dialog at ${size}`, async () => {
      const server = await new Server({ sessions: viewSeeds() }).start();
      try {
        const page = await pairedPage(browser, server, viewport);
        await page.locator(`.conv-item[data-id="${CODEX}"]`).waitFor();
        await checkAccess(page, `the list at ${size}`);

        const view = await openConversation(page, CODEX);
        await view.locator(".card-question").waitFor();
        await view.locator(".queue-item").waitFor();
        await checkAccess(page, `a conversation with a card and a queue at ${size}`);

        if (viewport.width < 760) await view.locator(".back").click();
        const notes = await openConversation(page, NOTES);
        await notes.locator(".markdown table").waitFor();
        await checkAccess(page, `an answer in Markdown at ${size}`);

        if (viewport.width < 760) await notes.locator(".back").click();
        await page.locator(".new-conv").click();
        await page.getByRole("dialog").locator(".folder-choice").first().waitFor();
        await checkAccess(page, `the create dialog at ${size}`);
        await page.context().close();
      } finally {
        await server.dispose();
      }
    });
  }
});
