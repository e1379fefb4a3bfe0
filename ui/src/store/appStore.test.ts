import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chatStatus } from "../lib/chatStatus";
import type { AppConfig, ChannelCard, ChatMessage, StreamInfo } from "../lib/types";
import { FakeNative, flush } from "../testing/fakeBackend";
import { createAppStore } from "./appStore";

function config(patch: Partial<AppConfig> = {}): AppConfig {
  return {
    favorites: ["abc"], channel_groups: {}, player_choice: "internal", player_type: "internal",
    refresh_interval_seconds: 60, start_minimized: false, minimize_to_tray: false, notifications_enabled: true,
    sound_notifications_enabled: true, custom_sound_path: "", notify_on_category_change: true, alert_keywords: "",
    run_on_startup: false, auto_open_chat: false, show_embedded_chat: true, streamlink_path: "", player_path: "",
    vlc_path: "", mpv_path: "", stream_quality: "best", default_quality: "best", extra_streamlink_args: "",
    custom_player_args: "", chat_max_messages: 500, squad_view_slots: ["", "", "", ""], dark_mode: true,
    auto_update_on_startup: true, volume: 100, muted: false, window_width: 1340, window_height: 820, window_x: null,
    window_y: null, window_maximized: false, kick_token: "", kick_user_id: null, kick_username: "", kick_avatar: "",
    kick_cookies: "", kick_xsrf: "", kick_user_agent: "", kick_chat_color: "#60E0B1",
    ...patch,
  };
}

function card(name: string, patch: Partial<ChannelCard> = {}): ChannelCard {
  return {
    channel_name: name, is_live: true, title: "", category: "", viewers: 0, verified: false, avatar_url: "",
    is_playing: false, chatroom_id: null, ...patch,
  };
}

function stream(name: string, mode = "internal", patch: Partial<StreamInfo> = {}): StreamInfo {
  return { channel_name: name, is_live: true, player_mode: mode, title: "", viewers: 10, ...patch };
}

function chat(id: string, patch: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id, username: "ali", color_hex: "#fff", message: `m${id}`, raw_message: `m${id}`, timestamp: "12:00",
    channel_slug: "abc", chatroom_id: 7, ...patch,
  };
}

let fake: FakeNative;
let store: ReturnType<typeof createAppStore>;
const S = () => store.getState();

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeNative();
  let seed = 0;
  store = createAppStore({ api: fake.api, random: () => ((seed = (seed * 9301 + 49297) % 233280) / 233280) });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const toasts = () => S().toasts.map((t) => [t.type, t.title, t.message]);

// Puts the store into "playing abc internally, chat room 7".
async function playing(name = "abc", room = 7) {
  fake.on("play_stream", stream(name)).on("connect_chat", room);
  await S().playChannel(card(name, { chatroom_id: room }));
  await flush();
}

describe("navigation", () => {
  it("switching to squad during internal playback stops slot main and the chat", async () => {
    await playing();
    fake.calls.length = 0;
    S().setActiveTab("squad");
    await flush();
    expect(fake.calls.map((c) => [c.name, c.args.slotId ?? null])).toEqual([
      ["mpv_set_visible", "main"],
      ["mpv_stop", "main"],
      ["disconnect_chat", null],
    ]);
    expect(S()).toMatchObject({ activeTab: "squad", isPlaying: false, activeStream: null, activeChannel: null, isChatDrawerOpen: false });
  });

  it("switching to squad during external playback keeps it", async () => {
    fake.on("play_stream", stream("abc", "external")).on("connect_chat", 7);
    await S().playChannel(card("abc"), true);
    fake.calls.length = 0;
    S().setActiveTab("squad");
    expect(fake.calls).toEqual([]);
    expect(S().isPlaying).toBe(true);
  });

  it("player to settings keeps playing and leaves full screen", async () => {
    await playing();
    await S().setFullscreen(true);
    fake.calls.length = 0;
    S().setActiveTab("settings");
    await flush();
    expect(fake.calls).toEqual([{ kind: "window", name: "setFullscreen", args: { fullscreen: false } }]);
    expect(S()).toMatchObject({ activeTab: "settings", isPlaying: true, isFullscreen: false });
  });

  it("leaving squad hides and stops the four squad slots but keeps the cells", () => {
    store.setState({ activeTab: "squad", squadSlots: ["a", "b", "", ""] });
    S().setActiveTab("channels");
    const slots = fake.calls.map((c) => `${c.name}:${c.args.slotId}`);
    expect(slots).toEqual([0, 1, 2, 3].flatMap((i) => [`mpv_set_visible:squad-${i}`, `mpv_stop:squad-${i}`]));
    expect(S().squadSlots).toEqual(["a", "b", "", ""]);
  });

  it("a refused full screen leaves the flag as it was", async () => {
    fake.fail("setFullscreen", "no");
    await S().toggleFullscreen();
    expect(S().isFullscreen).toBe(false);
  });

  it.each([
    [undefined, true, false],
    [true, true, true],
    [false, true, false],
  ])("toggleLiveDrawer(%s) from %s gives %s", (arg, from, to) => {
    store.setState({ isLiveDrawerOpen: from });
    S().toggleLiveDrawer(arg);
    expect(S().isLiveDrawerOpen).toBe(to);
  });
});

describe("volume", () => {
  it.each([
    [0, 0, true],
    [37.6, 38, false],
    [250, 100, false],
    [-4, 0, true],
  ])("setVolume(%s) stores %s, muted %s", (input, volume, muted) => {
    S().setVolume(input);
    expect(S()).toMatchObject({ volume, muted });
  });

  it("three changes 100 ms apart write once, 350 ms after the third, on a fresh copy", async () => {
    const stored = config({ kick_token: "signed-in-meanwhile" });
    fake.on("get_config", stored).on("update_config", (a: Record<string, unknown>) => a.newConfig);
    store.setState({ config: config() });
    S().setVolume(10);
    vi.advanceTimersByTime(100);
    S().setVolume(20);
    vi.advanceTimersByTime(100);
    S().setMuted(true);
    vi.advanceTimersByTime(349);
    await flush();
    expect(fake.named("update_config")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await flush();
    const writes = fake.named("update_config");
    expect(writes).toHaveLength(1);
    expect(writes[0].args.newConfig).toEqual({ ...stored, volume: 20, muted: true });
    expect(S().config?.kick_token).toBe("signed-in-meanwhile");
  });

  it("writes nothing while the configuration is not loaded", async () => {
    S().setVolume(5);
    vi.advanceTimersByTime(1000);
    await flush();
    expect(fake.calls).toEqual([]);
  });
});

describe("configuration", () => {
  it.each([
    ["full", config({ volume: 40, muted: true, kick_chat_color: "#abcdef", squad_view_slots: ["a", "", "b", ""] }),
      { volume: 40, muted: true, kickChatColor: "#abcdef", squadSlots: ["a", "", "b", ""] }],
    ["3 slots, no colour", config({ squad_view_slots: ["a", "b", "c"], kick_chat_color: "" }),
      { squadSlots: ["", "", "", ""], kickChatColor: "#60E0B1" }],
    ["volume not a number", { ...config(), volume: "x" as unknown as number }, { volume: 100 }],
    ["volume above range", config({ volume: 180 }), { volume: 100 }],
  ])("loadConfig: %s", async (_what, cfg, expected) => {
    fake.on("get_config", cfg);
    await S().loadConfig();
    expect(S()).toMatchObject({ config: cfg, ...expected });
  });

  it("a failed load changes nothing and writes one console line", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("get_config", "Dosya okunamadı");
    await S().loadConfig();
    expect(S().config).toBeNull();
    expect(S().toasts).toEqual([]);
    expect(log).toHaveBeenCalledWith("[Vantorel] Konfigürasyon yüklenemedi:", "Dosya okunamadı");
  });

  it("write-backs keep keys the native side changed and change only their own keys", async () => {
    const page = config();
    const native = config({ favorites: ["abc", "new"], kick_token: "t", window_x: 40 });
    let stored = native;
    fake.on("get_config", () => stored).on("update_config", (a: Record<string, unknown>) => (stored = a.newConfig as AppConfig));
    store.setState({ config: page, volume: 55, muted: false });

    S().setSquadSlot(2, "  XqC ");
    await flush();
    stored = { ...stored, kick_username: "signed-in-meanwhile" };
    S().setKickChatColor("#ff0000");
    await flush();
    await S().saveConfig({ ...page, alert_keywords: "final", minimize_to_tray: true, volume: 3 });
    await flush();

    const sent = fake.named("update_config").map((c) => c.args.newConfig as AppConfig);
    const first = { ...native, squad_view_slots: ["", "", "xqc", ""], volume: 55, muted: false };
    const second = { ...first, kick_username: "signed-in-meanwhile", kick_chat_color: "#ff0000" };
    expect(sent).toEqual([first, second, { ...second, alert_keywords: "final", minimize_to_tray: true }]);
    expect(S().config).toEqual(sent[2]);
    expect(S().squadSlots).toEqual(["", "", "xqc", ""]);
    expect(toasts()).toEqual([["success", "Ayarlar Kaydedildi", "Tüm tercihleriniz başarıyla güncellendi"]]);
  });

  it("a failed settings save shows the error and keeps the page's copy", async () => {
    const page = config();
    fake.on("get_config", page).fail("update_config", "Yazılamadı");
    store.setState({ config: page });
    await S().saveConfig({ ...page, alert_keywords: "x" });
    expect(S().config).toBe(page);
    expect(toasts()).toEqual([["error", "Ayarlar Kaydedilemedi", "Yazılamadı"]]);
  });

  it("notifications switch patches the copy without writing", () => {
    store.setState({ config: config() });
    S().applyNotificationsEnabled(false);
    expect(S().config?.notifications_enabled).toBe(false);
    expect(fake.calls).toEqual([]);
  });
});

describe("channel lists", () => {
  it("loadChannels takes the held list, then the refreshed one; a failure says why", async () => {
    fake.on("get_channels", [card("a")]).hold("refresh_channels");
    const run = S().loadChannels();
    await flush();
    expect(S().channels.map((c) => c.channel_name)).toEqual(["a"]);
    fake.release("refresh_channels").resolve({ cards: [card("a"), card("b")], failed: 0, total: 2 });
    await run;
    expect(S().channels.map((c) => c.channel_name)).toEqual(["a", "b"]);

    fake.fail("get_channels", "");
    await S().loadChannels();
    expect(toasts()).toEqual([["error", "Kanallar Yüklenemedi", "Bilinmeyen hata oluştu"]]);
  });

  it.each([
    ["success", null, 0, ["success", "Güncellendi", "2 kanal durumu yenilendi"]],
    [
      "with every lookup failed",
      null,
      2,
      ["error", "Liste Yenilenemedi", "Kick'ten kanal durumu alınamadı; gösterilen kartlar son bilinen durum"],
    ],
    [
      "with one lookup failed",
      null,
      1,
      ["warning", "Liste Tam Yenilenemedi", "1/2 kanalın durumu alınamadı; bu kanallar son bilinen durumlarıyla gösteriliyor"],
    ],
    ["failure", "Ağ hatası", 0, ["error", "Yenileme Hatası", "Ağ hatası"]],
    ["empty failure", "", 0, ["error", "Yenileme Hatası", "Yenileme başarısız"]],
  ])("refreshChannels %s", async (_what, error, failed, toast) => {
    if (error === null) fake.on("refresh_channels", { cards: [card("a"), card("b")], failed, total: 2 });
    else fake.fail("refresh_channels", error);
    const run = S().refreshChannels();
    expect(S().isLoadingChannels).toBe(true);
    await run;
    expect(S().isLoadingChannels).toBe(false);
    expect(toasts()).toEqual([toast]);
    if (error === null) expect(S().channels.map((c) => c.channel_name)).toEqual(["a", "b"]);
    expect(fake.named("get_top_tr_channels")).toHaveLength(1);
    expect(fake.named("get_small_tr_channels")).toHaveLength(1);
  });

  it.each([
    ["with no cards", [], 0, 0],
    ["with the cards shown before", ["a", "b"], 0, 2],
  ])("refreshChannels whose list itself was not refreshed (%s) is no update", async (_what, names, failed, total) => {
    fake.on("refresh_channels", { cards: names.map((n) => card(n)), failed, total, listFailed: true });
    await S().refreshChannels();
    expect(toasts()).toEqual([
      ["error", "Liste Yenilenemedi", "Kick'ten kanal durumu alınamadı; gösterilen kartlar son bilinen durum"],
    ]);
    expect(S().channels.map((c) => c.channel_name)).toEqual(names);
  });

  it("keeps how far the list is current from each refresh", async () => {
    expect(S().channelsHealth).toBeNull();
    fake.on("get_channels", []).on("refresh_channels", { cards: [card("a")], failed: 1, total: 1 });
    await S().loadChannels();
    expect(S().channelsHealth).toEqual({ failed: 1, total: 1, listFailed: false });
    fake.on("refresh_channels", { cards: [], failed: 0, total: 0, listFailed: true });
    await S().refreshChannels();
    expect(S().channelsHealth).toEqual({ failed: 0, total: 0, listFailed: true });
    fake.on("refresh_channels", { cards: [card("a")], failed: 0, total: 1 });
    await S().refreshChannels();
    expect(S().channelsHealth).toEqual({ failed: 0, total: 1, listFailed: false });
    // A failed call tells nothing new about the list.
    fake.fail("refresh_channels", "x");
    await S().refreshChannels();
    expect(S().channelsHealth).toEqual({ failed: 0, total: 1, listFailed: false });
  });

  it("a failed top-list load keeps the old list silently", async () => {
    store.setState({ topTrChannels: [card("old")] });
    fake.fail("get_top_tr_channels", "x");
    await S().loadTopTrChannels();
    expect(S()).toMatchObject({ topTrChannels: [card("old")], isLoadingTopTr: false, toasts: [] });
  });

  // [list, command, load, list field, failure flag]
  const discovery = [
    ["top", "get_top_tr_channels", () => S().loadTopTrChannels(), "topTrChannels", "topTrFailed"],
    ["small streamers", "get_small_tr_channels", () => S().loadSmallTrChannels(), "smallTrChannels", "smallTrFailed"],
  ] as const;
  it.each(discovery)("the %s list tells a failed load from an empty answer", async (_, command, load, field, flag) => {
    fake.fail(command, "zaman aşımı");
    await load();
    expect(S()).toMatchObject({ [field]: [], [flag]: true });
    fake.on(command, []);
    await load();
    expect(S()).toMatchObject({ [field]: [], [flag]: false });
    fake.fail(command, "zaman aşımı");
    await load();
    expect(S()[flag]).toBe(true);
  });

  it("addChannel resolves false with the native refusal", async () => {
    fake.fail("add_channel", "Kanal adı boş olamaz");
    await expect(S().addChannel("")).resolves.toBe(false);
    expect(toasts()).toEqual([["error", "Kanal Eklenemedi", "Kanal adı boş olamaz"]]);
  });

  it("removing the playing channel clears the player and the chat", async () => {
    await playing("abc");
    fake.on("remove_channel", []);
    fake.calls.length = 0;
    await S().removeChannel("ABC");
    await flush();
    expect(fake.calls.map((c) => c.name)).toEqual(["remove_channel", "mpv_set_visible", "mpv_stop", "disconnect_chat"]);
    expect(S()).toMatchObject({ activeChannel: null, isPlaying: false, chatMessages: [] });
    expect(toasts()).toEqual([["info", "Kanal Kaldırıldı", "ABC listeden çıkarıldı"]]);
  });
});

describe("playback: the latest request wins", () => {
  it("A then B: only B lands, and A's failure shows no toast", async () => {
    fake.hold("play_stream").hold("connect_chat");
    const a = S().playChannel(card("a", { chatroom_id: 1 }));
    const b = S().playChannel(card("b", { chatroom_id: 2 }));
    fake.release("play_stream", 1).resolve(stream("b"));
    fake.release("connect_chat", 1).resolve(2);
    fake.release("play_stream", 0).reject("A patladı");
    fake.release("connect_chat", 0).resolve(1);
    await Promise.all([a, b]);
    await flush();
    expect(S()).toMatchObject({
      activeChannel: { channel_name: "b" }, activeStream: { channel_name: "b" }, isPlaying: true,
      activeChatChannel: "b", activeChatroomId: 2, isChatConnected: true, activeTab: "player",
    });
    expect(S().toasts).toEqual([]);
  });

  it("A then B with A answering last: A's stream is dropped", async () => {
    fake.hold("play_stream").on("connect_chat", 5);
    const a = S().playChannel(card("a"));
    const b = S().playChannel(card("b"));
    fake.release("play_stream", 1).resolve(stream("b"));
    await b;
    fake.release("play_stream", 0).resolve(stream("a"));
    await a;
    expect(S().activeStream?.channel_name).toBe("b");
  });

  it("stopPlayback while a start is waiting leaves the store idle", async () => {
    fake.hold("play_stream").on("connect_chat", 5);
    const run = S().playChannel(card("a"));
    await S().stopPlayback();
    fake.release("play_stream").resolve(stream("a"));
    await run;
    expect(S()).toMatchObject({ isPlaying: false, activeStream: null, activeChannel: null });
    expect(fake.named("stop_stream")[0].args).toEqual({ channelName: "a" });
  });

  it("a failed start keeps the channel chosen and says why", async () => {
    fake.fail("play_stream", "").on("connect_chat", 5);
    await S().playChannel(card("a"));
    await flush();
    expect(S()).toMatchObject({ activeChannel: { channel_name: "a" }, isPlaying: false, isChatDrawerOpen: false });
    expect(toasts()).toEqual([["error", "Yayın Başlatılamadı", "Yayın açılamadı"]]);
  });

  it("an external player leaves the tab and announces itself", async () => {
    store.setState({ config: config({ player_type: "VLC" }) });
    fake.hold("play_stream").on("connect_chat", 5);
    const run = S().playChannel(card("a"));
    expect(S()).toMatchObject({ activeTab: "channels", isPlaying: false });
    fake.release("play_stream").resolve(stream("a", "external"));
    await run;
    expect(S()).toMatchObject({ activeTab: "channels", isPlaying: true });
    expect(toasts()).toEqual([["success", "Harici Oynatıcı Başlatıldı", "a yayını harici oynatıcıda açıldı"]]);
  });

  it("a start time is copied into the active channel and its list card", async () => {
    store.setState({ channels: [card("x"), card("A")] });
    fake.on("play_stream", stream("a", "internal", { started_at: "2024-01-01T00:00:00Z" })).on("connect_chat", 1);
    await S().playChannel(card("A"));
    expect(S().activeChannel?.started_at).toBe("2024-01-01T00:00:00Z");
    expect(S().channels.map((c) => c.started_at ?? null)).toEqual([null, "2024-01-01T00:00:00Z"]);
  });

  it("a failed stop keeps the playback fields and says why", async () => {
    await playing();
    fake.fail("stop_stream", "Durdurulamadı");
    await S().stopPlayback();
    expect(S().isPlaying).toBe(true);
    expect(toasts()).toEqual([["error", "Hata", "Durdurulamadı"]]);
  });
});

describe("chat", () => {
  it.each([
    ["another channel", chat("1", { channel_slug: "other" }), 0],
    ["another room", chat("1", { chatroom_id: 8 }), 0],
    ["same channel in other case", chat("1", { channel_slug: " ABC " }), 1],
    ["no channel and no room", chat("1", { channel_slug: "", chatroom_id: null }), 1],
  ])("a message from %s", async (_what, message, kept) => {
    await playing("abc", 7);
    S().addChatMessage(message);
    expect(S().chatMessages).toHaveLength(kept);
  });

  it("drops a second message with an id already seen, and everything while idle", async () => {
    S().addChatMessage(chat("0"));
    expect(S().chatMessages).toHaveLength(0);
    await playing();
    S().addChatMessage(chat("1"));
    S().addChatMessage(chat("1"));
    expect(S().chatMessages.map((m) => m.id)).toEqual(["1"]);
  });

  it.each([
    [30, 300],
    [1000, 400],
    [120, 120],
    [undefined, 300],
  ])("chat_max_messages %s keeps %s lines", async (limit, kept) => {
    await playing();
    store.setState({ config: config({ chat_max_messages: limit as number }) });
    for (let i = 0; i < 450; i += 1) S().addChatMessage(chat(String(i)));
    const list = S().chatMessages;
    expect(list).toHaveLength(kept);
    expect(list.at(-1)?.id).toBe("449");
  });

  it("forgets the oldest seen ids beyond 600", async () => {
    await playing();
    store.setState({ config: config({ chat_max_messages: 50 }) });
    for (let i = 0; i < 601; i += 1) S().addChatMessage(chat(String(i)));
    S().addChatMessage(chat("0"));
    S().addChatMessage(chat("600"));
    expect(S().chatMessages.at(-1)?.id).toBe("0");
    expect(S().chatMessages.filter((m) => m.id === "600")).toHaveLength(1);
  });

  it.each([
    ["10 s later: the copy is dropped once", 10_000, ["local", "s2"]],
    ["30 s later: the copy is shown", 30_000, ["local", "s1", "s2"]],
  ])("own echo, %s", async (_what, delay, ids) => {
    await playing();
    store.setState({ kickChatColor: "#123456" });
    S().addOptimisticMessage("Ali", "Merhaba Dünya");
    const local = S().chatMessages[0];
    expect(local).toMatchObject({ username: "Ali", color_hex: "#123456", message: "Merhaba Dünya", raw_message: "Merhaba Dünya" });
    expect(local.id).toMatch(/^local-\d+-[0-9a-z]{5}$/);
    expect(local.timestamp).toMatch(/^\d\d:\d\d$/);
    vi.advanceTimersByTime(delay);
    S().addChatMessage(chat("s1", { username: "ali", message: "merhaba dünya " }));
    S().addChatMessage(chat("s2", { username: "ali", message: "merhaba dünya " }));
    expect(S().chatMessages.map((m) => (m.id.startsWith("local-") ? "local" : m.id))).toEqual(ids);
  });

  it("a failed connect warns; a later connect makes the earlier answer a no-op", async () => {
    fake.fail("connect_chat", "Soket kapalı");
    await S().connectChat("abc", 7);
    expect(toasts()).toEqual([["warning", "Sohbet Bağlantısı Kurulamadı", "Soket kapalı"]]);
    fake.hold("connect_chat");
    const first = S().connectChat("one");
    const second = S().connectChat(" Two ");
    fake.release("connect_chat", 1).resolve(22);
    fake.release("connect_chat", 0).resolve(11);
    await Promise.all([first, second]);
    expect(S()).toMatchObject({ activeChatChannel: "two", activeChatroomId: 22, isChatConnected: true });
    expect(fake.named("connect_chat").map((c) => c.args)).toEqual([
      { channelName: "abc", chatroomId: 7 },
      { channelName: "one", chatroomId: null },
      { channelName: "two", chatroomId: null },
    ]);
  });
});

describe("chat status", () => {
  const status = () => chatStatus(S().isChatConnected, S().chatRetry, S().chatError, Date.now()).text;

  it("a connection that fails says why and when the next attempt comes, also when the failure beats the answer", async () => {
    vi.setSystemTime(100_000);
    fake.hold("connect_chat");
    const run = S().connectChat("abc", 7);
    S().setChatConnected(false);
    S().chatRetrying("sohbet sunucusu bağlantıyı reddetti", 4000);
    fake.release("connect_chat").resolve(7);
    await run;
    expect(S().isChatConnected).toBe(false);
    expect(status()).toBe("Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · 4 sn içinde yeniden denenecek");
    vi.advanceTimersByTime(1500);
    expect(status()).toBe("Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · 3 sn içinde yeniden denenecek");
    vi.advanceTimersByTime(2500);
    expect(status()).toBe("Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · yeniden deneniyor…");
    S().setChatConnected(true);
    expect(status()).toBe("Pusher Canlı");
    S().setChatConnected(false);
    expect(status()).toBe("Bağlantı Bekleniyor");
  });

  it("a refused connect says why and promises no retry; a new connect or a disconnect forgets it", async () => {
    fake.fail("connect_chat", "'abc' kanalına ait sohbet odası ID'si bulunamadı");
    await S().connectChat("abc");
    expect(status()).toBe("Bağlanamadı: 'abc' kanalına ait sohbet odası ID'si bulunamadı");
    vi.advanceTimersByTime(60_000);
    expect(status()).toBe("Bağlanamadı: 'abc' kanalına ait sohbet odası ID'si bulunamadı");
    fake.hold("connect_chat");
    const again = S().connectChat("abc", 7);
    expect(status()).toBe("Bağlantı Bekleniyor");
    fake.release("connect_chat").resolve(7);
    await again;
    expect(status()).toBe("Pusher Canlı");
    S().chatRetrying("bağlantı koptu", 2000);
    await S().disconnectChat();
    expect(status()).toBe("Bağlantı Bekleniyor");
  });
});

describe("account", () => {
  it.each([
    [3, "Kick hesabınızdan 3 yeni takip edilen kanal eklendi."],
    [0, "Takip listeniz zaten günceldi, yeni kanal eklenmedi."],
  ])("sync adding %s", async (added, message) => {
    fake.on("kick_sync_followed", added).on("get_channels", [card("z")]);
    const run = S().syncKickFollows();
    expect(S().kickBusy).toBe(true);
    await run;
    expect(S()).toMatchObject({ kickBusy: false, channels: [card("z")] });
    expect(toasts()).toEqual([["success", "Takip Listesi Senkronize Edildi", message]]);
  });

  it("sign-out clears the account and the list at once", async () => {
    store.setState({ kickProfile: { id: 1, username: "u", avatar_url: "" }, channels: [card("a")], isLiveDrawerOpen: true });
    await S().logoutKick();
    expect(S()).toMatchObject({ kickProfile: null, channels: [], isLiveDrawerOpen: false, kickEmotes: [] });
    expect(toasts()[0].slice(0, 2)).toEqual(["info", "Çıkış Yapıldı"]);
  });

  it.each([
    ["guest follow", null, true, {}, "done", "add_channel"],
    ["guest unfollow", null, false, {}, "done", "remove_channel"],
    ["signed-in done", { id: 1, username: "u", avatar_url: "" }, true, { status: "done", following: true }, "done", "kick_follow_channel"],
    ["signed-in window", { id: 1, username: "u", avatar_url: "" }, false, { status: "window_opened", following: true }, "window_opened", "kick_follow_channel"],
  ])("followChannel: %s", async (_what, profile, follow, result, outcome, command) => {
    store.setState({ kickProfile: profile });
    fake.on("add_channel", []).on("remove_channel", []).on("kick_follow_channel", result).on("get_channels", []);
    await expect(S().followChannel("  Abc ", follow, "Oyun")).resolves.toBe(outcome);
    expect(fake.named(command)).toHaveLength(1);
    if (command === "add_channel") expect(fake.named(command)[0].args).toEqual({ channelName: "abc", groupName: "Oyun" });
    if (outcome === "window_opened") {
      expect(S().toasts[0].message).toBe(
        'Açılan pencerede "Takibi Bırak" butonuna basın; işlem sonrası pencere otomatik kapanıp listeniz güncellenecek.',
      );
    }
  });

  it("followChannel with a blank name is an error without a toast", async () => {
    await expect(S().followChannel("  ", true)).resolves.toBe("error");
    expect(fake.calls).toEqual([]);
    expect(S().toasts).toEqual([]);
  });
});

describe("toasts", () => {
  it("each toast goes 4,500 ms after it came, whatever came after it", () => {
    S().addToast({ type: "info", title: "a" });
    vi.advanceTimersByTime(2000);
    S().addToast({ type: "error", title: "b", message: "m" });
    expect(S().toasts.map((t) => t.title)).toEqual(["a", "b"]);
    expect(S().toasts[0].id).toMatch(/^[0-9a-z]{7}$/);
    vi.advanceTimersByTime(2500);
    expect(S().toasts.map((t) => t.title)).toEqual(["b"]);
    S().removeToast(S().toasts[0].id);
    S().removeToast("gone");
    expect(S().toasts).toEqual([]);
    vi.advanceTimersByTime(5000);
    expect(S().toasts).toEqual([]);
  });
});

describe("channel emotes", () => {
  const list = [{ id: "1", name: "a", category: "Channel", subscribers_only: false }];
  it.each<[string, (f: FakeNative) => void, unknown[]]>([
    ["a list is kept", (f) => f.on("kick_channel_emotes", list), list],
    ["an answer that is not a list gives none", (f) => f.on("kick_channel_emotes", null), []],
    ["a failure gives none", (f) => f.fail("kick_channel_emotes", "Emote listesi okunamadı"), []],
  ])("%s", async (_, arrange, expected) => {
    store.setState({ kickEmotes: [{ id: "9", name: "eski" }] });
    arrange(fake);
    await S().loadKickEmotes("abc");
    expect(S().kickEmotes).toEqual(expected);
    expect(fake.named("kick_channel_emotes")[0].args).toEqual({ channelSlug: "abc" });
  });
});
