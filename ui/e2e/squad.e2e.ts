// The multi-view in the built page against the fake native side: the cells,
// the one heard cell, the picker, and what leaving the tab stops.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, type Answer, type FakeHandle } from "./harness";
import { CONFIG, card, playingStats, startupAnswers, liveStream, streamVariant } from "./fixtures";

const TWO_LIVE = [card("elraenn", true, 18432), card("wtcn", false), card("jahrein", true, 9120), card("hype", false)];
const STREAM = liveStream("x");
const VARIANTS = [streamVariant("x", 0, 720), streamVariant("x", 1, 1080)];

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;

afterEach(async () => {
  await page?.close();
});

// The native side stores what it is given and answers it back.
async function open(channels: unknown[] = TWO_LIVE, slots = ["", "", "", ""], extra: Record<string, Answer> = {}) {
  const opened = await openPage(suite.browser, suite.url, {
    answers: startupAnswers({
      get_config: { value: { ...CONFIG, squad_view_slots: slots } },
      get_channels: { value: channels },
      refresh_channels: { value: { cards: channels, failed: 0, total: channels.length } },
      get_stream_info: { value: STREAM },
      get_hls_variants: { value: VARIANTS },
      ...extra,
    }),
  });
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().waitFor();
  await expect.poll(() => fake.names()).toContain("get_config");
  await page.getByTestId("tab-squad").click();
  await page.getByTestId("squad-view").waitFor();
}

const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const bySlot = async (name: string, slot: string) => (await calls(name)).filter((a) => a.slotId === slot);

describe("squad view", () => {
  it("auto-fill with two live channels fills cells 0 and 1, one save each, one mute call per slot", async () => {
    await open();
    await page.getByTestId("squad-autofill").click();
    await expect.poll(() => calls("mpv_load_stream")).toHaveLength(2);
    const saves = (await calls("update_config")).map((a) => (a.newConfig as { squad_view_slots: string[] }).squad_view_slots);
    expect(saves).toEqual([
      ["elraenn", "", "", ""],
      ["elraenn", "jahrein", "", ""],
    ]);
    expect(await page.getByTestId("squad-cell-name").allTextContents()).toEqual(["elraenn", "jahrein"]);
    expect(await page.getByTestId("squad-empty-2").count()).toBe(1);
    expect(await page.getByTestId("squad-empty-3").count()).toBe(1);
    expect(await bySlot("mpv_set_mute", "squad-0")).toEqual([{ muted: false, slotId: "squad-0" }]);
    expect(await bySlot("mpv_set_mute", "squad-1")).toEqual([{ muted: true, slotId: "squad-1" }]);
    expect((await calls("mpv_load_stream")).map((a) => [a.slotId, a.url])).toEqual(
      expect.arrayContaining([
        ["squad-0", "https://cdn.example/x/1080.m3u8"],
        ["squad-1", "https://cdn.example/x/1080.m3u8"],
      ]),
    );
    expect(await page.getByTestId("squad-cell-0").getAttribute("data-heard")).toBe("true");

    // A click on cell 1 moves the sound: one more mute call per slot.
    await page.getByTestId("squad-cell-1").click({ position: { x: 100, y: 120 } });
    await expect.poll(() => bySlot("mpv_set_mute", "squad-1")).toHaveLength(2);
    expect((await bySlot("mpv_set_mute", "squad-1")).at(-1)).toEqual({ muted: false, slotId: "squad-1" });
    expect(await bySlot("mpv_set_mute", "squad-0")).toEqual([
      { muted: false, slotId: "squad-0" },
      { muted: true, slotId: "squad-0" },
    ]);
    expect(await calls("mpv_load_stream")).toHaveLength(2);
    await noFaults(fake);
  });

  it("leaving the squad tab hides and stops all four slots; the cells stay in the configuration", async () => {
    await open(TWO_LIVE, ["elraenn", "jahrein", "", ""]);
    await expect.poll(() => calls("mpv_load_stream")).toHaveLength(2);
    await page.getByTestId("tab-channels").click();
    await page.getByTestId("squad-view").waitFor({ state: "detached" });
    for (const slot of ["squad-0", "squad-1", "squad-2", "squad-3"]) {
      await expect.poll(() => bySlot("mpv_stop", slot)).not.toHaveLength(0);
      expect((await bySlot("mpv_set_visible", slot)).at(-1)).toMatchObject({ visible: false });
    }
    expect(await calls("update_config")).toEqual([]);
    await noFaults(fake);
  });

  it("the picker lists the live channels, switches to all, and stores the pick in lower case", async () => {
    await open([...TWO_LIVE, card("PQueen", true, 5)]);
    await page.getByTestId("squad-empty-2").click();
    await page.getByTestId("squad-picker").waitFor();
    expect(await page.getByTestId("squad-picker-entry").allTextContents()).toEqual([
      "ELelraennCANLI",
      "JAjahreinCANLI",
      "PQPQueenCANLI",
    ]);
    expect(await page.getByTestId("squad-picker-switch").textContent()).toBe("Tüm kanalları göster (5)");
    await page.getByTestId("squad-picker-switch").click();
    expect(await page.getByTestId("squad-picker-entry").count()).toBe(5);
    expect(await page.getByTestId("squad-picker-switch").textContent()).toBe("Yalnızca canlıları göster (3)");
    await page.screenshot({ path: join(ARTEFACTS_DIR, "squad-picker.png") });
    await page.getByTestId("squad-picker-entry").nth(4).click();
    await page.getByTestId("squad-picker").waitFor({ state: "detached" });
    const saved = (await calls("update_config")).at(-1)!.newConfig as { squad_view_slots: string[] };
    expect(saved.squad_view_slots).toEqual(["", "", "pqueen", ""]);
    expect(await page.getByTestId("squad-cell-name").allTextContents()).toEqual(["pqueen"]);
    // Cell 0 has the sound and is empty: the only player is muted.
    expect(await bySlot("mpv_set_mute", "squad-2")).toEqual([{ muted: true, slotId: "squad-2" }]);
    await noFaults(fake);
  });

  it("Yenile reloads one cell; Kaldır empties it and stops its slot", async () => {
    await open(TWO_LIVE, ["elraenn", "jahrein", "", ""]);
    await expect.poll(() => calls("mpv_load_stream")).toHaveLength(2);
    await page.getByTestId("squad-cell-1").hover();
    await page.getByTestId("squad-cell-1").getByTestId("squad-reload").click();
    await expect.poll(() => bySlot("mpv_load_stream", "squad-1")).toHaveLength(2);
    expect(await bySlot("mpv_load_stream", "squad-0")).toHaveLength(1);
    // The bar's buttons do not move the sound.
    expect(await page.getByTestId("squad-cell-0").getAttribute("data-heard")).toBe("true");
    await page.getByTestId("squad-cell-1").getByTestId("squad-remove").click();
    await page.getByTestId("squad-empty-1").waitFor();
    await expect.poll(() => bySlot("mpv_stop", "squad-1")).not.toHaveLength(0);
    expect(await bySlot("mpv_stop", "squad-0")).toEqual([]);
    await noFaults(fake);
  });

  it("screenshot with two filled cells", async () => {
    await open(TWO_LIVE, ["elraenn", "jahrein", "", ""]);
    await expect.poll(() => calls("mpv_load_stream")).toHaveLength(2);
    for (const slot of ["squad-0", "squad-1"]) {
      await fake.emit("mpv:stats", playingStats(slot));
    }
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("mpv-transparent"))).toBe(true);
    await page.addStyleTag({
      content: "html.mpv-transparent{background:linear-gradient(135deg,#3a6b8f,#1d2a38 50%,#4a2d5f) !important}",
    });
    await page.screenshot({ path: join(ARTEFACTS_DIR, "squad-1340x820.png") });
    await noFaults(fake);
  });
});
