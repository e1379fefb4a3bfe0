// A page the user only looks at paints nothing new: in every state a user sits
// in while nothing happens, no animation runs for ever. A live marker pulses a
// few times and stops; a spinner turns only while something loads.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, openPage, pageSuite, type Answer, type FakeHandle } from "./harness";
import { playingStats, startupAnswers, liveStream, streamVariant } from "./fixtures";

const suite = pageSuite();
let page: Page | undefined;

afterEach(async () => {
  await page?.close();
  page = undefined;
});

const STREAM = liveStream("elraenn", { title: "Minecraft hardcore", viewers: 18432 });
const VARIANTS = [streamVariant("elraenn", 0, 1080)];

// Every running animation that never ends, named by the element it moves.
const endless = (p: Page) =>
  p.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => {
        const target = (a.effect as KeyframeEffect).target as Element | null;
        const owner = target?.closest("[data-testid]")?.getAttribute("data-testid") ?? "?";
        const name = (a as CSSAnimation).animationName ?? a.id;
        return `${name} on <${target?.tagName.toLowerCase()}> in ${owner}`;
      })
      .sort(),
  );

async function playing(p: Page, fake: FakeHandle) {
  await p.getByTestId("drawer-row").first().click();
  await expect.poll(async () => (await fake.names()).includes("mpv_load_stream")).toBe(true);
  await fake.emit("mpv:stats", playingStats("main"));
  await fake.emit("chat-connection-state", true);
  await p.getByTestId("title-live").waitFor();
  await p.getByTestId("chat-panel").waitFor();
}

// The states a user sits in without anything loading; each ends once the page has settled.
const STATES: { name: string; answers?: Record<string, Answer>; reach: (p: Page, fake: FakeHandle) => Promise<void> }[] = [
  {
    name: "channel list with live channels, the live drawer open",
    reach: async (p) => {
      await p.getByTestId("top-card").first().waitFor();
    },
  },
  {
    name: "drawer closed: the sidebar's live tiles",
    reach: async (p) => {
      await p.getByTestId("top-card").first().waitFor();
      await p.getByTestId("drawer-toggle").click();
      await p.getByTestId("sidebar-live-tile").first().waitFor();
    },
  },
  {
    name: "playing at the live edge: title bar pill, player header, chat connected",
    reach: playing,
  },
  {
    name: "paused behind live: the controls stay up",
    reach: async (p, fake) => {
      await playing(p, fake);
      await fake.emit("mpv:stats", playingStats("main", { is_paused: true, is_timeshifted: true, behind_live_secs: 20 }));
      await expect.poll(() => p.getByTestId("control-live").textContent()).toContain("CANLI'YA AL");
      // Both live markers are on screen while paused: the go-live dot and the header's live icon.
      await p.getByTestId("control-live").locator("span.rounded-full").first().waitFor({ state: "visible" });
      await p.locator("[data-heading=player-live]").getByText("CANLI").waitFor({ state: "visible" });
      await p.locator("[data-heading=player-live] svg").waitFor({ state: "visible" });
    },
  },
  {
    name: "mini player over the channel list",
    reach: async (p, fake) => {
      await playing(p, fake);
      await p.getByTestId("tab-channels").click();
      await p.getByTestId("mini-live-dot").waitFor();
    },
  },
  {
    name: "settings after the configuration failed to load",
    answers: { get_config: { error: "okunamadı" } },
    reach: async (p) => {
      await p.getByTestId("top-card").first().waitFor();
      await p.getByTestId("tab-settings").click();
      await p.getByTestId("settings-view").waitFor();
    },
  },
];

describe("idle page", () => {
  it.each(STATES)("$name: no endless animation", async (state) => {
    const opened = await openPage(suite.browser, suite.url, {
      answers: startupAnswers({
        play_stream: { value: STREAM },
        get_stream_info: { value: STREAM },
        get_hls_variants: { value: VARIANTS },
        ...state.answers,
      }),
    });
    page = opened.page;
    await page.getByTestId("drawer-row").first().waitFor();
    await state.reach(page, opened.fake);
    // Every start-up load and the refresh have been asked (and answered at once); what
    // still runs once their answers are in must come to an end.
    await expect.poll(async () => (await opened.fake.names()).includes("refresh_channels")).toBe(true);
    await expect.poll(() => endless(page!), { timeout: 3000 }).toEqual([]);
    const slug = state.name.replace(/[^a-z]+/gi, "-").toLowerCase();
    await page.screenshot({ path: join(ARTEFACTS_DIR, `idle-${slug}.png`) });
    expect(opened.fake.errors).toEqual([]);
  });
});

// What changes in the page over `ms` of the page's own time, by the element it is in.
const changesOver = (p: Page, ms: number) =>
  p.evaluate(
    (span) =>
      new Promise<string[]>((resolve) => {
        const seen = new Set<string>();
        const observer = new MutationObserver((list) => {
          for (const m of list) {
            const element = m.target.nodeType === 1 ? (m.target as Element) : m.target.parentElement;
            seen.add(`${m.type} in ${element?.closest("[data-testid]")?.getAttribute("data-testid") ?? "?"}`);
          }
        });
        observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
        setTimeout(() => {
          observer.disconnect();
          resolve([...seen].sort());
        }, span);
      }),
    ms,
  );

// Records the animations and transitions that start in the page from now on,
// by name and the element they move; `startsSoFar` reads them.
const watchStarts = (p: Page) =>
  p.evaluate(() => {
    const w = window as unknown as { __starts: string[] };
    w.__starts = [];
    for (const type of ["animationstart", "transitionstart"]) {
      document.addEventListener(
        type,
        (e) => {
          const target = e.target as Element | null;
          const what = (e as AnimationEvent).animationName || (e as TransitionEvent).propertyName;
          w.__starts.push(`${type} ${what} in ${target?.closest("[data-testid]")?.getAttribute("data-testid") ?? "?"}`);
        },
        true,
      );
    }
  });
const startsSoFar = (p: Page) => p.evaluate(() => (window as unknown as { __starts: string[] }).__starts);

describe("paused player", () => {
  it("with nothing new from the native side, nothing on screen changes: the clocks stand still", async () => {
    const opened = await openPage(suite.browser, suite.url, {
      answers: startupAnswers({
        play_stream: { value: { ...STREAM, started_at: new Date(Date.now() - 754_000).toISOString() } },
        get_stream_info: { value: STREAM },
        get_hls_variants: { value: VARIANTS },
      }),
    });
    page = opened.page;
    await page.getByTestId("drawer-row").first().waitFor();
    await playing(page, opened.fake);
    await page.getByTestId("player-uptime").waitFor({ state: "attached" });
    // Playing, the broadcast time moves on with the clock.
    expect(await changesOver(page, 2200)).toEqual(expect.arrayContaining(["characterData in control-uptime"]));
    await watchStarts(page);
    await opened.fake.emit("mpv:stats", playingStats("main", { is_paused: true, is_timeshifted: true, behind_live_secs: 20 }));
    await expect.poll(() => page!.getByTestId("control-pause").getAttribute("title")).toContain("Oynat");
    await expect.poll(() => endless(page!), { timeout: 3000 }).toEqual([]);
    // Over two whole seconds of the clock, nothing new to show: no change anywhere.
    expect(await changesOver(page, 2200)).toEqual([]);
    // Nor does pausing set anything moving (the go-live dot turns red and stays still).
    await expect.poll(() => page!.getByTestId("control-live").textContent()).toContain("CANLI'YA AL");
    expect(await startsSoFar(page)).toEqual([]);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "idle-paused-still.png") });
    expect(opened.fake.errors).toEqual([]);
  });
});
