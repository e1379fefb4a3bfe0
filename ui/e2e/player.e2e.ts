// The player tab, its controls and the mini player in the built page against
// the fake native side.

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, launchBrowser, openPage, quality, serveDist, type Answer, type Browser, type FakeHandle } from "./harness";
import { CHANNELS, startupAnswers, liveStream } from "./fixtures";

const MASTER = "https://cdn.example/elraenn/master.m3u8";
const STREAM = liveStream("elraenn", { title: "Minecraft hardcore · gün 41", viewers: 18432, playback_url: MASTER });
const variant = (index: number, height: number, label: string) => ({
  index,
  label,
  width: Math.round((height * 16) / 9),
  height,
  frame_rate: 60,
  bandwidth: height * 6000,
  url: `https://cdn.example/elraenn/${height}.m3u8`,
});
const VARIANTS = [variant(0, 1080, "1080p60"), variant(1, 720, "720p60"), variant(2, 480, "480p30")];
const PLAYING_STATS = {
  slot_id: "main", latency_sec: 1.8, cache_duration: 4, fps: 60, bitrate: 6e6, is_buffering: false, is_paused: false,
  is_playing: true, video_height: 1080, playback_speed: 1, dvr_mode: "live", is_timeshifted: false,
  behind_live_secs: 0, ram_back_secs: 30, vod_position_secs: 0, vod_duration_secs: 0, stream_uptime_secs: 3725, error: null,
};

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Browser;
let page: Page;
let fake: FakeHandle;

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
  // An installed clock belongs to the browser context: let time run again for the next page.
  await page?.clock.resume().catch(() => {});
  await page?.close();
});

function answers(extra: Record<string, Answer> = {}) {
  return startupAnswers({
    play_stream: { value: STREAM },
    stop_stream: { value: null },
    get_stream_info: { value: STREAM },
    get_hls_variants: { value: VARIANTS },
    ...extra,
  });
}

async function open(extra: Record<string, Answer> = {}, options: Parameters<typeof openPage>[3] = {}) {
  const opened = await openPage(browser, server.url, { answers: answers(extra) }, options);
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().waitFor();
}

const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const count = async (name: string) => (await calls(name)).length;
const transparent = () => page.evaluate(() => document.documentElement.classList.contains("mpv-transparent"));
const surface = () => page.getByTestId("video-surface");
const stats = (patch: Record<string, unknown> = {}) => fake.emit("mpv:stats", { ...PLAYING_STATS, ...patch });

// Starts "elraenn" from the live drawer and reports it playing.
async function startPlaying(patch: Record<string, unknown> = {}) {
  await page.getByTestId("drawer-row").first().click();
  await expect.poll(() => count("mpv_load_stream")).toBe(1);
  await stats(patch);
  await expect.poll(() => surface().getAttribute("data-shown")).toBe("true");
}

// Shows what lies behind the see-through page as a dark "video" picture, for the screenshots.
const fakeVideoBehind = () =>
  page.addStyleTag({
    content:
      "html.mpv-transparent{background:radial-gradient(circle at 30% 40%,#3a6b8f,#1d2a38 45%,#0b0d11) !important}",
  });

describe("player tab", () => {
  it("loads in order, shows the video behind a see-through page, and controls hide 2.8 s after the last move", async () => {
    await open({}, {
      beforeLoad: (p) => p.clock.install({ time: new Date("2025-03-01T12:00:00Z") }),
    });
    await startPlaying();
    const names = (await fake.names()).filter((n) =>
      ["play_stream", "get_stream_info", "get_hls_variants", "mpv_set_volume", "mpv_set_mute", "mpv_load_stream"].includes(n),
    );
    expect(names).toEqual(["play_stream", "get_stream_info", "get_hls_variants", "mpv_set_volume", "mpv_set_mute", "mpv_load_stream"]);
    expect((await calls("mpv_load_stream"))[0]).toEqual({ url: "https://cdn.example/elraenn/1080.m3u8", headers: null, slotId: "main" });
    expect((await calls("mpv_set_volume"))[0]).toEqual({ volume: 80, slotId: "main" });
    expect(await transparent()).toBe(true);
    const visible = await calls("mpv_set_visible");
    expect(visible.at(-1)).toEqual({ visible: true, slotId: "main", aboveParent: false });
    const box = (await surface().boundingBox())!;
    const sent = (await calls("mpv_set_bounds")).at(-1)!;
    expect([sent.x, sent.y, sent.width, sent.height]).toEqual([box.x, box.y, box.width, box.height].map((v) => Math.round(v * 100) / 100));

    await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1000));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2);
    await page.getByTestId("control-bar").waitFor();
    await page.clock.runFor(2700);
    expect(await page.getByTestId("control-bar").count()).toBe(1);
    await page.clock.runFor(150);
    expect(await page.getByTestId("control-bar").count()).toBe(0);
    // Paused, the controls stay without any movement.
    await stats({ is_paused: true });
    await page.getByTestId("control-bar").waitFor();
    await page.clock.runFor(10_000);
    expect(await page.getByTestId("control-bar").count()).toBe(1);
    expect(await page.getByTestId("control-live").textContent()).toBe("CANLI'YA AL");
    expect(await fake.violations()).toEqual([]);
    expect(fake.errors).toEqual([]);
  });

  // A channel opened from a list: the pointer stays on the list, never over the video.
  it.each([
    ["the live drawer", "drawer-row", false],
    ["the sidebar", "sidebar-live-tile", true],
  ])("opened from %s, the controls show as playback starts and go after the same delay", async (_, opener, closeDrawer) => {
    await open({}, { beforeLoad: (p) => p.clock.install({ time: new Date("2025-03-01T12:00:00Z") }) });
    // The sidebar lists the live channels while the drawer is closed.
    if (closeDrawer) await page.getByTestId("drawer-toggle").click();
    const row = page.getByTestId(opener).first();
    await row.click();
    await expect.poll(() => count("mpv_load_stream")).toBe(1);
    const pointer = (await row.boundingBox())!;
    const box = (await surface().boundingBox())!;
    const at = { x: pointer.x + pointer.width / 2, y: pointer.y + pointer.height / 2 };
    expect(at.x >= box.x && at.x <= box.x + box.width && at.y >= box.y && at.y <= box.y + box.height).toBe(false);

    await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1000));
    await stats();
    await page.getByTestId("control-bar").waitFor({ timeout: 15_000 });
    await page.clock.runFor(2700);
    expect(await page.getByTestId("control-bar").count()).toBe(1);
    await page.clock.runFor(150);
    expect(await page.getByTestId("control-bar").count()).toBe(0);
    // The picture alone from then on: further reports of the same playback bring nothing back.
    await stats({ latency_sec: 2.1 });
    await page.clock.runFor(5000);
    expect(await page.getByTestId("control-bar").count()).toBe(0);
    await page.screenshot({ path: join(ARTEFACTS_DIR, `player-controls-gone-${opener}.png`) });
  });

  it("keys seek, pause, mute and toggle full screen, but never while typing in a text field", async () => {
    await open({ get_stream_info: { value: { ...STREAM, started_at: null } } });
    await startPlaying({ behind_live_secs: 5, ram_back_secs: 30 });
    // Typing into a text field, and Ctrl+F, leave the player alone.
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.dataset.testid = "typing";
      document.body.appendChild(input);
      const area = document.createElement("textarea");
      area.dataset.testid = "typing-area";
      document.body.appendChild(area);
    });
    await page.getByTestId("typing").focus();
    await page.keyboard.type("jlfm ");
    await page.keyboard.press("ArrowLeft");
    await page.getByTestId("typing-area").focus();
    await page.keyboard.type("ljfm ");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("Control+f");
    await new Promise((r) => setTimeout(r, 100));
    const untouched = ["mpv_seek_relative", "mpv_seek_live", "mpv_load_vod_dvr", "mpv_set_pause", "window.setFullscreen"];
    for (const name of untouched) expect(await count(name), name).toBe(0);
    expect(await count("mpv_set_mute")).toBe(1);

    // In a 30 s buffer: 5 s behind, -10 stays in it; 15 s behind, +10 too.
    await page.keyboard.press("j");
    await expect.poll(() => count("mpv_seek_relative")).toBe(1);
    await stats({ behind_live_secs: 15, ram_back_secs: 30 });
    await page.keyboard.press("L");
    await expect.poll(() => calls("mpv_seek_relative")).toEqual([
      { deltaSecs: -10, slotId: "main" },
      { deltaSecs: 10, slotId: "main" },
    ]);
    // 8 s behind: forward goes live.
    await stats({ behind_live_secs: 8 });
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => count("mpv_seek_live")).toBe(1);
    await page.keyboard.press("Space");
    await expect.poll(() => calls("mpv_set_pause")).toEqual([{ paused: true, slotId: "main" }]);
    await page.keyboard.press("m");
    await expect.poll(() => calls("mpv_set_mute")).toEqual([
      { muted: false, slotId: "main" },
      { muted: true, slotId: "main" },
    ]);
    await page.keyboard.press("f");
    await expect.poll(() => fake.windowState().then((w) => w.fullscreen)).toBe(true);
    await page.getByTestId("player-header").waitFor({ state: "detached" });
  });

  it("a step out of the buffer loads past stream time and says so when there is none", async () => {
    await open({ mpv_load_vod_dvr: { error: "" } });
    // The slot says 3600 s on air, 20 s behind, 30 s held: -10 leaves the
    // buffer for the recording, 30 s before the live edge. The page carries the
    // broadcast's time on by its clock from the report, so the target is 3570
    // plus the whole seconds that passed between the report and the step.
    const reported = Date.now();
    await startPlaying({ behind_live_secs: 20, ram_back_secs: 30, stream_uptime_secs: 3600 });
    const box = (await surface().boundingBox())!;
    await page.mouse.move(box.x + 50, box.y + 50);
    await page.getByTestId("control-back").click();
    await expect.poll(() => count("mpv_load_vod_dvr")).toBe(1);
    const passed = (Date.now() - reported) / 1000;
    const [load] = await calls("mpv_load_vod_dvr");
    expect(load).toEqual({ channelName: "elraenn", targetSecs: expect.any(Number), preferredHeight: 1080, slotId: "main" });
    expect(Number.isInteger(load.targetSecs)).toBe(true);
    expect(load.targetSecs).toBeGreaterThanOrEqual(3570);
    expect(load.targetSecs).toBeLessThanOrEqual(3570 + passed);
    await expect.poll(() => page.getByTestId("player-notice").textContent()).toBe(
      "Bu kanalda geçmiş yayın (DVR) kaydı bulunamadı.",
    );
    expect(await page.getByTestId("control-live").getAttribute("title")).toBe("En güncel yayın anına dön");
  });

  it("the quality menu switches the variant; reload runs the whole sequence again", async () => {
    await open();
    await startPlaying();
    expect(await quality.rows(page)).toEqual(["Oto Kalite", "1080p60", "720p60", "480p30"]);
    await quality.pick(page, 1);
    await expect.poll(() => calls("mpv_load_stream").then((c) => c.map((x) => x.url))).toEqual([
      "https://cdn.example/elraenn/1080.m3u8",
      "https://cdn.example/elraenn/720.m3u8",
    ]);
    await page.getByTestId("player-reload").click();
    await expect.poll(() => count("get_stream_info")).toBe(2);
    await expect.poll(() => calls("mpv_load_stream").then((c) => c.at(-1)!.url)).toBe("https://cdn.example/elraenn/720.m3u8");
  });

  it("the quality menu is the page's own: its colours, the choice marked, what Oto plays, worked by keyboard", async () => {
    await open();
    await startPlaying({ video_height: 1080, fps: 60 });
    const button = page.getByTestId("quality-select");
    const menu = page.getByTestId("quality-menu");
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-level") ?? document.activeElement?.getAttribute("data-testid") ?? null);
    const marked = () => menu.locator("[aria-selected=true]").getAttribute("data-level");
    expect(await button.evaluate((e) => e.tagName)).toBe("BUTTON");
    expect(await page.getByTestId("quality-current").textContent()).toBe("Oto Kalite");

    // Opened from the keyboard, on the current choice, which is marked and says what it plays now.
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    expect(await focused()).toBe("-1");
    expect(await marked()).toBe("-1");
    expect(await menu.locator("[aria-selected=true] [data-testid=quality-mark]").count()).toBe(1);
    expect(await menu.locator("[data-testid=quality-mark]").count()).toBe(1);
    expect(await menu.getByTestId("quality-auto-now").textContent()).toBe("1080p60");
    // In the page's colours: the panel's dark ground and border, the choice in the accent colour.
    const look = await menu.evaluate((m) => {
      const css = getComputedStyle(m);
      const row = getComputedStyle(m.querySelector("[aria-selected=true]")!);
      return { ground: css.backgroundColor, border: css.borderTopColor, choice: row.color };
    });
    expect(look).toEqual({ ground: "rgb(21, 25, 33)", border: "rgba(46, 53, 66, 0.8)", choice: "rgb(96, 224, 177)" });
    await page.screenshot({ path: join(ARTEFACTS_DIR, "player-quality-menu-open.png") });

    // The arrows move, Space picks (and does not pause the stream), the focus goes back to the button.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await focused()).toBe("1");
    await page.keyboard.press("Space");
    await menu.waitFor({ state: "detached" });
    expect(await focused()).toBe("quality-select");
    expect(await quality.chosen(page)).toBe(1);
    await expect.poll(() => calls("mpv_load_stream").then((c) => c.at(-1)!.url)).toBe("https://cdn.example/elraenn/720.m3u8");
    expect(await calls("mpv_set_pause")).toEqual([]);

    // Opened again: the new choice is marked and has the focus; the automatic row no longer says what plays.
    await page.keyboard.press("ArrowDown");
    await menu.waitFor();
    expect(await focused()).toBe("1");
    expect(await marked()).toBe("1");
    expect(await menu.getByTestId("quality-auto-now").count()).toBe(0);
    // Escape closes only the menu: the chat panel beside it stays, the choice stays.
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await page.getByTestId("chat-panel").count()).toBe(1);
    expect(await focused()).toBe("quality-select");
    expect(await quality.chosen(page)).toBe(1);

    // Back to the automatic choice with the mouse; it says what it plays once the player tells.
    await quality.pick(page, -1);
    expect(await page.getByTestId("quality-current").textContent()).toBe("Oto Kalite");
    await stats({ video_height: 720, fps: 30 });
    await button.click();
    await expect.poll(() => menu.getByTestId("quality-auto-now").textContent()).toBe("720p");
    // A press elsewhere closes it.
    await page.getByTestId("player-channel").click();
    await menu.waitFor({ state: "detached" });
    expect(fake.errors).toEqual([]);
  });

  it("with the drawer and the chat open beside it, the header still shows the whole channel name", async () => {
    // On air for 1:02:05 by the page's own clock.
    const started_at = "2025-03-01T10:57:55Z";
    await open(
      { play_stream: { value: { ...STREAM, started_at } }, get_stream_info: { value: { ...STREAM, started_at } } },
      { beforeLoad: (p) => p.clock.install({ time: new Date("2025-03-01T12:00:00Z") }) },
    );
    await startPlaying();
    await page.getByTestId("quality-select").waitFor();
    await page.getByTestId("player-uptime").waitFor({ state: "attached" });
    await page.getByTestId("chat-panel").waitFor();
    await page.getByTestId("live-drawer").waitFor();
    const name = page.getByTestId("player-channel");
    const cut = () => name.evaluate((e) => e.scrollWidth > e.clientWidth);
    expect(await cut()).toBe(false);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "player-header-beside-drawer-and-chat.png") });
  });

  // [case, native answers, screen, text shown]
  const screens: [string, Record<string, Answer>, string, string][] = [
    ["offline", { get_stream_info: { value: { ...STREAM, is_live: false } } }, "player-offline", "elraenn şu anda çevrimdışı"],
    ["library missing (Linux name)", { mpv_load_stream: { error: "Oynatıcı bulunamadı: libmpv.so.2 bulunamadı." } }, "player-error", "sudo apt install libmpv2"],
    ["no playback address", { get_stream_info: { value: { ...STREAM, playback_url: null } } }, "player-error", "Kick bu kanal için oynatma adresi döndürmedi."],
  ];
  it.each(screens)("%s: its screen, and the button tries again", async (name, extra, testId, text) => {
    await open(extra);
    await page.getByTestId("drawer-row").first().click();
    await page.getByTestId(testId).waitFor();
    expect(await page.getByTestId(testId).textContent()).toContain(text);
    expect(await transparent()).toBe(false);
    if (name === "offline") expect(await count("mpv_stop")).toBe(1);
    const lookups = await count("get_stream_info");
    await page.getByTestId(testId).getByRole("button").first().click();
    await expect.poll(() => count("get_stream_info")).toBe(lookups + 1);
    if (name.startsWith("library")) {
      await page.screenshot({ path: join(ARTEFACTS_DIR, "player-error.png") });
      expect(await count("mpv_load_stream")).toBe(2);
    }
  });

  it("without the player library it names the package to install and offers the external players", async () => {
    const missing = "Oynatıcı bulunamadı: libmpv.so.2 bulunamadı. Dev için 'vantorel/resources/libmpv.so.2' içine";
    await open({ mpv_load_stream: { error: missing } });
    await page.getByTestId("drawer-row").first().click();
    const cover = page.getByTestId("player-error");
    await cover.waitFor();
    const text = await cover.textContent();
    expect(text).toContain("“libmpv2” paketini kurun (sudo apt install libmpv2)");
    expect(text).toContain("harici bir oynatıcıda");
    expect(text).not.toContain("exe yanına");
    expect(await cover.getByRole("button").allTextContents()).toEqual(["Yeniden Dene", "Harici Oynatıcıda Aç", "Oynatıcı Ayarları"]);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "player-library-missing.png") });
    // Never retried on its own.
    await new Promise((r) => setTimeout(r, 1500));
    expect(await count("mpv_load_stream")).toBe(1);

    await fake.answer("play_stream", { value: { ...STREAM, player_mode: "external", player_type: "vlc" } });
    await page.getByTestId("player-open-external").click();
    await page.getByTestId("player-external-note").waitFor();
    expect((await calls("play_stream")).at(-1)).toEqual({ channelName: "elraenn", quality: null, forceExternal: true });
  });

  it("without the player library its settings button leads to the player choice", async () => {
    await open({ mpv_load_stream: { error: "Oynatıcı bulunamadı: libmpv.so.2 bulunamadı." } });
    await page.getByTestId("drawer-row").first().click();
    await page.getByTestId("player-open-settings").click();
    await expect.poll(() => page.getByTestId("tab-settings").getAttribute("aria-pressed")).toBe("true");
    await page.getByText("Uygulama İçi Native Oynatıcı (libmpv)").first().waitFor({ state: "attached" });
  });

  it("an offline channel opened shows no live marker anywhere, and its name stays readable", async () => {
    const offline = { ...STREAM, channel_name: "wtcn", is_live: false, playback_url: null, title: null, viewers: null };
    await open({ play_stream: { value: offline }, get_stream_info: { value: offline } });
    await page.getByTestId("drawer-offline-toggle").click();
    await page.getByTestId("drawer-offline-row").filter({ hasText: "wtcn" }).click();
    await page.getByTestId("player-offline").waitFor();
    await expect.poll(() => page.getByTestId("title-channel").textContent()).toBe("wtcn");
    expect(await page.getByTestId("title-live").count()).toBe(0);
    const header = (await page.getByTestId("player-header").textContent()) ?? "";
    expect(header).toContain("ÇEVRİMDIŞI");
    expect(header).not.toContain("CANLI");
    await page.screenshot({ path: join(ARTEFACTS_DIR, "player-offline-channel.png") });

    await page.getByTestId("tab-settings").click();
    await expect.poll(() => page.getByTestId("player-box").getAttribute("data-mini")).toBe("true");
    expect(await page.getByTestId("mini-expand").textContent()).toBe("wtcn");
    expect(await page.getByTestId("mini-live-dot").count()).toBe(0);
    expect(await page.getByTestId("mini-offline-dot").count()).toBe(1);
    expect(await page.getByTestId("title-live").count()).toBe(0);

    // The same channel live again: the markers are back.
    await fake.emit("stream-playback-changed", { ...offline, is_live: true, viewers: 12 });
    await expect.poll(() => page.getByTestId("title-live").textContent()).toBe("wtcn(12)");
    expect(await page.getByTestId("mini-live-dot").count()).toBe(1);
  });

  it("the heart: signed out it opens the sign-in; signed in it follows the account's state", async () => {
    await open();
    await startPlaying();
    const heart = page.getByTestId("player-follow");
    // elraenn is in the favourites, so it counts as followed without an account.
    expect(await heart.getAttribute("title")).toBe("Takip etmek için Kick hesabınızla giriş yapın");
    await heart.click();
    await expect.poll(() => count("kick_open_login")).toBe(1);
    expect(await count("kick_follow_channel")).toBe(0);

    await fake.answer("kick_follow_state", { value: false });
    await fake.emit("kick-auth-changed", { id: 3, username: "izleyici", avatar_url: "" });
    await expect.poll(() => calls("kick_follow_state")).toEqual([{ channelSlug: "elraenn" }]);
    await expect.poll(() => heart.getAttribute("title")).toBe("Kick hesabından takip et");
    await fake.emit("kick-follow-changed", { channel_slug: "jahrein", following: true });
    await new Promise((r) => setTimeout(r, 100));
    expect(await heart.getAttribute("title")).toBe("Kick hesabından takip et");
    await fake.emit("kick-follow-changed", { channel_slug: "ELRAENN", following: true });
    await expect.poll(() => heart.getAttribute("title")).toBe("Kick hesabından takipten çık");
    await fake.answer("kick_follow_channel", { value: { status: "done", following: false } });
    await heart.click();
    await expect.poll(() => calls("kick_follow_channel")).toEqual([{ channelSlug: "elraenn", follow: false }]);
    await expect.poll(() => heart.getAttribute("title")).toBe("Kick hesabından takip et");
  });

  // [case, whether the follow-state answer comes before the synced list]
  const SIGN_IN_AGAIN: [string, boolean][] = [
    ["the follow-state answer first, then the synced list", true],
    ["the synced list first, then the follow-state answer", false],
  ];
  it.each(SIGN_IN_AGAIN)("signed out and in again, the heart shows the synced list: %s", async (_, answerFirst) => {
    const PROFILE = { id: 3, username: "izleyici", avatar_url: "" };
    await open({ kick_auth_profile: { value: PROFILE }, kick_follow_state: { hold: true }, kick_logout: { value: null } });
    await startPlaying();
    const heart = page.getByTestId("player-follow");
    const filled = async () => ((await heart.locator("svg").getAttribute("class")) ?? "").includes("fill-red-500");
    const asked = () => count("kick_follow_state");
    // The account follows the channel: Kick says so.
    await expect.poll(asked).toBe(1);
    await fake.release("kick_follow_state", 0, { ok: true, value: true });
    await expect.poll(filled).toBe(true);

    // Signing out empties the favourites (the native side sends the empty lists).
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-menu").getByText("Çıkış Yap").click();
    await expect.poll(() => count("kick_logout")).toBe(1);
    await fake.emit("channels-updated", []);
    await fake.emit("kick-auth-changed", null);
    await expect.poll(() => heart.getAttribute("title")).toBe("Takip etmek için Kick hesabınızla giriş yapın");
    expect(await filled()).toBe(false);

    // Signed in again: the follow-state answer can only read the emptied
    // favourites (Kick did not answer); the sync then brings the list back.
    await fake.emit("kick-auth-changed", PROFILE);
    await expect.poll(asked).toBe(2);
    const synced = () => fake.emit("channels-updated", CHANNELS);
    if (answerFirst) {
      await fake.release("kick_follow_state", 1, { ok: true, value: false });
      await expect.poll(() => heart.getAttribute("title")).toBe("Kick hesabından takip et");
      await synced();
    } else {
      await synced();
      await expect.poll(() => page.getByTestId("live-badge").textContent()).toBe("3");
      await fake.release("kick_follow_state", 1, { ok: true, value: false });
      await new Promise((r) => setTimeout(r, 200));
    }
    await expect.poll(filled).toBe(true);
    expect(await heart.getAttribute("title")).toBe("Kick hesabından takipten çık");
    await page.screenshot({ path: join(ARTEFACTS_DIR, `player-heart-after-sign-in-${answerFirst ? "answer-first" : "list-first"}.png`) });

    // A follow change from Kick still decides it.
    await fake.emit("kick-follow-changed", { channel_slug: "elraenn", following: false });
    await expect.poll(filled).toBe(false);
    expect(await fake.violations()).toEqual([]);
  });

  it("hand-over to an external player drops the embedded one and keeps the header", async () => {
    await open();
    await startPlaying();
    await fake.answer("play_stream", { value: { ...STREAM, player_mode: "external", player_type: "vlc" } });
    await page.getByTestId("player-external").click();
    await page.getByTestId("player-external-note").waitFor();
    expect((await calls("play_stream")).at(-1)).toEqual({ channelName: "elraenn", quality: null, forceExternal: true });
    await expect.poll(() => calls("mpv_stop")).toContainEqual({ slotId: "main" });
    expect(await surface().count()).toBe(0);
    expect(await page.getByTestId("player-channel").textContent()).toBe("elraenn");
    await expect.poll(transparent).toBe(false);
  });

  it("stop ends the video: the slot is hidden and stopped and the empty screen shows", async () => {
    await open();
    await startPlaying();
    await page.getByTestId("player-stop").click();
    await page.getByText("Şu Anda Oynatılan Yayın Yok").waitFor();
    expect(await calls("mpv_stop")).toContainEqual({ slotId: "main" });
    expect((await calls("mpv_set_visible")).filter((v) => v.visible === false).length).toBeGreaterThan(0);
    expect(await count("stop_stream")).toBe(1);
    await expect.poll(transparent).toBe(false);
    expect(await count("mpv_load_stream")).toBe(1);
  });
});

describe("mini player", () => {
  it("keeps playing over other tabs without a second load, floats above the page, and returns", async () => {
    await open();
    await startPlaying();
    await page.getByTestId("tab-settings").click();
    const box = page.getByTestId("player-box");
    await expect.poll(() => box.getAttribute("data-mini")).toBe("true");
    await expect.poll(async () => (await calls("mpv_set_visible")).at(-1)).toEqual({ visible: true, slotId: "main", aboveParent: true });
    const mini = (await surface().boundingBox())!;
    const sent = (await calls("mpv_set_bounds")).at(-1)!;
    // The video keeps inside the mini player's 2 px frame.
    expect(sent).toMatchObject({ aboveParent: true, width: Math.round((mini.width - 4) * 100) / 100 });
    expect(Math.round(mini.width / mini.height * 100) / 100).toBeCloseTo(16 / 9, 1);
    await expect.poll(transparent).toBe(false);
    expect(await page.getByTestId("control-bar").count()).toBe(0);
    expect(await page.getByTestId("mini-expand").getAttribute("title")).toBe("Oynatıcıyı Büyüt");
    await page.screenshot({ path: join(ARTEFACTS_DIR, "mini-player-1340x820.png") });

    // No shortcuts in the mini player.
    await page.keyboard.press("Space");
    await new Promise((r) => setTimeout(r, 100));
    expect(await count("mpv_set_pause")).toBe(0);

    await page.getByTestId("mini-mute").click();
    await expect.poll(() => calls("mpv_set_mute").then((c) => c.at(-1))).toEqual({ muted: true, slotId: "main" });
    await page.mouse.click(mini.x + mini.width / 2, mini.y + mini.height / 2);
    await expect.poll(() => page.getByTestId("tab-player").getAttribute("aria-pressed")).toBe("true");
    await expect.poll(transparent).toBe(true);
    await page.getByTestId("tab-about").click();
    await page.getByTestId("mini-restore").click();
    await expect.poll(() => page.getByTestId("tab-player").getAttribute("aria-pressed")).toBe("true");
    expect(await count("mpv_load_stream")).toBe(1);
    expect(await count("get_stream_info")).toBe(1);
    expect(await fake.violations()).toEqual([]);
  });

  it("its close button stops playback", async () => {
    await open();
    await startPlaying();
    await page.getByTestId("tab-channels").click();
    await page.getByTestId("mini-close").click();
    await expect.poll(() => page.getByTestId("player-box").count()).toBe(0);
    expect(await calls("mpv_stop")).toContainEqual({ slotId: "main" });
  });
});

describe("streams opened and closed", () => {
  // What the page holds, after a garbage collection: its document's nodes and
  // event listeners (from the browser), and the closures in its heap.
  async function holdings() {
    const cdp = await page.context().newCDPSession(page);
    try {
      await cdp.send("HeapProfiler.collectGarbage");
      const dom = await cdp.send("Memory.getDOMCounters");
      let text = "";
      const take = (e: { chunk: string }) => void (text += e.chunk);
      cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
      await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
      cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
      const snap = JSON.parse(text) as { snapshot: { meta: { node_fields: string[]; node_types: [string[]] } }; nodes: number[] };
      const fields = snap.snapshot.meta.node_fields;
      const types = snap.snapshot.meta.node_types[0];
      let closures = 0;
      for (let i = 0; i < snap.nodes.length; i += fields.length) {
        if (types[snap.nodes[i + fields.indexOf("type")]] === "closure") closures += 1;
      }
      return { nodes: dom.nodes, listeners: dom.jsEventListeners, closures };
    } finally {
      await cdp.detach();
    }
  }

  it("leave nothing of theirs in the page: its nodes, event listeners and closures stay as they were", async () => {
    await open({ kick_channel_emotes: { value: [] }, fetch_emote_image: { value: "data:image/png;base64,iVBORw0KGgo=" } });
    let line = 0;
    const round = async () => {
      await page.getByTestId("drawer-row").first().click();
      await expect.poll(() => count("mpv_load_stream")).toBe(1);
      await stats();
      await expect.poll(() => surface().getAttribute("data-shown")).toBe("true");
      for (let i = 0; i < 5; i += 1) {
        line += 1;
        await fake.emit("chat-message", {
          id: `satir-${line}`, username: "ayse", color_hex: "#FF69B4", message: `[emote:37226:KEKW] ${line}`, raw_message: "",
          timestamp: "21:04", badges: [], user_id: 77, chatroom_id: 1018432, channel_slug: "elraenn",
        });
      }
      await page.getByTestId("player-stop").click();
      await page.getByText("Şu Anda Oynatılan Yayın Yok").waitFor();
      // The fake native side's own record of calls is no part of the page.
      await page.evaluate(() => void ((window as unknown as { __fake: { calls: unknown[] } }).__fake.calls.length = 0));
    };
    for (let i = 0; i < 3; i += 1) await round();
    const before = await holdings();
    for (let i = 0; i < 20; i += 1) await round();
    const after = await holdings();
    expect({ nodes: after.nodes, listeners: after.listeners }).toEqual({ nodes: before.nodes, listeners: before.listeners });
    // Anything kept per stream (an event handler, a player, a timer's
    // callback) is at least one closure each round; the renderer's own come
    // and go by a few.
    expect(after.closures - before.closures, "closures kept over 20 streams").toBeLessThan(10);
    expect(fake.errors).toEqual([]);
  }, 120_000);
});

describe("screenshots", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("player at %s x %s", async (width, height) => {
    await open({}, { viewport: { width, height } });
    await fakeVideoBehind();
    await startPlaying({ behind_live_secs: 14, latency_sec: 5.2, playback_speed: 1.04, is_timeshifted: true });
    // The drawer closed (in the small window it has already given way to the video).
    if ((await page.getByTestId("live-drawer").count()) > 0) await page.getByTestId("drawer-toggle").click();
    await page.getByTestId("live-drawer").waitFor({ state: "detached" });
    await expect.poll(async () => (await calls("mpv_set_bounds")).at(-1)!.width).toBe(
      Math.round((await surface().boundingBox())!.width * 100) / 100,
    );
    const box = (await surface().boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
    const scrubber = (await page.getByTestId("scrubber").boundingBox())!;
    await page.mouse.move(scrubber.x + scrubber.width * 0.9, scrubber.y + scrubber.height / 2);
    await page.getByTestId("scrubber-hover").waitFor();
    await page.screenshot({ path: join(ARTEFACTS_DIR, `player-${width}x${height}.png`) });
    // Every control of the bar is whole, however narrow the video box: the live
    // button ends before the chat button. Beside the chat in the small window
    // it shows no distance from the live edge, and the volume slider gives way.
    const live = page.getByTestId("control-live");
    const liveBox = (await live.boundingBox())!;
    const chat = (await page.getByTestId("control-chat").boundingBox())!;
    expect(liveBox.x + liveBox.width).toBeLessThanOrEqual(chat.x);
    expect(await live.innerText()).toBe(width > 1000 ? "CANLI'YA AL · -00:14" : "CANLI'YA AL");
    expect(await page.getByTestId("control-volume").isVisible()).toBe(width > 1000);
    expect(await page.getByTestId("control-uptime").isVisible()).toBe(width > 1000);
    // The time label over the scrubber stays over the track.
    const label = (await page.getByTestId("scrubber-hover").boundingBox())!;
    expect(label.x).toBeGreaterThanOrEqual(scrubber.x);
    expect(label.x + label.width).toBeLessThanOrEqual(scrubber.x + scrubber.width + 0.5);
    expect(fake.errors).toEqual([]);
  });
});
