import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { ChannelCard } from "./lib/types";
import { FakeNative, flush } from "./testing/fakeBackend";
import { createAppStore } from "./store/appStore";
import { createUpdater } from "./lib/updater";
import type { NativeUpdate } from "./lib/native";
import { PAINT_WAIT_MS, startPage } from "./startup";

class Keys {
  handlers = new Set<(e: KeyboardEvent) => void>();
  addEventListener(_: string, h: (e: KeyboardEvent) => void) {
    this.handlers.add(h);
  }
  removeEventListener(_: string, h: (e: KeyboardEvent) => void) {
    this.handlers.delete(h);
  }
  press(key: string) {
    const event = { key, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
    for (const h of this.handlers) h(event as unknown as KeyboardEvent);
    return event.defaultPrevented;
  }
}

const card = (name: string, live = true): ChannelCard => ({
  channel_name: name, is_live: live, title: "", category: "", viewers: 1, verified: false, avatar_url: "", is_playing: false,
});

let fake: FakeNative;
let keys: Keys;
let checkUpdate: Mock<() => Promise<NativeUpdate | null>>;
let store: ReturnType<typeof createAppStore>;
let stop: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeNative().on("get_config", { volume: 100, muted: false, squad_view_slots: ["", "", "", ""] });
  keys = new Keys();
  checkUpdate = vi.fn(async () => null as NativeUpdate | null);
  const updater = createUpdater({ check: checkUpdate, downloadAndInstall: async () => {}, close: async () => {}, restart: async () => {} });
  store = createAppStore({ api: fake.api, updater });
});

afterEach(() => {
  stop?.();
  vi.useRealTimers();
});

describe("start-up", () => {
  // Animation frames run by hand: each run() is one frame drawn.
  class Frames {
    queued: (() => void)[] = [];
    schedule = (callback: () => void) => void this.queued.push(callback);
    async run() {
      for (const callback of this.queued.splice(0)) callback();
      await flush();
    }
  }
  const afterHeld = ["get_top_tr_channels", "get_small_tr_channels"];
  const asked = () => fake.calls.filter((c) => c.kind === "painted" || afterHeld.includes(c.name)).map((c) => c.name);

  it("starts the three loads, then subscribes in order; the lists of live streams and the update check wait for the painted list", async () => {
    const frames = new Frames();
    fake.on("get_channels", [card("held")]).on("refresh_channels", { cards: [], failed: 0, total: 0 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    const firstCalls = fake.calls.map((c) => `${c.kind}:${c.name}`);
    expect(firstCalls).toEqual([
      "invoke:get_config",
      "invoke:get_channels",
      "invoke:kick_auth_profile",
      "listen:channels:live-ready",
      "listen:channels-updated",
      "listen:channels:health",
      "listen:chat-message",
      "listen:chat-connection-state",
      "listen:chat-connection-retry",
      "listen:stream-playback-changed",
      "listen:stream-stopped",
      "listen:kick-auth-changed",
      "listen:kick-follow-changed",
      "listen:notifications-changed",
    ]);
    await flush();
    // The held list is in the page; its frame is not drawn yet: their curl
    // children would compete with it.
    vi.advanceTimersByTime(2000);
    await frames.run();
    expect(asked()).toEqual([]);
    expect(checkUpdate).not.toHaveBeenCalled();
    await frames.run();
    expect(asked()).toEqual(["painted", ...afterHeld]);
    vi.advanceTimersByTime(1199);
    expect(checkUpdate).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(checkUpdate).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60_000);
    await frames.run();
    expect(checkUpdate).toHaveBeenCalledTimes(1);
    expect(asked()).toEqual(["painted", ...afterHeld]);
  });

  it("the refresh, the lists of live streams and the update check wait until the native side has the frame in its window", async () => {
    const frames = new Frames();
    fake.on("get_channels", [card("held")]).on("refresh_channels", { cards: [], failed: 0, total: 0 });
    const release = fake.holdPainted();
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    await frames.run();
    await frames.run();
    vi.advanceTimersByTime(2000);
    await flush();
    // Reported, not yet answered: nothing held goes out.
    expect(fake.calls.filter((c) => c.kind === "painted" || c.name === "refresh_channels" || afterHeld.includes(c.name)).map((c) => c.name)).toEqual(["painted"]);
    expect(checkUpdate).not.toHaveBeenCalled();
    release();
    await flush();
    expect(fake.calls.filter((c) => c.name === "refresh_channels" || afterHeld.includes(c.name)).map((c) => c.name).sort()).toEqual(
      [...afterHeld, "refresh_channels"].sort(),
    );
    vi.advanceTimersByTime(1200);
    expect(checkUpdate).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a window that draws no frame", () => fake.on("get_channels", [card("held")])],
    ["a held list that never comes", () => fake.hold("get_channels")],
  ])("with %s they go out 3 s after the start all the same, and the check 1,200 ms later", async (_what, arrange) => {
    const frames = new Frames();
    arrange();
    fake.on("refresh_channels", { cards: [], failed: 0, total: 0 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    vi.advanceTimersByTime(PAINT_WAIT_MS - 1);
    await flush();
    expect(asked()).toEqual([]);
    vi.advanceTimersByTime(1);
    await flush();
    expect(asked()).toEqual(afterHeld);
    vi.advanceTimersByTime(1200);
    expect(checkUpdate).toHaveBeenCalledTimes(1);
  });

  it("unmounting before 1,200 ms cancels the check and removes the handlers and the keys", async () => {
    fake.on("get_channels", []).on("refresh_channels", { cards: [], failed: 0, total: 0 });
    stop = startPage(fake.api, store, keys);
    await flush();
    stop();
    vi.advanceTimersByTime(5000);
    expect(checkUpdate).not.toHaveBeenCalled();
    fake.emit("channels-updated", [card("late")]);
    expect(store.getState().channels.map((c) => c.channel_name)).not.toContain("late");
    expect(keys.handlers.size).toBe(0);
  });
});

describe("ready", () => {
  // The real bridge against a WebKit handler that behaves as the native side
  // does: it holds events until "ready" and delivers them at once in answer,
  // before "ready" has even returned. Commands stay unanswered so that only
  // the events shape the store.
  it("is posted once every handler is subscribed, so the events held until then all arrive", async () => {
    const held: [string, unknown][] = [
      ["channels-updated", [card("held")]],
      ["stream-playback-changed", { channel_name: "abc", player_mode: "internal" }],
      ["chat-connection-state", true],
      ["kick-auth-changed", { id: 7, username: "mehmet", avatar_url: "" }],
      ["kick-follow-changed", { channel_slug: "xqc", following: true }],
    ];
    const readies: number[] = [];
    const win: Record<string, unknown> & { __vantorel_emit?: (name: string, payloadJson: string) => void } = {
      __VANTOREL_IPC__: { token: "t" },
      webkit: {
        messageHandlers: {
          vantorel: {
            postMessage: (text: string) => {
              const message = JSON.parse(text) as { kind: string };
              if (message.kind !== "ready") return new Promise(() => {});
              readies.push(held.length);
              for (const [name, payload] of held.splice(0)) win.__vantorel_emit!(name, JSON.stringify(payload));
              return Promise.resolve({ ok: true, value: null });
            },
          },
        },
      },
    };
    vi.stubGlobal("window", win);
    vi.resetModules();
    try {
      const { BackendApi } = await import("./lib/backend");
      const updater = createUpdater({ check: checkUpdate, downloadAndInstall: async () => {}, close: async () => {}, restart: async () => {} });
      const real = createAppStore({ api: BackendApi, updater });
      stop = startPage(BackendApi, real, keys);
      await flush();
      expect(readies).toEqual([5]);
      expect(real.getState()).toMatchObject({
        channels: [card("held")],
        activeStream: { channel_name: "abc" },
        isPlaying: true,
        isChatConnected: true,
        kickProfile: { id: 7, username: "mehmet" },
      });
      expect(real.getState().toasts.map((t) => t.title)).toEqual(["Takip Edildi"]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("painted", () => {
  // Animation frames run by hand: each run() is one frame drawn.
  class Frames {
    queued: (() => void)[] = [];
    schedule = (callback: () => void) => void this.queued.push(callback);
    async run() {
      for (const callback of this.queued.splice(0)) callback();
      await flush();
    }
  }
  const reports = () => fake.calls.filter((c) => c.kind === "painted" || c.name === "refresh_channels").map((c) => c.name);

  it("is reported once the frame after the held list has been drawn, and only then does the refresh go out", async () => {
    const frames = new Frames();
    fake.on("get_channels", [card("held")]).on("refresh_channels", { cards: [card("fresh")], failed: 0, total: 1 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    expect(store.getState().channels).toEqual([card("held")]);
    expect(reports()).toEqual([]);
    // The frame that will show the list is about to be drawn, not yet drawn.
    await frames.run();
    expect(reports()).toEqual([]);
    await frames.run();
    expect(reports()).toEqual(["painted", "refresh_channels"]);
    expect(store.getState().channels).toEqual([card("fresh")]);
    for (let i = 0; i < 4; i += 1) await frames.run();
    expect(reports()).toEqual(["painted", "refresh_channels"]);
  });

  it("waits for the held list however long it takes", async () => {
    const frames = new Frames();
    fake.hold("get_channels").on("refresh_channels", { cards: [], failed: 0, total: 0 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    for (let i = 0; i < 3; i += 1) await frames.run();
    expect(reports()).toEqual([]);
    fake.release("get_channels").resolve([card("held")]);
    await flush();
    await frames.run();
    await frames.run();
    expect(reports()).toEqual(["painted", "refresh_channels"]);
  });

  it("is reported after an unreadable held list too, with no refresh", async () => {
    const frames = new Frames();
    fake.fail("get_channels", "okunamadı");
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    await frames.run();
    await frames.run();
    expect(reports()).toEqual(["painted"]);
    expect(store.getState().toasts.map((t) => t.title)).toEqual(["Kanallar Yüklenemedi"]);
  });

  it("without a frame drawn (a hidden window) the refresh goes out after 3 s all the same, unreported", async () => {
    const frames = new Frames();
    fake.on("get_channels", [card("held")]).on("refresh_channels", { cards: [card("fresh")], failed: 0, total: 1 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    vi.advanceTimersByTime(PAINT_WAIT_MS - 1);
    await flush();
    expect(reports()).toEqual([]);
    vi.advanceTimersByTime(1);
    await flush();
    expect(reports()).toEqual(["refresh_channels"]);
    expect(store.getState().channels).toEqual([card("fresh")]);
  });

  it("is not reported by a page unmounted before its frame", async () => {
    const frames = new Frames();
    fake.on("get_channels", [card("held")]).on("refresh_channels", { cards: [], failed: 0, total: 0 });
    stop = startPage(fake.api, store, keys, frames.schedule);
    await flush();
    stop();
    await frames.run();
    await frames.run();
    expect(fake.calls.filter((c) => c.kind === "painted")).toEqual([]);
  });
});

describe("events feed the store", () => {
  beforeEach(async () => {
    fake.on("get_channels", [card("reloaded")]).on("refresh_channels", { cards: [card("reloaded")], failed: 0, total: 1 });
    stop = startPage(fake.api, store, keys);
    await flush();
    fake.calls.length = 0;
  });

  it("channel lists end a running refresh", () => {
    store.setState({ isLoadingChannels: true });
    fake.emit("channels:live-ready", [card("a")]);
    expect(store.getState()).toMatchObject({ channels: [card("a")], isLoadingChannels: false });
  });

  it("a list event or refresh that says nothing new leaves the held list as it is, so no list renders again", async () => {
    const held = store.getState().channels;
    // What a component selecting the list sees: a new list or the same one.
    const woken = vi.fn();
    const unsubscribe = store.subscribe((state, previous) => {
      if (state.channels !== previous.channels) woken();
    });
    fake.emit("channels:live-ready", [card("reloaded")]);
    fake.emit("channels-updated", [card("reloaded")]);
    await store.getState().loadChannels();
    expect(store.getState().channels).toBe(held);
    expect(woken).not.toHaveBeenCalled();
    fake.emit("channels-updated", [card("reloaded", false)]);
    expect(store.getState().channels).toEqual([card("reloaded", false)]);
    expect(woken).toHaveBeenCalledTimes(1);
    unsubscribe();
  });

  it("a refresh whose cards only carry a newer answer time renders no list again; a changed field does", () => {
    const answered = (at: string, viewers = 1): ChannelCard => ({ ...card("reloaded"), viewers, checked_at: at, status_unknown: false });
    fake.emit("channels-updated", [answered("2026-12-16T12:00:00+00:00")]);
    const held = store.getState().channels;
    const woken = vi.fn();
    const unsubscribe = store.subscribe((state, previous) => {
      if (state.channels !== previous.channels) woken();
    });
    fake.emit("channels:live-ready", [answered("2026-12-16T12:01:00+00:00")]);
    fake.emit("channels-updated", [answered("2026-12-16T12:01:00+00:00")]);
    expect(store.getState().channels).toBe(held);
    expect(woken).not.toHaveBeenCalled();
    fake.emit("channels-updated", [answered("2026-12-16T12:02:00+00:00", 2)]);
    expect(store.getState().channels).toEqual([answered("2026-12-16T12:02:00+00:00", 2)]);
    expect(woken).toHaveBeenCalledTimes(1);
    unsubscribe();
  });

  it("the health of each full cycle replaces the one before", () => {
    fake.emit("channels:health", { failed: 2, total: 2, listFailed: false });
    expect(store.getState().channelsHealth).toEqual({ failed: 2, total: 2, listFailed: false });
    fake.emit("channels:health", { failed: 0, total: 2, listFailed: false });
    expect(store.getState().channelsHealth).toEqual({ failed: 0, total: 2, listFailed: false });
  });

  it("the chat task's retry says why and when; an open connection clears it", () => {
    vi.setSystemTime(50_000);
    fake.emit("chat-connection-state", false);
    fake.emit("chat-connection-retry", { reason: "bağlantı koptu", retry_in_ms: 8000, attempt: 3 });
    expect(store.getState()).toMatchObject({ isChatConnected: false, chatRetry: { reason: "bağlantı koptu", retryAt: 58_000 } });
    fake.emit("chat-connection-state", true);
    expect(store.getState()).toMatchObject({ isChatConnected: true, chatRetry: null });
  });

  it("a playback change for another channel is ignored", () => {
    store.setState({ activeChannel: card("abc") });
    fake.emit("stream-playback-changed", { channel_name: "other", player_mode: "internal" });
    expect(store.getState().activeStream).toBeNull();
    fake.emit("stream-playback-changed", { channel_name: "ABC", player_mode: "internal" });
    expect(store.getState()).toMatchObject({ activeStream: { channel_name: "ABC" }, isPlaying: true });
  });

  it("a stop clears playback and disconnects the chat", async () => {
    store.setState({ activeChannel: card("abc"), isPlaying: true, isChatDrawerOpen: true });
    fake.emit("stream-stopped", null);
    await flush();
    expect(store.getState()).toMatchObject({ isPlaying: false, activeChannel: null, isChatDrawerOpen: false });
    expect(fake.named("disconnect_chat")).toHaveLength(1);
  });

  it.each([
    [true, "Takip Edildi", "xqc Kick hesabında takip listene eklendi."],
    [false, "Takipten Çıkıldı", "xqc takip listenden çıkarıldı."],
  ])("a follow change (%s) reloads the list and says so", async (following, title, message) => {
    fake.emit("kick-follow-changed", { channel_slug: "xqc", following });
    await flush();
    expect(store.getState().channels).toEqual([card("reloaded")]);
    expect(store.getState().toasts.map((t) => [t.type, t.title, t.message])).toEqual([["success", title, message]]);
  });
});

describe("keys", () => {
  beforeEach(async () => {
    stop = startPage(fake.api, store, keys);
    await flush();
    fake.calls.length = 0;
  });

  it("F5 refreshes instead of reloading", () => {
    expect(keys.press("F5")).toBe(true);
    expect(fake.named("refresh_channels")).toHaveLength(1);
  });

  it("Escape leaves full screen first, then closes the chat panel", async () => {
    store.setState({ isFullscreen: true, isChatDrawerOpen: true });
    keys.press("Escape");
    await flush();
    expect(store.getState()).toMatchObject({ isFullscreen: false, isChatDrawerOpen: true });
    keys.press("Escape");
    expect(store.getState().isChatDrawerOpen).toBe(false);
  });
});
