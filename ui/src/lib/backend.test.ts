import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { FakeNative } from "../testing/fakeBackend";

const contract = JSON.parse(readFileSync(new URL("../../contract/commands.json", import.meta.url), "utf8")) as {
  commands: Record<string, string[]>;
  uncalled: string[];
  events: Record<string, string>;
};

type Api = FakeNative["api"];

// One call of every command method with typical arguments.
const EVERY_COMMAND: [string, (api: Api) => Promise<unknown>][] = [
  ["get_channels", (a) => a.getChannels()],
  ["add_channel", (a) => a.addChannel("abc", "Oyun")],
  ["remove_channel", (a) => a.removeChannel("abc")],
  ["refresh_channels", (a) => a.refreshChannels()],
  ["get_top_tr_channels", (a) => a.getTopTrChannels()],
  ["get_small_tr_channels", (a) => a.getSmallTrChannels()],
  ["play_stream", (a) => a.playStream("abc", "720p", true)],
  ["stop_stream", (a) => a.stopStream("abc")],
  ["get_stream_info", (a) => a.getStreamInfo("abc")],
  ["get_hls_variants", (a) => a.getHlsVariants("https://x/master.m3u8")],
  ["mpv_load_stream", (a) => a.mpvLoadStream("https://x/1.m3u8", { Referer: "r" }, "main")],
  ["mpv_set_bounds", (a) => a.mpvSetBounds(1, 2, 3, 4, 1.5, "main", true)],
  ["mpv_set_visible", (a) => a.mpvSetVisible(true, "main", false)],
  ["mpv_set_pause", (a) => a.mpvSetPause(true, "main")],
  ["mpv_set_volume", (a) => a.mpvSetVolume(50, "main")],
  ["mpv_set_mute", (a) => a.mpvSetMute(true, "main")],
  ["mpv_seek_live", (a) => a.mpvSeekLive("main")],
  ["mpv_seek_relative", (a) => a.mpvSeekRelative(-10, "main")],
  ["mpv_seek_behind_live", (a) => a.mpvSeekBehindLive(30, "main")],
  ["mpv_load_vod_dvr", (a) => a.mpvLoadVodDvr("abc", 120, 720, "main")],
  ["mpv_update_live_url", (a) => a.mpvUpdateLiveUrl("https://x/2.m3u8", "main")],
  ["mpv_stop", (a) => a.mpvStop("main")],
  ["connect_chat", (a) => a.connectChat("abc", 42)],
  ["disconnect_chat", (a) => a.disconnectChat()],
  ["get_config", (a) => a.getConfig()],
  ["update_config", (a) => a.updateConfig({ volume: 1 } as never)],
  ["play_test_sound", (a) => a.playTestSound("/x.wav", true)],
  ["create_desktop_shortcut", (a) => a.createDesktopShortcut()],
  ["open_logs_dir", (a) => a.openLogsDir()],
  ["get_recent_logs", (a) => a.getRecentLogs()],
  ["reset_config", (a) => a.resetConfig()],
  ["kick_open_login", (a) => a.kickOpenLogin()],
  ["kick_auth_profile", (a) => a.kickProfile()],
  ["kick_logout", (a) => a.kickLogout()],
  ["kick_sync_followed", (a) => a.kickSyncFollowed()],
  ["kick_send_message", (a) => a.kickSendMessage(7, "selam", { id: "m", content: "c", senderId: 1, senderUsername: "u" })],
  ["kick_channel_emotes", (a) => a.kickChannelEmotes("abc")],
  ["kick_follow_channel", (a) => a.kickFollowChannel("abc", true)],
  ["kick_follow_state", (a) => a.kickFollowState("abc")],
  ["fetch_emote_image", (a) => a.fetchEmoteImage("123")],
  ["kick_format_message", (a) => a.kickFormatMessage(":a:", [])],
];

describe("commands against the shared contract", () => {
  it("covers exactly the commands the contract lists for the page", () => {
    expect(EVERY_COMMAND.map(([name]) => name).sort()).toEqual(Object.keys(contract.commands).sort());
    for (const name of contract.uncalled) expect(contract.commands[name]).toBeUndefined();
  });

  it.each(EVERY_COMMAND)("%s sends exactly the contract's argument keys", async (name, run) => {
    const fake = new FakeNative();
    await run(fake.api);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].name).toBe(name);
    expect(Object.keys(fake.calls[0].args).sort()).toEqual([...contract.commands[name]].sort());
  });
});

describe("argument normalisation", () => {
  // [what, call, command, expected arguments]
  const cases: [string, (a: Api) => Promise<unknown>, string, Record<string, unknown>][] = [
    ["empty group", (a) => a.addChannel("abc", ""), "add_channel", { channelName: "abc", groupName: null }],
    ["absent group", (a) => a.addChannel("abc"), "add_channel", { channelName: "abc", groupName: null }],
    ["group kept", (a) => a.addChannel("abc", "Oyun"), "add_channel", { channelName: "abc", groupName: "Oyun" }],
    ["chat room 0", (a) => a.connectChat("abc", 0), "connect_chat", { channelName: "abc", chatroomId: null }],
    ["chat room absent", (a) => a.connectChat("abc"), "connect_chat", { channelName: "abc", chatroomId: null }],
    ["chat room kept", (a) => a.connectChat("abc", 9), "connect_chat", { channelName: "abc", chatroomId: 9 }],
    ["sound empty, no alert", (a) => a.playTestSound("", undefined), "play_test_sound", { customSoundPath: null, isAlert: false }],
    ["sound null alert", (a) => a.playTestSound(null, null), "play_test_sound", { customSoundPath: null, isAlert: false }],
    ["sound alert", (a) => a.playTestSound("/a.wav", true), "play_test_sound", { customSoundPath: "/a.wav", isAlert: true }],
    ["stop unnamed slot", (a) => a.mpvStop(), "mpv_stop", { slotId: null }],
    ["stop empty slot name", (a) => a.mpvStop(""), "mpv_stop", { slotId: "" }],
    ["hide squad not above", (a) => a.mpvSetVisible(false, "squad-1", false), "mpv_set_visible", { visible: false, slotId: "squad-1", aboveParent: false }],
    ["hide main", (a) => a.mpvSetVisible(false, "main"), "mpv_set_visible", { visible: false, slotId: "main", aboveParent: null }],
    ["play name only", (a) => a.playStream("abc"), "play_stream", { channelName: "abc", quality: null, forceExternal: null }],
    ["play not forced", (a) => a.playStream("abc", undefined, false), "play_stream", { channelName: "abc", quality: null, forceExternal: false }],
    ["play empty quality", (a) => a.playStream("abc", "", true), "play_stream", { channelName: "abc", quality: null, forceExternal: true }],
    ["stop stream unnamed", (a) => a.stopStream(), "stop_stream", { channelName: null }],
    ["stop stream empty", (a) => a.stopStream(""), "stop_stream", { channelName: null }],
    ["stop stream named", (a) => a.stopStream("abc"), "stop_stream", { channelName: "abc" }],
    ["load without headers", (a) => a.mpvLoadStream("u"), "mpv_load_stream", { url: "u", headers: null, slotId: null }],
    ["dvr height 0 kept", (a) => a.mpvLoadVodDvr("abc", 5, 0), "mpv_load_vod_dvr", { channelName: "abc", targetSecs: 5, preferredHeight: 0, slotId: null }],
    ["bounds above false", (a) => a.mpvSetBounds(0, 0, 10, 10, 1, "squad-0", false), "mpv_set_bounds", { x: 0, y: 0, width: 10, height: 10, scaleFactor: 1, slotId: "squad-0", aboveParent: false }],
    ["no reply", (a) => a.kickSendMessage(7, "hi"), "kick_send_message", { chatroomId: 7, content: "hi", reply: null }],
    [
      "reply with extra keys",
      (a) => a.kickSendMessage(7, "hi", { id: "1", content: "c", senderId: 3, senderUsername: "u", color: "#fff", badges: [] }),
      "kick_send_message",
      { chatroomId: 7, content: "hi", reply: { id: "1", content: "c", senderId: 3, senderUsername: "u" } },
    ],
    ["no arguments", (a) => a.getChannels(), "get_channels", {}],
  ];

  it.each(cases)("%s", async (_what, run, command, args) => {
    const fake = new FakeNative();
    await run(fake.api);
    expect(fake.calls).toEqual([{ kind: "invoke", name: command, args }]);
  });

  it("passes results and rejections through unchanged", async () => {
    const fake = new FakeNative().on("get_channels", [{ channel_name: "a" }]).fail("get_config", "Hata: x");
    await expect(fake.api.getChannels()).resolves.toEqual([{ channel_name: "a" }]);
    await expect(fake.api.getConfig()).rejects.toBe("Hata: x");
  });
});

describe("window operations", () => {
  it.each([
    [true, false, ["isMaximized", "unmaximize"]],
    [false, true, ["isMaximized", "maximize"]],
  ])("toggleMaximize when maximised=%s resolves %s", async (was, now, ops) => {
    const fake = new FakeNative().on("isMaximized", was);
    await expect(fake.api.toggleMaximize()).resolves.toBe(now);
    expect(fake.calls.map((c) => c.name)).toEqual(ops);
  });

  it("sends full screen with its flag and passes a refusal on", async () => {
    const fake = new FakeNative();
    await fake.api.setAppFullscreen(true);
    expect(fake.calls).toEqual([{ kind: "window", name: "setFullscreen", args: { fullscreen: true } }]);
    fake.fail("close", "no window");
    await expect(fake.api.closeWindow()).rejects.toBe("no window");
  });
});

describe("events", () => {
  it("subscribes to every event of the contract by its name", () => {
    const subscriptions: [string, (api: Api, h: (p?: unknown) => void) => unknown][] = [
      ["channels:live-ready", (a, h) => a.onChannelsLiveReady(h)],
      ["channels-updated", (a, h) => a.onChannelsUpdated(h)],
      ["channels:health", (a, h) => a.onChannelsHealth(h)],
      ["chat-message", (a, h) => a.onChatMessage(h)],
      ["chat-connection-state", (a, h) => a.onChatConnectionState(h)],
      ["chat-connection-retry", (a, h) => a.onChatConnectionRetry(h)],
      ["stream-playback-changed", (a, h) => a.onStreamPlaybackChanged(h)],
      ["stream-stopped", (a, h) => a.onStreamStopped(h)],
      ["notifications-changed", (a, h) => a.onNotificationsChanged(h)],
      ["mpv:stats", (a, h) => a.onMpvStats(h)],
      ["window-dpi-changed", (a, h) => a.onWindowDpiChanged(h)],
      ["kick-follow-changed", (a, h) => a.onKickFollowChanged(h)],
      ["kick-auth-changed", (a, h) => a.onKickAuthChanged(h)],
    ];
    expect(subscriptions.map(([e]) => e).sort()).toEqual(Object.keys(contract.events).sort());
    for (const [event, subscribe] of subscriptions) {
      const fake = new FakeNative();
      const handler = vi.fn();
      subscribe(fake.api, handler);
      fake.emit(event, { some: "payload" });
      expect(handler, event).toHaveBeenCalledTimes(1);
    }
  });

  it("calls the stream-stopped handler with no argument and others with the payload only", async () => {
    const fake = new FakeNative();
    const stopped = vi.fn();
    const auth = vi.fn();
    await fake.api.onStreamStopped(stopped);
    await fake.api.onKickAuthChanged(auth);
    fake.emit("stream-stopped", null);
    fake.emit("kick-auth-changed", null);
    expect(stopped.mock.calls).toEqual([[]]);
    expect(auth.mock.calls).toEqual([[null]]);
  });

  it("unsubscribing stops deliveries to that handler only", async () => {
    const fake = new FakeNative();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await fake.api.onChatConnectionState(a);
    await fake.api.onChatConnectionState(b);
    stopA();
    fake.emit("chat-connection-state", true);
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith(true);
  });
});
