// Menus and pop-ups of the page in the built page against the fake native
// side: each one closes on a press outside it and on Escape, and stays open
// for a press inside it.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, type FakeHandle } from "./harness";
import { liveStream, startupAnswers } from "./fixtures";

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;

afterEach(async () => {
  await page?.close();
});

const PROFILE = { id: 9, username: "izleyici", avatar_url: "" };

async function open(viewport?: { width: number; height: number }) {
  const opened = await openPage(
    suite.browser,
    suite.url,
    {
      answers: startupAnswers({
        kick_auth_profile: { value: PROFILE },
        play_stream: { value: liveStream("elraenn") },
        stop_stream: { value: null },
        get_stream_info: { value: liveStream("elraenn") },
        get_hls_variants: { value: [] },
        kick_channel_emotes: { value: [] },
        kick_follow_state: { value: false },
      }),
    },
    { viewport },
  );
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("account-button").waitFor();
}

// A press on a spot of the page that does nothing of its own: the empty middle of the sidebar.
async function pressElsewhere() {
  const bar = (await page.getByTestId("sidebar").boundingBox())!;
  await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
}

// [menu, how it opens, its element, a spot inside it]
const menus: [string, () => Promise<void>, string, string][] = [
  ["account menu", () => page.getByTestId("account-button").click(), "account-menu", "account-menu"],
  [
    "emote picker",
    async () => {
      if ((await page.getByTestId("chat-panel").count()) === 0) {
        await page.getByTestId("drawer-row").first().click();
        await page.getByTestId("chat-panel").waitFor();
      }
      await page.getByTestId("picker-toggle").click();
    },
    "emote-picker",
    "emote-search",
  ],
  [
    "chat identity panel",
    async () => {
      if ((await page.getByTestId("chat-panel").count()) === 0) {
        await page.getByTestId("drawer-row").first().click();
        await page.getByTestId("chat-panel").waitFor();
      }
      await page.getByTestId("identity-toggle").click();
    },
    "identity-panel",
    "identity-panel",
  ],
  [
    "multi-view channel picker",
    async () => {
      await page.getByTestId("tab-squad").click();
      await page.getByTestId("squad-empty-1").click();
    },
    "squad-picker",
    "squad-picker",
  ],
];

describe("menus", () => {
  it.each(menus)("the %s closes on Escape and on a press elsewhere, and stays for a press inside", async (name, show, id, inside) => {
    await open();
    const menu = page.getByTestId(id);

    await show();
    await menu.waitFor();
    const chatOpen = (await page.getByTestId("chat-panel").count()) > 0;
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    // Escape closed only the menu: the chat panel beside it stays.
    expect(await page.getByTestId("chat-panel").count()).toBe(chatOpen ? 1 : 0);

    await show();
    await menu.waitFor();
    const box = (await page.getByTestId(inside).boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + 12);
    expect(await menu.count(), `${name} after a press inside`).toBe(1);
    if (name === "account menu") await page.screenshot({ path: join(ARTEFACTS_DIR, "menus-account-open.png") });

    if (id === "squad-picker") {
      // The picker is a dialog over the whole page: elsewhere is its backdrop.
      const picker = (await menu.boundingBox())!;
      await page.mouse.click(picker.x + picker.width / 2, picker.y + picker.height + 40);
    } else {
      await pressElsewhere();
    }
    await menu.waitFor({ state: "detached" });
    await noFaults(fake);
  });

  it("the account menu's own button still toggles it", async () => {
    await open({ width: 820, height: 560 });
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-menu").waitFor();
    await page.screenshot({ path: join(ARTEFACTS_DIR, "menus-account-820x560.png") });
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-menu").waitFor({ state: "detached" });
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-menu").waitFor();
  });
});
