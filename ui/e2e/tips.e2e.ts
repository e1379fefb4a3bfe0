// The hints of the window buttons, the sidebar's buttons, the player's stop
// button and the chat's send button, in the built page against the fake native
// side: drawn by the page inside the window at both window sizes, beside their
// button, never a web-view tooltip, and gone with the button that showed them.

import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, type FakeHandle } from "./harness";
import { liveStream, playingStats, startupAnswers, streamVariant } from "./fixtures";

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;

afterEach(async () => {
  await page?.close();
});

const STREAM = liveStream("elraenn", { title: "Minecraft", viewers: 18432 });
const PROFILE = { id: 9, username: "vantorel_izleyici", avatar_url: "" };

async function openPlaying(viewport: { width: number; height: number }) {
  const opened = await openPage(
    suite.browser,
    suite.url,
    {
      answers: startupAnswers({
        play_stream: { value: STREAM },
        stop_stream: { value: null },
        get_stream_info: { value: STREAM },
        get_hls_variants: { value: [streamVariant("elraenn", 0, 1080)] },
        kick_follow_state: { value: false },
        kick_auth_profile: { value: PROFILE },
      }),
    },
    { viewport },
  );
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().click();
  await page.getByTestId("player-stop").waitFor();
  await fake.emit("mpv:stats", playingStats("main"));
  await page.getByTestId("composer-send").waitFor();
}

const tip = () => page.getByRole("tooltip");

// Rests the mouse on the middle of `target` and waits for its hint.
async function hover(target: Locator) {
  const box = (await target.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
  await tip().waitFor();
  return box;
}

// [the button, where it is found, its hint]
const BUTTONS: [string, (p: Page) => Locator, string][] = [
  ["the window's close button", (p) => p.getByTestId("title-bar").getByLabel("Kapat", { exact: true }), "Kapat"],
  ["the window's maximise button", (p) => p.getByTestId("maximize-button"), "Ekranı Kapla"],
  ["the window's minimise button", (p) => p.getByTestId("title-bar").getByLabel("Küçült", { exact: true }), "Küçült"],
  ["the chat's close button", (p) => p.getByTestId("chat-close"), "Kapat"],
  ["the chat's send button", (p) => p.getByTestId("composer-send"), "Gönder (Enter)"],
  ["the player's stop button", (p) => p.getByTestId("player-stop"), "Yayını Durdur"],
  // The sidebar, on the window's left edge.
  ["the drawer's button", (p) => p.getByTestId("drawer-toggle"), "Aktif Takip Edilenler Panelini Aç / Kapat"],
  ["the top list's tab", (p) => p.getByTestId("tab-channels"), "TR Top 12 (Anlık En Çok İzlenenler)"],
  ["the player's tab", (p) => p.getByTestId("tab-player"), "Oynatıcı"],
  ["the multi-view tab", (p) => p.getByTestId("tab-squad"), "Çoklu İzleme (2x2)"],
  ["a live channel's tile", (p) => p.getByTestId("sidebar-live-tile").first(), "elraenn · Minecraft (18.432)"],
  ["the account's button", (p) => p.getByTestId("account-button"), "vantorel_izleyici · Kick hesabı"],
  ["the refresh button", (p) => p.getByTestId("refresh-button"), "Kanalları Yenile (F5)"],
  ["the settings tab", (p) => p.getByTestId("tab-settings"), "Ayarlar"],
  ["the about tab", (p) => p.getByTestId("tab-about"), "Hakkında"],
];

describe("button hints", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s stay inside the window beside their button, and go when the mouse leaves", async (width, height) => {
    await openPlaying({ width, height });
    // The sidebar lists the live channels while the drawer is closed.
    if ((await page.getByTestId("live-drawer").count()) > 0) await page.getByTestId("drawer-toggle").click();
    await page.getByTestId("sidebar-live-tile").first().waitFor();
    for (const [name, find, text] of BUTTONS) {
      const button = find(page);
      // Nothing above the button carries a title: the web view shows no tooltip of its own.
      expect(await button.evaluate((el) => el.closest("[title]")?.getAttribute("title") ?? null), name).toBeNull();
      const box = await hover(button);
      expect(await tip().textContent(), name).toBe(text);
      const shown = (await tip().boundingBox())!;
      await page.screenshot({ path: join(ARTEFACTS_DIR, `tips-${name.replace(/[^a-z]+/g, "-").replace(/^-|-$/g, "")}-${width}x${height}.png`) });
      expect(shown.x, `${name}: left edge`).toBeGreaterThanOrEqual(0);
      expect(shown.y, `${name}: top edge`).toBeGreaterThanOrEqual(0);
      expect(shown.x + shown.width, `${name}: right edge`).toBeLessThanOrEqual(width);
      expect(shown.y + shown.height, `${name}: bottom edge`).toBeLessThanOrEqual(height);
      // Beside its button: overlapping it sideways, just below or just above
      // it; or overlapping it up and down, just right or just left of it.
      const across = shown.x < box.x + box.width && shown.x + shown.width > box.x;
      const along = shown.y < box.y + box.height && shown.y + shown.height > box.y;
      expect(across !== along, `${name}: beside the button, not over it nor away from it`).toBe(true);
      const gap = across
        ? shown.y >= box.y + box.height ? shown.y - (box.y + box.height) : box.y - (shown.y + shown.height)
        : shown.x >= box.x + box.width ? shown.x - (box.x + box.width) : box.x - (shown.x + shown.width);
      expect(gap, `${name}: distance from the button`).toBeGreaterThanOrEqual(0);
      expect(gap, `${name}: distance from the button`).toBeLessThanOrEqual(12);
      await page.mouse.move(width / 2, height / 2, { steps: 2 });
      await tip().waitFor({ state: "detached" });
    }
    await noFaults(fake);
  }, 120_000); // Fifteen hints, each after its delay: longer than the default on a busy machine.

  // [how the stop button is used while the mouse rests on it]
  const STOPS: [string, () => Promise<void>][] = [
    ["a click", () => page.getByTestId("player-stop").click()],
    ["the keyboard", async () => {
      await page.getByTestId("player-stop").focus();
      await page.keyboard.press("Enter");
    }],
  ];
  it.each(STOPS)("the stop button's hint goes with the button when playback is stopped by %s", async (_, stop) => {
    await openPlaying({ width: 1340, height: 820 });
    await hover(page.getByTestId("player-stop"));
    await stop();
    await page.getByTestId("player-stop").waitFor({ state: "detached" });
    // The mouse still rests where the button was; longer than a hint's delay.
    await new Promise((r) => setTimeout(r, 700));
    expect(await tip().count()).toBe(0);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "tips-after-stop.png") });
    expect((await fake.calls()).some((c) => c.name === "mpv_stop")).toBe(true);
  });
});
