import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, launchBrowser, openPage, serveDist, type Browser, noFaults, until } from "./harness";
import { CHANNELS, card, startupAnswers } from "./fixtures";

const PLAYING = { channel_name: "elraenn", is_live: true, player_mode: "internal", viewers: 1 };

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Browser;
let page: Page | undefined;

beforeAll(async () => {
  mkdirSync(ARTEFACTS_DIR, { recursive: true });
  server = await serveDist();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

afterEach(async () => {
  // A paused clock belongs to the browser context: left so, it would hold the
  // next pages' timers and animation frames too.
  await page?.clock.resume().catch(() => {});
  await page?.close();
  page = undefined;
});

async function open(setup = startupAnswers(), options: Parameters<typeof openPage>[3] = {}) {
  const opened = await openPage(browser, server.url, { answers: setup }, options);
  page = opened.page;
  await page.getByTestId("title-bar").waitFor();
  return opened;
}

describe("start-up", () => {
  it("starts the three loads together, reports ready once, and the list painted once before the refresh and the lists of live streams", async () => {
    const { fake } = await open();
    const names = await until(fake.names, (n) => n.includes("refresh_channels"), "the refresh");
    // The update check runs on its own timer 1,200 ms after the painted list (its own test below); on a
    // busy machine it can come before the refresh, so it is not part of this order.
    const commands = names.filter((n) => !n.startsWith("window.") && !n.startsWith("updater."));
    expect(commands).toEqual([
      "get_config",
      "get_channels",
      "kick_auth_profile",
      "get_top_tr_channels",
      "get_small_tr_channels",
      "refresh_channels",
    ]);
    expect(names.filter((n) => n.startsWith("window."))).toEqual(["window.isMaximized"]);
    expect(await fake.readyCount()).toBe(1);
    // Painted: with the live channels' rows in the document, and before the refresh went out.
    const painted = await fake.painted();
    const live = CHANNELS.filter((c) => c.is_live).length;
    expect(painted.map((p) => p.rows)).toEqual([live]);
    for (const name of ["refresh_channels", "get_top_tr_channels", "get_small_tr_channels"]) {
      expect((await fake.calls()).find((c) => c.name === name)!.at).toBeGreaterThanOrEqual(painted[0].at);
    }
    await noFaults(fake);
  });

  it("events held before the page was ready reach it: ready comes once the handlers are subscribed", async () => {
    const { fake } = await open(startupAnswers(), {
      beforeLoad: async (p) => {
        // Emitted before the page's script runs: the fake holds them until "ready".
        await p.addInitScript(() => {
          const fake = (window as unknown as { __fake: { emit: (n: string, p: unknown) => void } }).__fake;
          fake.emit("stream-playback-changed", { channel_name: "jahrein", is_live: true, player_mode: "internal", viewers: 1234 });
          fake.emit("kick-follow-changed", { channel_slug: "wtcn", following: false });
        });
      },
    });
    await until(fake.readyCount, (n) => n > 0, "the page's ready");
    await expect.poll(() => page!.getByTestId("title-live").allTextContents()).toEqual(["jahrein(1.234)"]);
    await expect.poll(() => page!.getByTestId("toast").allTextContents()).toEqual(["Takipten Çıkıldıwtcn takip listenden çıkarıldı."]);
    expect(await fake.readyCount()).toBe(1);
    await noFaults(fake);
  });

  it("checks for updates once, silently, 1,200 ms after the list is painted", async () => {
    const { fake } = await open(startupAnswers(), {
      beforeLoad: async (p) => {
        // The page's timers move only when the test moves the clock.
        await p.clock.install({ time: new Date("2025-01-01T12:00:00Z") });
        await p.clock.pauseAt(new Date("2025-01-01T12:00:01Z"));
      },
    });
    await until(fake.names, (n) => n.includes("kick_auth_profile"), "the loads");
    // Two frames: the list is painted.
    await page!.clock.runFor(100);
    await until(fake.painted, (p) => p.length === 1, "the painted list");
    await page!.clock.runFor(1100);
    expect((await fake.names()).filter((n) => n.startsWith("updater."))).toEqual([]);
    await page!.clock.runFor(150);
    expect((await fake.names()).filter((n) => n.startsWith("updater."))).toEqual(["updater.check"]);
    await page!.clock.runFor(60_000);
    expect((await fake.names()).filter((n) => n.startsWith("updater."))).toEqual(["updater.check"]);
    expect(await page!.getByTestId("toast").count()).toBe(0);
    await noFaults(fake);
  });
});

describe("keys", () => {
  it("F5 refreshes the lists without reloading the page", async () => {
    const { fake } = await open();
    await until(fake.names, (n) => n.includes("refresh_channels"), "the start-up refresh");
    await page!.evaluate(() => ((window as unknown as { __marker: number }).__marker = 42));
    await page!.keyboard.press("F5");
    const names = await until(fake.names, (n) => n.filter((x) => x === "refresh_channels").length === 2, "F5");
    expect(names.filter((n) => n === "get_top_tr_channels")).toHaveLength(2);
    expect(await page!.evaluate(() => (window as unknown as { __marker?: number }).__marker)).toBe(42);
    expect(await fake.readyCount()).toBe(1);
    await expect(page!.getByTestId("toast-title").first().textContent()).resolves.toBe("Güncellendi");
  });

  it("Escape closes the chat panel; outside full screen it asks nothing of the window", async () => {
    const { fake } = await open(startupAnswers({ play_stream: { value: PLAYING } }));
    await page!.getByTestId("drawer-row").first().click();
    await page!.getByTestId("chat-panel").waitFor();
    await page!.keyboard.press("Escape");
    await page!.getByTestId("chat-panel").waitFor({ state: "detached" });
    expect((await fake.names()).filter((n) => n === "window.setFullscreen")).toEqual([]);
  });
});

describe("native events reach the page", () => {
  // [event, payload, what the page shows afterwards]
  const table: [string, unknown, (p: Page) => Promise<void>][] = [
    ["channels-updated", [card("yeni", true, 5)], async (p) => {
      await expect.poll(() => p.getByTestId("drawer-row").allTextContents()).toEqual([expect.stringContaining("yeni")]);
      await expect.poll(() => p.getByTestId("live-badge").textContent()).toBe("1");
    }],
    ["channels:live-ready", [card("a", true, 5), card("b", true, 9), card("c", false)], async (p) => {
      await expect.poll(() => p.getByTestId("live-badge").textContent()).toBe("2");
    }],
    ["stream-playback-changed", { channel_name: "jahrein", is_live: true, player_mode: "internal", viewers: 1234 }, async (p) => {
      await expect.poll(() => p.getByTestId("title-live").textContent()).toBe("jahrein(1.234)");
    }],
    ["kick-auth-changed", { id: 5, username: "mehmet", avatar_url: "" }, async (p) => {
      await expect.poll(() => p.getByTestId("account-button").getAttribute("aria-label")).toBe("mehmet · Kick hesabı");
    }],
    ["kick-follow-changed", { channel_slug: "wtcn", following: false }, async (p) => {
      await expect.poll(() => p.getByTestId("toast").last().textContent()).toBe("Takipten Çıkıldıwtcn takip listenden çıkarıldı.");
    }],
  ];

  it.each(table)("%s", async (event, payload, check) => {
    const { fake } = await open();
    await until(fake.names, (n) => n.includes("refresh_channels"), "the start-up lists");
    await page!.getByTestId("drawer-row").first().waitFor();
    await fake.emit(event, payload);
    await check(page!);
    await noFaults(fake);
  });

  it("stream-stopped removes the playing pill and kick-auth-changed null signs out", async () => {
    const { fake } = await open();
    await fake.emit("stream-playback-changed", { channel_name: "jahrein", is_live: true, player_mode: "internal", viewers: 3 });
    await fake.emit("kick-auth-changed", { id: 5, username: "mehmet", avatar_url: "" });
    await page!.getByTestId("title-live").waitFor();
    await fake.emit("stream-stopped", null);
    await fake.emit("kick-auth-changed", null);
    await page!.getByTestId("title-live").waitFor({ state: "detached" });
    await page!.getByTestId("login-button").waitFor();
    await until(fake.names, (n) => n.includes("disconnect_chat"), "the chat disconnect");
  });
});

describe("title bar", () => {
  it("a double click toggles maximise and the button follows; a short press never drags", async () => {
    const { fake } = await open();
    const button = page!.getByTestId("maximize-button");
    await expect.poll(() => button.getAttribute("aria-label")).toBe("Ekranı Kapla");
    await page!.getByTestId("title-drag").dblclick();
    await expect.poll(() => button.getAttribute("aria-label")).toBe("Aşağı Geri Getir");
    expect((await fake.windowState()).maximized).toBe(true);
    await page!.getByTestId("title-drag").dblclick();
    await expect.poll(() => button.getAttribute("aria-label")).toBe("Ekranı Kapla");
    expect((await fake.windowState()).maximized).toBe(false);
    expect((await fake.names()).filter((n) => n === "window.startDragging")).toEqual([]);
  });

  it("a drag of a few pixels starts one window move", async () => {
    const { fake } = await open();
    const box = (await page!.getByTestId("title-drag").boundingBox())!;
    await page!.mouse.move(box.x + 100, box.y + 20);
    await page!.mouse.down();
    await page!.mouse.move(box.x + 102, box.y + 20);
    await page!.mouse.move(box.x + 130, box.y + 25, { steps: 3 });
    await page!.mouse.up();
    await until(fake.names, (n) => n.includes("window.startDragging"), "the move");
    expect((await fake.names()).filter((n) => n === "window.startDragging")).toHaveLength(1);
  });

  it("the window buttons minimise, maximise and close through the window", async () => {
    const { fake } = await open();
    await page!.getByTestId("title-bar").getByLabel("Küçült", { exact: true }).click();
    await page!.getByTestId("title-bar").getByLabel("Ekranı Kapla", { exact: true }).click();
    await page!.getByTestId("title-bar").getByLabel("Kapat", { exact: true }).click();
    const ops = await until(fake.names, (n) => n.includes("window.close"), "close");
    expect(ops.filter((n) => n.startsWith("window."))).toEqual([
      "window.isMaximized", "window.minimize", "window.isMaximized", "window.maximize", "window.close",
    ]);
  });
});

describe("sidebar and playback", () => {
  it("the live list shows when the drawer closes, most viewers first, and a tile starts playback", async () => {
    const { fake } = await open();
    await page!.getByTestId("drawer-row").first().waitFor();
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("live-drawer").waitFor({ state: "detached" });
    const tiles = page!.getByTestId("sidebar-live-tile");
    await expect.poll(() => page!.getByTestId("tile-name").allTextContents()).toEqual(["elraenn", "jahrein", "pqueen"]);
    expect(await tiles.nth(2).getAttribute("aria-label")).toBe("pqueen · Valorant (1.234)");
    await fake.answer("play_stream", { hold: true });
    await tiles.nth(1).click();
    await expect.poll(() => page!.getByTestId("tab-player").getAttribute("aria-pressed")).toBe("true");
    const calls = await until(fake.calls, (c) => c.some((x) => x.name === "play_stream"), "play_stream");
    expect(calls.find((c) => c.name === "play_stream")!.args).toEqual({ channelName: "jahrein", quality: null, forceExternal: null });
    expect(calls.find((c) => c.name === "connect_chat")!.args).toEqual({ channelName: "jahrein", chatroomId: 10120 });
  });

  it("at 820 x 560 a wheel turn over the live list moves it by exactly one tile, never past one", async () => {
    const live = Array.from({ length: 8 }, (_, i) => card(`kanal_${i + 1}`, true, 9000 - i * 1000));
    await open(
      startupAnswers({ get_channels: { value: live }, refresh_channels: { value: { cards: live, failed: 0, total: live.length } } }),
      { viewport: { width: 820, height: 560 } },
    );
    await page!.getByTestId("drawer-row").first().waitFor();
    await page!.getByTestId("drawer-toggle").click();
    const list = page!.getByTestId("sidebar-live-list");
    await expect.poll(() => page!.getByTestId("sidebar-live-tile").count()).toBe(8);
    const box = (await list.boundingBox())!;
    await page!.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 30));
    // Where one step from here must bring the list: the next tile's top (or the one above) at the list's top.
    const target = (down: boolean) =>
      list.evaluate((el, d) => {
        const top = el.getBoundingClientRect().top;
        const offsets = [...el.children].map((tile) => tile.getBoundingClientRect().top - top);
        const next = d ? offsets.find((o) => o > 1) : [...offsets].reverse().find((o) => o < -1);
        const end = el.scrollHeight - el.clientHeight;
        return next === undefined ? el.scrollTop : Math.max(0, Math.min(end, el.scrollTop + next));
      }, down);
    // The list's position once it has stood still for 20 frames: an engine scroll going through is over.
    const still = () =>
      list.evaluate(
        (el) =>
          new Promise<number>((resolve) => {
            let last = el.scrollTop;
            let same = 0;
            const tick = () => {
              same = el.scrollTop === last ? same + 1 : 0;
              last = el.scrollTop;
              if (same >= 20) resolve(last);
              else requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
          }),
      );
    const pitch = await list.evaluate((el) => (el.children[1] as HTMLElement).offsetTop - (el.children[0] as HTMLElement).offsetTop);
    expect(await list.evaluate((el) => el.scrollHeight - el.clientHeight)).toBeGreaterThan(3 * pitch);
    // Each turn as long as three tiles: the engine's own scrolling, if it went through, would carry the list past them.
    const seen: number[] = [];
    for (const down of [true, true, false, true, false, false]) {
      const want = await target(down);
      await page!.mouse.wheel(0, (down ? 3 : -3) * pitch);
      // (A fractional tile offset is rounded by the engine: within a pixel.)
      await expect.poll(async () => Math.abs((await list.evaluate((el) => el.scrollTop)) - want)).toBeLessThan(1);
      const came = await still();
      expect(Math.abs(came - want), `a turn ${down ? "down" : "up"} brings the list to ${want}, not ${came}`).toBeLessThan(1);
      seen.push(want);
    }
    expect(seen[0]).toBeGreaterThan(0);
  });

  it("A then B: only B plays and A's failure shows no toast", async () => {
    const { fake } = await open(startupAnswers({ play_stream: { hold: true } }));
    await page!.getByTestId("drawer-row").first().waitFor();
    await page!.getByTestId("drawer-row").nth(0).click();
    await page!.getByTestId("drawer-row").nth(1).click();
    await until(fake.names, (n) => n.filter((x) => x === "play_stream").length === 2, "two starts");
    await fake.release("play_stream", 1, { ok: true, value: { channel_name: "jahrein", is_live: true, player_mode: "internal", viewers: 7 } });
    await fake.release("play_stream", 0, { ok: false, error: "A başarısız" });
    await expect.poll(() => page!.getByTestId("title-live").textContent()).toBe("jahrein(7)");
    await new Promise((r) => setTimeout(r, 100));
    expect(await page!.getByTestId("toast").count()).toBe(0);
  });

  it("leaving the player tab keeps a mini player in the lower right; its switch moves it left", async () => {
    const { fake } = await open(startupAnswers({ play_stream: { value: PLAYING } }));
    await page!.getByTestId("drawer-row").first().click();
    await until(fake.names, (n) => n.includes("play_stream"), "the start");
    await page!.getByTestId("tab-settings").click();
    const box = page!.getByTestId("player-box");
    await expect.poll(() => box.getAttribute("data-mini")).toBe("true");
    const main = (await page!.getByTestId("main-area").boundingBox())!;
    let r = (await box.boundingBox())!;
    expect(Math.round(main.x + main.width - (r.x + r.width))).toBe(16);
    expect(Math.round(main.y + main.height - (r.y + r.height))).toBe(16);
    expect(Math.round(r.width)).toBe(360);
    await page!.getByTestId("mini-corner").click();
    r = (await box.boundingBox())!;
    expect(Math.round(r.x - main.x)).toBe(16);
    await page!.getByTestId("tab-squad").click();
    await expect.poll(() => page!.getByTestId("player-box").count()).toBe(0);
  });
});

describe("screenshots", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s", async (width, height) => {
    const { fake } = await open(
      startupAnswers({
        kick_auth_profile: { value: { id: 9, username: "vantorel_izleyici", avatar_url: "" } },
        refresh_channels: { error: "Kick API yanıt vermedi (zaman aşımı)" },
      }),
      { viewport: { width, height } },
    );
    await page!.getByTestId("drawer-row").first().waitFor();
    await fake.emit("stream-playback-changed", { channel_name: "elraenn", is_live: true, player_mode: "external", viewers: 18432 });
    await page!.getByTestId("toast").first().waitFor();
    await page!.screenshot({ path: join(ARTEFACTS_DIR, `shell-${width}x${height}.png`) });
    await page!.getByTestId("drawer-toggle").click();
    await page!.getByTestId("account-button").click();
    await page!.screenshot({ path: join(ARTEFACTS_DIR, `shell-${width}x${height}-menu.png`) });
    expect(CHANNELS.length).toBeGreaterThan(0);
    await noFaults(fake);
  });
});
