// The page at the default window (1340x820) and at the smallest one (820x560):
// the video keeps a usable share of the window beside the live drawer and the
// chat, and no control of a view is left under the mini player.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, type FakeHandle } from "./harness";
import { liveStream, playingStats, startupAnswers, streamVariant } from "./fixtures";

const suite = pageSuite();
let page: Page | undefined;

afterEach(async () => {
  await page?.close();
  page = undefined;
});

const SIZES = [
  [1340, 820],
  [820, 560],
] as const;

async function open(width: number, height: number) {
  const variants = (name: string) => [streamVariant(name, 0, 1080), streamVariant(name, 1, 720)];
  const opened = await openPage(
    suite.browser,
    suite.url,
    {
      answers: startupAnswers({
        play_stream: { value: liveStream("elraenn", { title: "Minecraft hardcore · gün 41", viewers: 18432 }) },
        get_stream_info: { value: liveStream("elraenn", { title: "Minecraft hardcore · gün 41", viewers: 18432 }) },
        get_hls_variants: { value: variants("elraenn") },
        stop_stream: { value: null },
      }),
    },
    { viewport: { width, height } },
  );
  page = opened.page;
  await page.getByTestId("drawer-row").first().waitFor();
  return opened.fake;
}

// Opens a live channel from the drawer, as a user does, and reports it playing.
async function playFromDrawer(fake: FakeHandle, index = 0) {
  const before = (await fake.names()).filter((n) => n === "mpv_load_stream").length;
  await page!.getByTestId("drawer-row").nth(index).click();
  await expect.poll(async () => (await fake.names()).filter((n) => n === "mpv_load_stream").length).toBe(before + 1);
  await fake.emit("mpv:stats", playingStats("main"));
  await expect.poll(() => page!.getByTestId("video-surface").getAttribute("data-shown")).toBe("true");
}

const widthOf = async (testId: string) => {
  const locator = page!.getByTestId(testId);
  if ((await locator.count()) === 0) return 0;
  return Math.round((await locator.boundingBox())?.width ?? 0);
};

// The player column as the user sees it: the video's box against the width
// the window leaves beside the sidebar, and how its header and control bar
// lay out their controls (rows, by their vertical centres; and controls that
// a clipping box around them cuts).
async function measurePlayer() {
  // Near the video's right edge: the drawer may lie over its left part.
  const video = (await page!.getByTestId("video-surface").boundingBox())!;
  await page!.mouse.move(video.x + video.width - 30, video.y + video.height / 3);
  await page!.getByTestId("control-bar").waitFor();
  return page!.evaluate(() => {
    const shown = (e: Element) => {
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      return r.width >= 1 && r.height >= 1 && s.visibility !== "hidden" && s.display !== "none" && Number(s.opacity) > 0;
    };
    const controlsOf = (root: Element | null) =>
      root ? [...root.querySelectorAll("button, select, input")].filter(shown) : [];
    const rows = (elements: Element[]) => {
      const centres = elements.map((e) => {
        const r = e.getBoundingClientRect();
        return r.top + r.height / 2;
      });
      const out: number[] = [];
      for (const c of centres.sort((a, b) => a - b)) if (!out.length || c - out[out.length - 1] > 6) out.push(c);
      return out.length;
    };
    const clipped = (elements: Element[]) =>
      elements
        .filter((e) => {
          const r = e.getBoundingClientRect();
          for (let a = e.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflowX === "visible") continue;
            const b = a.getBoundingClientRect();
            if (r.left < b.left - 0.5 || r.right > b.right + 0.5) return true;
          }
          return r.left < 0 || r.right > innerWidth;
        })
        .map((e) => e.getAttribute("data-testid") ?? e.getAttribute("title") ?? e.tagName);
    const box = (id: string) => document.querySelector(`[data-testid=${id}]`)?.getBoundingClientRect();
    const header = document.querySelector("[data-testid=player-header]");
    const bar = document.querySelector("[data-testid=control-bar]");
    const video = box("video-surface")!;
    return {
      content: innerWidth - Math.round(box("sidebar")!.width),
      video: { width: Math.round(video.width), height: Math.round(video.height) },
      headerRows: rows(controlsOf(header)),
      headerClipped: clipped(controlsOf(header)),
      barRows: rows(controlsOf(bar)),
      barClipped: clipped(controlsOf(bar)),
    };
  });
}

describe("the player beside the drawer and the chat", () => {
  it.each(SIZES)("at %s x %s with both left open, the video keeps its share and its controls", async (width, height) => {
    const fake = await open(width, height);
    // As a user leaves them: the drawer open (the start), the chat opening with the player.
    expect(await page!.getByTestId("live-drawer").count()).toBe(1);
    await playFromDrawer(fake);
    await page!.getByTestId("chat-panel").waitFor();
    await page!.getByTestId("quality-select").waitFor();
    const m = await measurePlayer();
    await page!.screenshot({ path: join(ARTEFACTS_DIR, `layout-player-${width}x${height}.png`) });
    expect(m.headerRows).toBeLessThanOrEqual(2);
    expect(m.headerClipped).toEqual([]);
    expect(m.barRows).toBeLessThanOrEqual(2);
    expect(m.barClipped).toEqual([]);
    if (width === 1340) {
      // Room enough: the designed widths, side by side.
      expect(await widthOf("live-drawer")).toBe(288);
      expect(await widthOf("chat-panel")).toBe(350);
      expect(m.video.width).toBe(1340 - 64 - 288 - 350);
    } else {
      expect(m.video.width / m.content).toBeGreaterThanOrEqual(0.6);
      expect(m.video.width).toBeGreaterThanOrEqual(480);
      // The chat is still there, beside the video.
      expect(await widthOf("chat-panel")).toBeGreaterThanOrEqual(260);
    }
    await noFaults(fake);
  });

  it("at 820 x 560 the drawer comes back over the video with its button and goes when a channel is opened from it", async () => {
    const fake = await open(820, 560);
    await playFromDrawer(fake);
    await expect.poll(() => page!.getByTestId("live-drawer").count()).toBe(0);
    const before = await measurePlayer();

    await page!.getByTestId("player-live-channels").click();
    await page!.getByTestId("live-drawer").waitFor();
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "layout-drawer-over-player-820x560.png") });
    // It lies over the video rather than squeezing it.
    expect((await measurePlayer()).video).toEqual(before.video);
    const drawer = (await page!.getByTestId("live-drawer").boundingBox())!;
    expect(Math.round(drawer.width)).toBe(288);
    expect(Math.round(drawer.x)).toBe(64);

    // Another channel opened from it: the drawer gives way again.
    await fake.answer("play_stream", { value: liveStream("jahrein", { viewers: 9120 }) });
    await fake.answer("get_stream_info", { value: liveStream("jahrein", { viewers: 9120 }) });
    await fake.answer("get_hls_variants", { value: [streamVariant("jahrein", 0, 1080)] });
    await playFromDrawer(fake, 1);
    await expect.poll(() => page!.getByTestId("player-channel").textContent()).toBe("jahrein");
    await expect.poll(() => page!.getByTestId("live-drawer").count()).toBe(0);
    expect((await measurePlayer()).video.width).toBe(before.video.width);

    // The chat goes and comes back with its own button; the video takes the room meanwhile.
    await page!.getByTestId("chat-close").click();
    await expect.poll(() => page!.getByTestId("chat-panel").count()).toBe(0);
    expect((await measurePlayer()).video.width).toBe(820 - 64);
    await page!.getByTestId("player-chat").click();
    await page!.getByTestId("chat-panel").waitFor();
    expect((await measurePlayer()).video.width).toBe(before.video.width);
    await noFaults(fake);
  });

  it("at 820 x 560 the drawer over the video goes with a press outside it and with Escape, before the chat", async () => {
    const fake = await open(820, 560);
    await playFromDrawer(fake);
    await page!.getByTestId("chat-panel").waitFor();
    await expect.poll(() => page!.getByTestId("live-drawer").count()).toBe(0);
    const drawerCount = () => page!.getByTestId("live-drawer").count();
    const chatCount = () => page!.getByTestId("chat-panel").count();

    // A click on the video beside it: the native video lies under the page, so
    // the click lands on the page's transparent area over it.
    await page!.getByTestId("player-live-channels").click();
    await page!.getByTestId("live-drawer").waitFor();
    const video = (await page!.getByTestId("video-surface").boundingBox())!;
    const drawer = (await page!.getByTestId("live-drawer").boundingBox())!;
    await page!.mouse.click((drawer.x + drawer.width + video.x + video.width) / 2, video.y + video.height / 2);
    await expect.poll(drawerCount).toBe(0);
    expect(await chatCount()).toBe(1);

    // Presses inside it keep it; its buttons still open and close it.
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("live-drawer").waitFor();
    await page!.getByTestId("drawer-search").click();
    await page!.getByTestId("drawer-offline-toggle").click();
    expect(await drawerCount()).toBe(1);
    await page!.getByTestId("drawer-toggle").click();
    await expect.poll(drawerCount).toBe(0);
    await page!.getByTestId("player-live-channels").click();
    await page!.getByTestId("live-drawer").waitFor();
    await page!.getByTestId("drawer-toggle").click();
    await expect.poll(drawerCount).toBe(0);

    // A press on a header button beside it closes it too.
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("live-drawer").waitFor();
    await page!.getByTestId("player-header").click({ position: { x: 400, y: 10 } });
    await expect.poll(drawerCount).toBe(0);

    // Escape closes the drawer first (even from its search field); the next one the chat, as ever.
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("drawer-search").click();
    await page!.keyboard.press("Escape");
    await expect.poll(drawerCount).toBe(0);
    expect(await chatCount()).toBe(1);
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("live-drawer").waitFor();
    await page!.keyboard.press("Escape");
    await expect.poll(drawerCount).toBe(0);
    expect(await chatCount()).toBe(1);
    await page!.keyboard.press("Escape");
    await expect.poll(chatCount).toBe(0);
    expect(await drawerCount()).toBe(0);
    expect(await page!.getByTestId("player-stop").count()).toBe(1);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "layout-drawer-dismissed-820x560.png") });
    await noFaults(fake);
  });

  it("at 1340 x 820 the drawer beside the video stays on a click on the video, and Escape closes the chat", async () => {
    const fake = await open(1340, 820);
    await playFromDrawer(fake);
    await page!.getByTestId("chat-panel").waitFor();
    expect(await widthOf("live-drawer")).toBe(288);
    const video = (await page!.getByTestId("video-surface").boundingBox())!;
    await page!.mouse.click(video.x + video.width / 2, video.y + video.height / 2);
    await page!.keyboard.press("Escape");
    await expect.poll(() => page!.getByTestId("chat-panel").count()).toBe(0);
    expect(await widthOf("live-drawer")).toBe(288);
    await noFaults(fake);
  });

  it("a window made small while playing gives the video its share; made large again, the drawer's button docks it", async () => {
    const fake = await open(1340, 820);
    await playFromDrawer(fake);
    await page!.getByTestId("chat-panel").waitFor();
    expect(await widthOf("live-drawer")).toBe(288);
    await page!.setViewportSize({ width: 820, height: 560 });
    await expect.poll(async () => (await measurePlayer()).video.width).toBeGreaterThanOrEqual(0.6 * (820 - 64));
    await page!.setViewportSize({ width: 1340, height: 820 });
    if ((await page!.getByTestId("live-drawer").count()) === 0) await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("live-drawer").waitFor();
    expect(await widthOf("chat-panel")).toBe(350);
    await expect.poll(async () => (await measurePlayer()).video.width).toBe(1340 - 64 - 288 - 350);
    await noFaults(fake);
  });
});

// Every control of the view that a user could reach: for each, scrolls its
// scroll box as far as it takes to bring it above the mini player (as a user
// scrolls), then asks what lies under its centre. Names what stays covered.
async function coveredControls(viewTestId: string) {
  return page!.evaluate((id) => {
    const view = document.querySelector(`[data-testid=${id}]`)!;
    const mini = document.querySelector("[data-testid=player-box]")!.getBoundingClientRect();
    const shown = (e: Element) => {
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      return r.width >= 1 && r.height >= 1 && s.visibility !== "hidden" && s.display !== "none" && Number(s.opacity) > 0;
    };
    const scroller = (e: Element): Element | null => {
      for (let a = e.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if ((s.overflowY === "auto" || s.overflowY === "scroll") && a.scrollHeight > a.clientHeight) return a;
      }
      return null;
    };
    const controls = [...view.querySelectorAll("button, select, input, a[href], [role=button], [data-testid=top-card]")];
    const covered: string[] = [];
    for (const c of controls) {
      if (!shown(c)) continue;
      const box = scroller(c);
      if (box) {
        const r = c.getBoundingClientRect();
        const limit = Math.min(mini.top, box.getBoundingClientRect().bottom) - 4;
        box.scrollTop += r.bottom - limit;
      }
      const r = c.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const overMini = r.right > mini.left && r.left < mini.right && r.bottom > mini.top;
      if (!hit || !(c === hit || c.contains(hit)) || overMini) {
        const text = (c.textContent ?? "").trim().slice(0, 30);
        const near = c.parentElement?.closest("[data-testid]")?.getAttribute("data-testid");
        covered.push(c.getAttribute("data-testid") ?? c.getAttribute("title") ?? (text || `${c.tagName.toLowerCase()} in ${near}`));
      }
    }
    return covered;
  }, viewTestId);
}

describe("the mini player over the other views", () => {
  it.each(SIZES)("at %s x %s every control of settings, about and channels can be reached", async (width, height) => {
    const fake = await open(width, height);
    await playFromDrawer(fake);
    for (const [tab, view] of [
      ["settings", "settings-view"],
      ["about", "about-view"],
      ["channels", "channels-view"],
    ] as const) {
      await page!.getByTestId(`tab-${tab}`).click();
      await page!.getByTestId(view).waitFor();
      await expect.poll(() => page!.getByTestId("player-box").getAttribute("data-mini")).toBe("true");
      if (view === "channels-view") await page!.getByTestId("top-card").first().waitFor();
      expect({ view, covered: await coveredControls(view) }).toEqual({ view, covered: [] });
      await page!.screenshot({ path: join(ARTEFACTS_DIR, `layout-mini-${tab}-${width}x${height}.png`) });
    }
    // With the drawer the other way round (open in the small window, closed in the large one).
    const drawerWas = await page!.getByTestId("live-drawer").count();
    await page!.getByTestId("drawer-toggle").click();
    await expect.poll(() => page!.getByTestId("live-drawer").count()).toBe(1 - drawerWas);
    for (const [tab, view] of [
      ["settings", "settings-view"],
      ["channels", "channels-view"],
    ] as const) {
      await page!.getByTestId(`tab-${tab}`).click();
      await page!.getByTestId(view).waitFor();
      expect({ view, covered: await coveredControls(view) }).toEqual({ view, covered: [] });
    }
    await noFaults(fake);
  });
});
