import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HlsVariant, StreamInfo } from "../../lib/types";
import { FakeNative, flush } from "../../testing/fakeBackend";
import { StreamPlayerController, statsUptimeNow, type LevelOption, type PlayerInputs } from "./playerController";

const MASTER = "https://cdn.example/master.m3u8";
const variant = (index: number, height: number, label: string): HlsVariant => ({
  index,
  label,
  height,
  url: `https://cdn.example/${height}.m3u8`,
});
const VARIANTS = [variant(0, 1080, "1080p60"), variant(1, 720, "720p60"), variant(2, 480, "480p")];
const info = (patch: Partial<StreamInfo> = {}): StreamInfo => ({
  channel_name: "abc",
  is_live: true,
  player_mode: "internal",
  playback_url: MASTER,
  started_at: "2025-03-01T11:00:00Z",
  ...patch,
});

let fake: FakeNative;
let clockMs = 0;
let levels: LevelOption[][];
let player: StreamPlayerController;

function inputs(patch: Partial<PlayerInputs> = {}): PlayerInputs {
  return {
    channelName: "abc",
    startedAt: null,
    muted: false,
    volume: 70,
    level: -1,
    reloadToken: 0,
    onLevels: (l) => levels.push(l),
    ...patch,
  };
}

function create(slotId = "main", patch: Partial<PlayerInputs> = {}) {
  player = new StreamPlayerController(fake.api, slotId, { now: () => clockMs });
  player.start(inputs(patch));
  return player;
}

const S = () => player.getState();
const loads = () => fake.named("mpv_load_stream").map((c) => c.args.url);
const stats = (patch: Record<string, unknown> = {}) => fake.emit("mpv:stats", { slot_id: "main", error: null, ...patch });
const commands = () => fake.calls.filter((c) => c.kind === "invoke").map((c) => c.name);

beforeEach(() => {
  vi.useFakeTimers();
  clockMs = 0;
  levels = [];
  fake = new FakeNative();
  fake.on("get_stream_info", info()).on("get_hls_variants", VARIANTS);
});

afterEach(() => {
  player?.dispose();
  vi.useRealTimers();
});

describe("load sequence", () => {
  it("resolves, lists the levels, sends volume and mute, loads 1080, and plays on the slot's word", async () => {
    create("main", { muted: true });
    expect(S().status).toBe("resolving");
    await flush();
    expect(commands()).toEqual(["get_stream_info", "get_hls_variants", "mpv_set_volume", "mpv_set_mute", "mpv_load_stream"]);
    expect(fake.named("mpv_set_volume")[0].args).toEqual({ volume: 70, slotId: "main" });
    expect(fake.named("mpv_set_mute")[0].args).toEqual({ muted: true, slotId: "main" });
    expect(fake.named("mpv_load_stream")[0].args).toEqual({ url: "https://cdn.example/1080.m3u8", headers: null, slotId: "main" });
    expect(levels).toEqual([[{ index: 0, label: "1080p60" }, { index: 1, label: "720p60" }, { index: 2, label: "480p" }]]);
    expect(S()).toMatchObject({ status: "loading", qualityLabel: "1080p60", preferredHeight: 1080, startedAtKnown: info().started_at });
    stats({ is_playing: false, is_buffering: true });
    expect(S().status).toBe("loading");
    stats({ is_playing: true, latency_sec: 1.5, fps: 60, video_height: 1080 });
    expect(S()).toMatchObject({ status: "playing", latencySec: 1.5, fps: 60, qualityLabel: "1080p60" });
    fake.emit("mpv:stats", { slot_id: "squad-0", is_playing: false, error: "başka slot" });
    expect(S().status).toBe("playing");
  });

  // [case, stream info, variants, level, URL loaded, quality label, final status, message]
  const outcomes: [string, StreamInfo, HlsVariant[] | Error, number, string | null, string, string, string][] = [
    ["empty list, automatic", info(), [], -1, MASTER, "Oto", "loading", ""],
    ["empty list, fixed level", info(), [], 1, MASTER, "", "loading", ""],
    ["variant list fails", info(), new Error("ağ"), -1, MASTER, "Oto", "loading", ""],
    ["level beyond the list", info(), VARIANTS, 7, MASTER, "", "loading", ""],
    ["fixed level by index", info(), VARIANTS, 2, "https://cdn.example/480.m3u8", "480p", "loading", ""],
    ["offline", info({ is_live: false }), VARIANTS, -1, null, "", "offline", ""],
    ["no playback address", info({ playback_url: null }), VARIANTS, -1, null, "", "error", "Kick bu kanal için oynatma adresi döndürmedi."],
  ];
  it.each(outcomes)("%s", async (_, answer, list, level, url, label, status, message) => {
    fake.on("get_stream_info", answer);
    if (list instanceof Error) fake.fail("get_hls_variants", list);
    else fake.on("get_hls_variants", list);
    create("main", { level });
    await flush();
    expect(loads()).toEqual(url === null ? [] : [url]);
    expect(S()).toMatchObject({ status, statusMessage: message, qualityLabel: label });
    expect(fake.named("mpv_stop")).toHaveLength(status === "offline" ? 1 : 0);
  });

  it("ignores playing reports while the load has not been answered, so a stale one cannot flip it", async () => {
    fake.hold("mpv_load_stream");
    create();
    await flush();
    stats({ is_playing: true, fps: 30, video_height: 720 });
    expect(S()).toMatchObject({ status: "loading", fps: 0, qualityLabel: "1080p60" });
    fake.release("mpv_load_stream").resolve(null);
    await flush();
    expect(S().status).toBe("loading");
    stats({ is_playing: true });
    expect(S().status).toBe("playing");
    stats({ is_playing: false });
    expect(S().status).toBe("loading");
  });

  it("a failed load retries after 1, 2, 4 and 8 s, then shows the error", async () => {
    fake.fail("mpv_load_stream", "Genel hata: yükleme başarısız");
    create();
    await flush();
    const seen: [number, string][] = [[0, S().statusMessage]];
    for (const wait of [1000, 2000, 4000, 8000]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(fake.named("mpv_load_stream")).toHaveLength(seen.length);
      await vi.advanceTimersByTimeAsync(1);
      seen.push([wait, S().statusMessage]);
    }
    expect(seen.map((s) => s[1])).toEqual([
      "Yayına yeniden bağlanılıyor (1/4)…",
      "Yayına yeniden bağlanılıyor (2/4)…",
      "Yayına yeniden bağlanılıyor (3/4)…",
      "Yayına yeniden bağlanılıyor (4/4)…",
      "Genel hata: yükleme başarısız",
    ]);
    expect(S().status).toBe("error");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.named("mpv_load_stream")).toHaveLength(5);
    player.retry();
    await flush();
    expect(fake.named("mpv_load_stream")).toHaveLength(6);
    expect(S().statusMessage).toBe("Yayına yeniden bağlanılıyor (1/4)…");
  });

  it.each([
    "Oynatıcı bulunamadı: libmpv-2.dll bulunamadı. Dev için 'x' içine",
    "Oynatıcı bulunamadı: libmpv.so.2 bulunamadı. Son hata: dlopen failed",
  ])("a missing player library is never retried: %s", async (text) => {
    fake.fail("mpv_load_stream", text);
    create();
    await flush();
    expect(S()).toMatchObject({ status: "error", statusMessage: text });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.named("mpv_load_stream")).toHaveLength(1);
  });

  it("a failed stream lookup retries like a failed load; a reload token keeps the count", async () => {
    fake.fail("get_stream_info", "Ağ hatası: zaman aşımı");
    create();
    await flush();
    expect(S().statusMessage).toBe("Yayına yeniden bağlanılıyor (1/4)…");
    player.update(inputs({ reloadToken: 1 }));
    await flush();
    expect(S().statusMessage).toBe("Yayına yeniden bağlanılıyor (2/4)…");
    // The reload cancelled the first timer: only the second one (2 s) is pending.
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.named("get_stream_info")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.named("get_stream_info")).toHaveLength(3);
  });
});

describe("playback failures reported by the slot", () => {
  async function playingMain() {
    create();
    await flush();
    stats({ is_playing: true });
    expect(S().status).toBe("playing");
  }

  it("an error repeated in every report counts once per load attempt, so every back-off runs", async () => {
    await playingMain();
    const failure = "Yayın akışı kesildi (loading failed)";
    const messages: string[] = [];
    for (const wait of [1000, 2000, 4000, 8000]) {
      for (let i = 0; i < 4; i += 1) stats({ error: failure });
      messages.push(S().statusMessage);
      await vi.advanceTimersByTimeAsync(wait - 1);
      stats({ error: failure }); // still the old failure: the new load has not started yet
      expect(fake.named("mpv_load_stream")).toHaveLength(messages.length);
      await vi.advanceTimersByTimeAsync(1);
      expect(fake.named("mpv_load_stream")).toHaveLength(messages.length + 1);
    }
    stats({ error: failure });
    expect(messages).toEqual([1, 2, 3, 4].map((n) => `Bağlantı koptu, yeniden deneniyor (${n}/4)…`));
    expect(S()).toMatchObject({ status: "error", statusMessage: failure });
  });

  // [case, whether the slot played before the failure, the slot's failure,
  //  what the user reads through the retries, what the error screen says after the last one]
  const failureWords: [string, boolean, string, string, string][] = [
    [
      "a stream that never played could not be reached",
      false,
      "Yayın akışı kesildi (HTTP 404)",
      "Yayın akışına erişilemedi",
      "Yayın akışına erişilemedi: HTTP 404",
    ],
    [
      "a stream that never played, with a failure in the slot's other words",
      false,
      "HLS playlist HTTP 404 ile sonlandı",
      "Yayın akışına erişilemedi",
      "Yayın akışına erişilemedi: HLS playlist HTTP 404 ile sonlandı",
    ],
    [
      "a stream that played lost its connection",
      true,
      "Yayın akışı kesildi (HTTP 404)",
      "Bağlantı koptu",
      "Yayın akışı kesildi (HTTP 404)",
    ],
  ];
  it.each(failureWords)("%s, and every retry and the error screen say so", async (_, played, failure, words, last) => {
    create();
    await flush();
    if (played) stats({ is_playing: true });
    const seen: string[] = [];
    for (const [n, wait] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000]]) {
      stats({ error: failure });
      seen.push(S().statusMessage);
      await vi.advanceTimersByTimeAsync(wait);
      expect(fake.named("mpv_load_stream")).toHaveLength(n + 1);
    }
    expect(seen).toEqual([1, 2, 3, 4].map((n) => `${words}, yeniden deneniyor (${n}/4)…`));
    stats({ error: failure });
    expect(S()).toMatchObject({ status: "error", statusMessage: last });
  });

  it("the old error repeated while the reconnect's load is outstanding is not counted", async () => {
    await playingMain();
    stats({ error: "Yayın akışı sonlandı" });
    fake.hold("mpv_load_stream");
    await vi.advanceTimersByTimeAsync(1000);
    stats({ error: "Yayın akışı sonlandı" });
    expect(S()).toMatchObject({ status: "loading", statusMessage: "Yeniden deneniyor (1/4)…" });
    fake.release("mpv_load_stream").resolve(null);
    await flush();
    stats({ error: "Yayın akışı sonlandı" });
    expect(S().statusMessage).toBe("Bağlantı koptu, yeniden deneniyor (2/4)…");
    await vi.advanceTimersByTimeAsync(2000);
    fake.release("mpv_load_stream", 1).resolve(null);
    await flush();
    stats({ is_playing: true });
    stats({ error: "Yayın akışı sonlandı" });
    // A good playback in between reset the count.
    expect(S().statusMessage).toBe("Bağlantı koptu, yeniden deneniyor (1/4)…");
  });

  it("each reconnect attempt keeps its count in sight until it plays or fails", async () => {
    await playingMain();
    const failure = "Yayın akışı kesildi (akış yüklenemedi)";
    fake.hold("mpv_load_stream");
    // [what the user reads after the failure, while the attempt resolves, once its load is handed over]
    const seen: [string, string, string][] = [];
    for (const [n, wait] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000]]) {
      stats({ error: failure });
      const waiting = S().statusMessage;
      await vi.advanceTimersByTimeAsync(wait);
      const resolving = S().statusMessage;
      fake.release("mpv_load_stream", n - 1).resolve(null);
      await flush();
      expect(S().status).toBe("loading");
      seen.push([waiting, resolving, S().statusMessage]);
    }
    expect(seen).toEqual(
      [1, 2, 3, 4].map((n) => [`Bağlantı koptu, yeniden deneniyor (${n}/4)…`, `Yeniden deneniyor (${n}/4)…`, `Yeniden deneniyor (${n}/4)…`]),
    );
    stats({ error: failure });
    expect(S()).toMatchObject({ status: "error", statusMessage: failure });
    // The retry button starts counting afresh: its own load shows no count.
    player.retry();
    await flush();
    expect(S().statusMessage).toBe("");
    fake.release("mpv_load_stream", 4).resolve(null);
    await flush();
    stats({ is_playing: true });
    expect(S()).toMatchObject({ status: "playing", statusMessage: "" });
  });

  it("goes offline and cancels the reconnect when the stream has ended", async () => {
    await playingMain();
    fake.on("get_stream_info", info({ is_live: false }));
    stats({ error: "Yayın akışı sonlandı" });
    await flush();
    expect(S()).toMatchObject({ status: "offline", statusMessage: "" });
    expect(fake.named("mpv_stop")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fake.named("mpv_load_stream")).toHaveLength(1);
  });

  it("skips the offline switch when the reconnect has already started a newer load", async () => {
    await playingMain();
    fake.hold("get_stream_info");
    stats({ error: "Yayın akışı sonlandı" });
    await vi.advanceTimersByTimeAsync(1000); // the reconnect's own lookup is held too
    fake.release("get_stream_info", 0).resolve(info({ is_live: false }));
    await flush();
    expect(S().status).toBe("resolving");
    expect(fake.named("mpv_stop")).toHaveLength(0);
  });

  it("a missing library reported by the slot shows the error at once", async () => {
    await playingMain();
    stats({ error: "libmpv.so.2 bulunamadı" });
    expect(S()).toMatchObject({ status: "error", statusMessage: "libmpv.so.2 bulunamadı" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.named("mpv_load_stream")).toHaveLength(1);
  });
});

describe("statistics", () => {
  it("copies what the report carries and keeps what it leaves out", async () => {
    create();
    await flush();
    stats({
      is_playing: true, is_buffering: true, is_paused: false, latency_sec: 2.345, fps: 59.94, playback_speed: 1.04,
      dvr_mode: "live", is_timeshifted: false, behind_live_secs: 3, ram_back_secs: 40, vod_position_secs: 0,
      vod_duration_secs: 0, stream_uptime_secs: 1234.5, video_height: 720,
    });
    expect(S()).toMatchObject({
      isBuffering: true, latencySec: 2.345, fps: 59.94, playbackSpeed: 1.04, behindLiveSecs: 3, ramBackSecs: 40,
      statsUptimeSecs: 1234.5, preferredHeight: 720, qualityLabel: "720p60",
    });
    stats({ is_playing: true, dvr_mode: "", is_timeshifted: null, behind_live_secs: null, stream_uptime_secs: 0, fps: 30, video_height: 0 });
    expect(S()).toMatchObject({ dvrMode: "live", behindLiveSecs: 3, statsUptimeSecs: 1234.5, qualityLabel: "720p60", preferredHeight: 720 });
    stats({ is_playing: true, fps: 30, video_height: 480 });
    expect(S().qualityLabel).toBe("480p");
  });

  it("a report that repeats what the player shows tells no one; a change does", async () => {
    create();
    await flush();
    const report = { is_playing: true, is_paused: true, latency_sec: 3.2, fps: 30, video_height: 720, behind_live_secs: 12 };
    stats(report);
    let told = 0;
    player.subscribe(() => (told += 1));
    stats(report);
    stats(report);
    expect(told).toBe(0);
    stats({ ...report, behind_live_secs: 14 });
    expect(told).toBe(1);
    expect(S().behindLiveSecs).toBe(14);
  });

  it("carries the slot's broadcast time on with the clock between its reports", async () => {
    create();
    await flush();
    expect(statsUptimeNow(S(), clockMs)).toBeNull();
    clockMs = 5000;
    stats({ is_playing: true, stream_uptime_secs: 754 });
    expect(statsUptimeNow(S(), 5000)).toBe(754);
    expect(statsUptimeNow(S(), 8500)).toBe(757.5);
    clockMs = 9000;
    stats({ is_playing: true, stream_uptime_secs: 760 });
    expect(statsUptimeNow(S(), 9000)).toBe(760);
  });

  it("a fixed level keeps its label; the decoded height still becomes the preferred height", async () => {
    create("main", { level: 1 });
    await flush();
    stats({ is_playing: true, fps: 60, video_height: 1080 });
    expect(S()).toMatchObject({ qualityLabel: "720p60", preferredHeight: 1080 });
  });

  it("turns the behind-live badge on after 3.5 s of high latency on the monotonic clock", async () => {
    create();
    await flush();
    const seq: [number, number][] = [[0, 5], [2000, 5], [3499, 5], [3500, 5], [4000, 3], [4500, 2]];
    const seen = seq.map(([t, latency]) => {
      clockMs = t;
      stats({ is_playing: true, latency_sec: latency });
      return S().badgeOn;
    });
    expect(seen).toEqual([false, false, false, true, true, false]);
  });
});

describe("quality, volume and the periodic re-check", () => {
  it("a level change loads that variant once; the same URL does nothing; a failed switch is not retried", async () => {
    create();
    await flush();
    player.update(inputs({ level: 1 }));
    expect(loads()).toEqual(["https://cdn.example/1080.m3u8", "https://cdn.example/720.m3u8"]);
    expect(S()).toMatchObject({ status: "loading", qualityLabel: "720p60", preferredHeight: 720 });
    await flush();
    player.update(inputs({ level: 1, volume: 20 }));
    expect(loads()).toHaveLength(2);
    expect(fake.named("mpv_set_volume").map((c) => c.args.volume)).toEqual([70, 20]);
    fake.fail("mpv_load_stream", "Geçersiz adres");
    player.update(inputs({ level: 2, volume: 20 }));
    await flush();
    expect(S()).toMatchObject({ status: "error", statusMessage: "Geçersiz adres" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(loads()).toHaveLength(3);
  });

  it.each([
    ["playing live: loads the new address", {}, "mpv_load_stream"],
    ["paused: only remembers it", { is_paused: true }, "mpv_update_live_url"],
    ["timeshifted: only remembers it", { is_timeshifted: true }, "mpv_update_live_url"],
    ["in a recording: only remembers it", { dvr_mode: "vod" }, "mpv_update_live_url"],
  ])("every 240 s the stream is looked up again; a new address while %s", async (_, report, command) => {
    create();
    await flush();
    stats({ is_playing: true, ...report });
    fake.on("get_stream_info", info({ playback_url: "https://cdn.example/new/master.m3u8" }));
    fake.on("get_hls_variants", [{ ...VARIANTS[0], url: "https://cdn.example/new/1080.m3u8" }]);
    await vi.advanceTimersByTimeAsync(239_999);
    expect(fake.named("get_stream_info")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.named("get_stream_info")).toHaveLength(2);
    const sent = fake.named(command).map((c) => c.args.url);
    expect(sent.at(-1)).toBe("https://cdn.example/new/1080.m3u8");
    expect(loads()).toHaveLength(command === "mpv_load_stream" ? 2 : 1);
  });

  it("the re-check stops the slot when the channel has gone offline", async () => {
    create();
    await flush();
    stats({ is_playing: true });
    fake.on("get_stream_info", info({ is_live: false }));
    await vi.advanceTimersByTimeAsync(240_000);
    expect(S().status).toBe("offline");
    expect(fake.named("mpv_stop")).toHaveLength(1);
  });
});

describe("channel change and removal", () => {
  it("a new channel clears the previous one's position and levels and loads again", async () => {
    create();
    await flush();
    stats({ is_playing: true, dvr_mode: "vod", is_timeshifted: true, behind_live_secs: 30, ram_back_secs: 20, stream_uptime_secs: 99 });
    player.update(inputs({ channelName: "xyz", startedAt: "2025-03-01T10:00:00Z" }));
    expect(S()).toMatchObject({
      status: "resolving", dvrMode: "live", isTimeshifted: false, behindLiveSecs: 0, ramBackSecs: 0,
      statsUptimeSecs: null, badgeOn: false, startedAtKnown: "2025-03-01T10:00:00Z",
    });
    expect(levels.at(-1)).toEqual([]);
    expect(fake.named("get_stream_info").at(-1)!.args).toEqual({ channelName: "xyz" });
  });

  it("removal hides and stops the slot and drops late answers", async () => {
    fake.hold("get_stream_info");
    create("squad-2");
    player.dispose();
    expect(fake.named("mpv_set_visible")[0].args).toEqual({ visible: false, slotId: "squad-2", aboveParent: null });
    expect(fake.named("mpv_stop")[0].args).toEqual({ slotId: "squad-2" });
    fake.release("get_stream_info").resolve(info());
    await flush();
    expect(commands()).not.toContain("get_hls_variants");
  });

  it("a player removed while volume and mute are sent does not start the slot again", async () => {
    fake.hold("mpv_set_mute");
    create();
    await flush();
    player.dispose();
    fake.release("mpv_set_mute").resolve(null);
    await flush();
    expect(loads()).toEqual([]);
  });
});

describe("an offline channel after another one played", () => {
  // The slot played the previous channel until the page stopped it: reports
  // it sent before the stop may arrive after the offline answer, a playing
  // one first and then the stop's own blank one.
  it.each([
    ["automatic quality", -1],
    ["a quality picked by hand", 1],
  ])("with %s the offline screen stays through the old stream's last reports", async (_, level) => {
    create("main", { level });
    await flush();
    stats({ is_playing: true, video_height: 720 });
    expect(S().status).toBe("playing");
    fake.on("get_stream_info", info({ channel_name: "kapali", is_live: false, playback_url: null }));
    fake.hold("get_stream_info");
    player.update(inputs({ channelName: "kapali", level }));
    // The view drops the hand-picked level with the channel.
    player.update(inputs({ channelName: "kapali", level: -1 }));
    stats({ is_playing: true, video_height: 720 });
    fake.release("get_stream_info").resolve(info({ channel_name: "kapali", is_live: false, playback_url: null }));
    await flush();
    expect(S().status).toBe("offline");
    stats({ is_playing: true, video_height: 720, fps: 60 });
    expect(S().status).toBe("offline");
    stats({ is_playing: false, video_height: 0 });
    expect(S()).toMatchObject({ status: "offline", statusMessage: "", fps: 0 });
    expect(fake.named("mpv_stop")).toHaveLength(1);
    expect(loads()).toHaveLength(1);
    // "Tekrar Kontrol Et" loads it once it is live.
    fake.on("get_stream_info", info({ channel_name: "kapali" }));
    player.retry();
    await flush();
    stats({ is_playing: true });
    expect(S().status).toBe("playing");
  });

  it("the periodic re-check that finds the stream ended keeps the offline screen too", async () => {
    create();
    await flush();
    stats({ is_playing: true });
    fake.on("get_stream_info", info({ is_live: false }));
    await vi.advanceTimersByTimeAsync(240_000);
    expect(S().status).toBe("offline");
    stats({ is_playing: true });
    stats({ is_playing: false });
    expect(S().status).toBe("offline");
  });
});

describe("seeking and past-stream loads", () => {
  async function playingAt(report: Record<string, unknown>) {
    create();
    await flush();
    stats({ is_playing: true, ...report });
  }

  it("a step out of the buffer loads past stream time with the learnt height, then shows the recording", async () => {
    await playingAt({ behind_live_secs: 20, ram_back_secs: 30, video_height: 720 });
    player.relativeSeek(-10, 3600);
    expect(fake.named("mpv_load_vod_dvr")[0].args).toEqual({ channelName: "abc", targetSecs: 3570, preferredHeight: 720, slotId: "main" });
    expect(S()).toMatchObject({ dvrLoading: true, isTimeshifted: true, badgeOn: true, notice: "Geçmiş yayın akışı yükleniyor…" });
    await flush();
    expect(S()).toMatchObject({ dvrMode: "vod", dvrLoading: false, notice: null });
  });

  it.each([
    ["", "Bu kanalda geçmiş yayın (DVR) kaydı bulunamadı."],
    ["Yayın bulunamadı: kayıt yok", "Yayın bulunamadı: kayıt yok"],
  ])("a failed past-stream load (%j) shows its text for 4 s", async (error, shown) => {
    await playingAt({ behind_live_secs: 20, ram_back_secs: 30 });
    fake.fail("mpv_load_vod_dvr", error);
    player.absoluteSeek(100, 3600);
    await flush();
    expect(S()).toMatchObject({ notice: shown, dvrLoading: false, dvrMode: "live" });
    await vi.advanceTimersByTimeAsync(3999);
    expect(S().notice).toBe(shown);
    await vi.advanceTimersByTimeAsync(1);
    expect(S().notice).toBeNull();
  });

  it("seeks inside the buffer, returns to live and toggles pause", async () => {
    await playingAt({ behind_live_secs: 5, ram_back_secs: 30, latency_sec: 6 });
    player.relativeSeek(-10, 3600);
    expect(fake.named("mpv_seek_relative")[0].args).toEqual({ deltaSecs: -10, slotId: "main" });
    expect(S()).toMatchObject({ isTimeshifted: true, badgeOn: true });
    player.absoluteSeek(3590, 3600);
    expect(fake.named("mpv_seek_behind_live")[0].args).toEqual({ behindSecs: 10, slotId: "main" });
    player.togglePause();
    expect(fake.named("mpv_set_pause")[0].args).toEqual({ paused: true, slotId: "main" });
    player.goLive();
    expect(fake.named("mpv_seek_live")).toHaveLength(1);
    expect(S()).toMatchObject({ isTimeshifted: false, badgeOn: false, behindLiveSecs: 0, isPaused: false, dvrMode: "live" });
  });

  it("a multi-view slot never seeks", async () => {
    create("squad-0");
    await flush();
    fake.emit("mpv:stats", { slot_id: "squad-0", is_playing: true, behind_live_secs: 20, ram_back_secs: 30 });
    player.relativeSeek(-10, 3600);
    player.absoluteSeek(0, 3600);
    expect(commands().filter((n) => n.startsWith("mpv_seek") || n === "mpv_load_vod_dvr")).toEqual([]);
  });
});
