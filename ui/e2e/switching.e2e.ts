// What the page says as the user moves the player between channels and
// accounts, in the built page against the fake native side: the offline
// screen after a quality picked by hand, a stream that cannot be reached, the
// quality menu through a sign-in, and a small-streamer list Kick did not give.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, quality, type Answer, type FakeHandle } from "./harness";
import { liveStream, playingStats, startupAnswers, streamVariant } from "./fixtures";

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;

afterEach(async () => {
  await page?.close();
});

const STREAM = liveStream("elraenn", { title: "Minecraft", viewers: 18432 });
const VARIANTS = [streamVariant("elraenn", 0, 1080), streamVariant("elraenn", 1, 720), streamVariant("elraenn", 2, 480, 30)];
const OFFLINE = { ...STREAM, channel_name: "wtcn", is_live: false, playback_url: null, title: null, viewers: null };

async function open(extra: Record<string, Answer> = {}, viewport?: { width: number; height: number }) {
  const opened = await openPage(
    suite.browser,
    suite.url,
    {
      answers: startupAnswers({
        play_stream: { value: STREAM },
        stop_stream: { value: null },
        get_stream_info: { value: STREAM },
        get_hls_variants: { value: VARIANTS },
        kick_follow_state: { value: false },
        ...extra,
      }),
    },
    { viewport },
  );
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().waitFor();
}

// At the smallest window the drawer gives way to the video once a channel
// plays; its own button brings it back, as a user would press it.
async function showDrawer() {
  if ((await page.getByTestId("live-drawer").count()) === 0) await page.getByTestId("drawer-toggle").click();
  await page.getByTestId("live-drawer").waitFor();
}

const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const loaded = async () => (await calls("mpv_load_stream")).map((c) => c.url);
const stats = (patch: Record<string, unknown> = {}) => fake.emit("mpv:stats", playingStats("main", patch));

// Plays "elraenn" from the drawer and picks 720p in the header's menu.
async function playAndPick720() {
  await page.getByTestId("drawer-row").first().click();
  await expect.poll(loaded).toEqual(["https://cdn.example/elraenn/1080.m3u8"]);
  await stats();
  await quality.pick(page, 1);
  await expect.poll(loaded).toEqual(["https://cdn.example/elraenn/1080.m3u8", "https://cdn.example/elraenn/720.m3u8"]);
  await stats({ video_height: 720 });
  // (The pick is made with the pointer, which then rests over the video: the
  // control bar may already have come and gone.)
  await page.getByTestId("control-bar").waitFor({ state: "attached", timeout: 2000 }).catch(() => {});
}

describe("an offline channel after a quality picked by hand", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s shows the offline screen, also in the mini player, and the pick stays with its channel", async (width, height) => {
    await open({}, { width, height });
    await playAndPick720();

    // The offline favourite: its lookup answers while the slot still reports
    // the old stream; the stop's own blank report comes last.
    await fake.answer("play_stream", { value: OFFLINE });
    await fake.answer("get_stream_info", { hold: true });
    await showDrawer();
    await page.getByTestId("drawer-offline-toggle").click();
    await page.getByTestId("drawer-offline-row").filter({ hasText: "wtcn" }).click();
    await expect.poll(async () => (await fake.names()).filter((n) => n === "get_stream_info").length).toBe(2);
    expect(await page.getByTestId("quality-select").count()).toBe(0);
    await stats({ video_height: 720 });
    await fake.release("get_stream_info", 0, { ok: true, value: OFFLINE });
    await page.getByTestId("player-offline").waitFor();
    await stats({ video_height: 720 });
    await fake.emit("mpv:stats", { ...playingStats("main"), is_playing: false, video_height: 0, fps: 0 });
    await new Promise((r) => setTimeout(r, 200));
    expect(await page.getByTestId("player-loading").count()).toBe(0);
    const cover = page.getByTestId("player-offline");
    expect(await cover.textContent()).toContain("wtcn şu anda çevrimdışı");
    expect(await cover.getByRole("button").textContent()).toBe("Tekrar Kontrol Et");
    expect(await calls("mpv_stop")).toEqual([{ slotId: "main" }]);
    expect(await page.getByTestId("video-surface").getAttribute("data-shown")).not.toBe("true");
    await page.screenshot({ path: join(ARTEFACTS_DIR, `switching-offline-${width}x${height}.png`) });

    await page.getByTestId("tab-settings").click();
    await expect.poll(() => page.getByTestId("player-box").getAttribute("data-mini")).toBe("true");
    expect(await page.getByTestId("player-offline").count()).toBe(1);
    expect(await page.getByTestId("player-loading").count()).toBe(0);
    await page.screenshot({ path: join(ARTEFACTS_DIR, `switching-offline-mini-${width}x${height}.png`) });

    // Back to the first channel: the automatic choice, not the pick made for it before.
    await fake.answer("play_stream", { value: STREAM });
    await fake.answer("get_stream_info", { value: STREAM });
    await showDrawer();
    await page.getByTestId("drawer-row").first().click();
    await expect.poll(async () => (await loaded()).length).toBe(3);
    expect((await loaded()).at(-1)).toBe("https://cdn.example/elraenn/1080.m3u8");
    await stats();
    expect(await quality.chosen(page)).toBe(-1);
    await noFaults(fake);
  });
});

describe("a stream that cannot be reached", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s says so while it retries, and a connection that breaks later says that", async (width, height) => {
    await open({}, { width, height });
    await page.getByTestId("drawer-row").first().click();
    await expect.poll(async () => (await loaded()).length).toBe(1);
    const failure = { ...playingStats("main"), is_playing: false, error: "Yayın akışı kesildi (HTTP 404)" };
    await fake.emit("mpv:stats", failure);
    const cover = page.getByTestId("player-loading");
    await expect.poll(() => cover.textContent()).toBe("Yayın akışına erişilemedi, yeniden deneniyor (1/4)…");
    await page.screenshot({ path: join(ARTEFACTS_DIR, `switching-unreachable-${width}x${height}.png`) });

    // The retry plays; a failure after that is a broken connection.
    await expect.poll(async () => (await loaded()).length, { timeout: 4000 }).toBe(2);
    await stats();
    await page.getByTestId("player-loading").waitFor({ state: "detached" });
    await fake.emit("mpv:stats", { ...failure, error: "Yayın akışı kesildi (bağlantı sıfırlandı)" });
    await expect.poll(() => cover.textContent()).toBe("Bağlantı koptu, yeniden deneniyor (1/4)…");
    await noFaults(fake);
  });
});

describe("signing in while a stream plays", () => {
  it("keeps the quality menu and the quality picked, and loads nothing again", async () => {
    await open({ kick_follow_state: { value: true } });
    await playAndPick720();
    const select = page.getByTestId("quality-select");
    await fake.emit("kick-auth-changed", { id: 3, username: "izleyici", avatar_url: "" });
    await expect.poll(() => page.getByTestId("player-follow").getAttribute("title")).toBe("Kick hesabından takipten çık");
    expect(await select.count()).toBe(1);
    expect(await quality.chosen(page)).toBe(1);
    expect(await quality.rows(page)).toEqual(["Oto Kalite", "1080p60", "720p60", "480p30"]);
    // Signing out keeps them as well.
    await fake.emit("kick-auth-changed", null);
    await expect.poll(() => page.getByTestId("player-follow").getAttribute("title")).toBe(
      "Takip etmek için Kick hesabınızla giriş yapın",
    );
    expect(await quality.chosen(page)).toBe(1);
    expect(await loaded()).toHaveLength(2);
    // The control bar writes seconds as "sn", never "s" (which reads as saat too).
    const box = (await page.getByTestId("video-surface").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2);
    await page.getByTestId("control-bar").waitFor();
    expect(await page.getByTestId("control-latency").textContent()).toBe("· 1,8sn");
    expect(await page.getByTestId("control-back").textContent()).toBe("10sn");
    await page.screenshot({ path: join(ARTEFACTS_DIR, "switching-signed-in-quality.png") });
    await noFaults(fake);
  });
});

describe("the small-streamer list", () => {
  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s tells a list Kick did not give from an empty one", async (width, height) => {
    await open({ get_small_tr_channels: { error: "Bilinmeyen sistem hatası: Kick ufak yayıncı listesi alınamadı" } }, {
      width,
      height,
    });
    const empty = page.getByTestId("drawer-small-empty");
    await empty.scrollIntoViewIfNeeded();
    await expect.poll(() => empty.textContent()).toBe("Ufak yayıncı listesi alınamadı, yenileyerek tekrar deneyin");
    await page.screenshot({ path: join(ARTEFACTS_DIR, `switching-small-failed-${width}x${height}.png`) });
    await fake.answer("get_small_tr_channels", { value: [] });
    await page.getByTitle("Ufak yayıncıları yenile (rastgele 15)").click();
    await expect.poll(() => empty.textContent()).toBe("Şu an ufak yayıncı bulunamadı");
    await noFaults(fake);
  });
});
