// The page's one door to the native side: one method per command the page
// calls, one subscription per event it listens to, and the operations on its
// own window. Nothing is retried, queued, cached or translated here; a few
// arguments are normalised before the call (see the three helpers below).

import * as native from "./native";
import type {
  AppConfig,
  ChannelCard,
  ChatMessage,
  ChatRetryEvent,
  FollowChange,
  FollowResult,
  HlsVariant,
  KickEmote,
  KickProfile,
  MpvStats,
  ChannelsHealth,
  RefreshResult,
  ReplyTarget,
  SendMessageResult,
  StreamInfo,
} from "./types";

export type Unlisten = () => void;

// What the bridge needs of the shell; the real one is the native module.
export interface Transport {
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  windowOp<T>(op: native.WindowOp, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // Lets the native side deliver the events it held for the page.
  ready(): void;
  // Tells the native side the channel list has been drawn; resolves once the
  // native side has taken it (its window has drawn that frame).
  painted(): Promise<void>;
}

// Any false-like value (absent, null, "", 0, false, NaN) is sent as null.
export function emptyToNull<T>(value: T | null | undefined): T | null {
  return value ? value : null;
}

// Only an absent value is sent as null; 0, false and "" go as they are.
export function absentToNull<T>(value: T | null | undefined): T | null {
  return value === undefined || value === null ? null : value;
}

// Any false-like value is sent as false, anything else unchanged.
export function absentToFalse<T>(value: T | null | undefined): T | false {
  return value ? value : false;
}

function replyArg(reply: ReplyTarget | null | undefined) {
  if (!reply) return null;
  return { id: reply.id, content: reply.content, senderId: reply.senderId, senderUsername: reply.senderUsername };
}

export function makeBackendApi(t: Transport) {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => t.invoke<T>(cmd, args);
  const on =
    <T>(event: string) =>
    (handler: (payload: T) => void): Promise<Unlisten> =>
      t.listen(event, (payload) => handler(payload as T));

  return {
    // Channel lists
    getChannels: () => call<ChannelCard[]>("get_channels"),
    addChannel: (channelName: string, groupName?: string | null) =>
      call<ChannelCard[]>("add_channel", { channelName, groupName: emptyToNull(groupName) }),
    removeChannel: (channelName: string) => call<ChannelCard[]>("remove_channel", { channelName }),
    refreshChannels: () => call<RefreshResult>("refresh_channels"),
    getTopTrChannels: () => call<ChannelCard[]>("get_top_tr_channels"),
    getSmallTrChannels: () => call<ChannelCard[]>("get_small_tr_channels"),

    // Playback
    playStream: (channelName: string, quality?: string | null, forceExternal?: boolean | null) =>
      call<StreamInfo>("play_stream", {
        channelName,
        quality: emptyToNull(quality),
        forceExternal: absentToNull(forceExternal),
      }),
    stopStream: (channelName?: string | null) =>
      call<null>("stop_stream", { channelName: emptyToNull(channelName) }),
    getStreamInfo: (channelName: string) => call<StreamInfo>("get_stream_info", { channelName }),
    getHlsVariants: (masterUrl: string) => call<HlsVariant[]>("get_hls_variants", { masterUrl }),
    mpvLoadStream: (url: string, headers?: Record<string, string> | null, slotId?: string | null) =>
      call<null>("mpv_load_stream", { url, headers: absentToNull(headers), slotId: absentToNull(slotId) }),
    mpvSetBounds: (
      x: number,
      y: number,
      width: number,
      height: number,
      scaleFactor: number,
      slotId?: string | null,
      aboveParent?: boolean | null,
    ) =>
      call<null>("mpv_set_bounds", {
        x,
        y,
        width,
        height,
        scaleFactor,
        slotId: absentToNull(slotId),
        aboveParent: absentToNull(aboveParent),
      }),
    mpvSetVisible: (visible: boolean, slotId?: string | null, aboveParent?: boolean | null) =>
      call<null>("mpv_set_visible", { visible, slotId: absentToNull(slotId), aboveParent: absentToNull(aboveParent) }),
    mpvSetPause: (paused: boolean, slotId?: string | null) =>
      call<null>("mpv_set_pause", { paused, slotId: absentToNull(slotId) }),
    mpvSetVolume: (volume: number, slotId?: string | null) =>
      call<null>("mpv_set_volume", { volume, slotId: absentToNull(slotId) }),
    mpvSetMute: (muted: boolean, slotId?: string | null) =>
      call<null>("mpv_set_mute", { muted, slotId: absentToNull(slotId) }),
    mpvSeekLive: (slotId?: string | null) => call<null>("mpv_seek_live", { slotId: absentToNull(slotId) }),
    mpvSeekRelative: (deltaSecs: number, slotId?: string | null) =>
      call<null>("mpv_seek_relative", { deltaSecs, slotId: absentToNull(slotId) }),
    mpvSeekBehindLive: (behindSecs: number, slotId?: string | null) =>
      call<null>("mpv_seek_behind_live", { behindSecs, slotId: absentToNull(slotId) }),
    mpvLoadVodDvr: (channelName: string, targetSecs: number, preferredHeight?: number | null, slotId?: string | null) =>
      call<null>("mpv_load_vod_dvr", {
        channelName,
        targetSecs,
        preferredHeight: absentToNull(preferredHeight),
        slotId: absentToNull(slotId),
      }),
    mpvUpdateLiveUrl: (url: string, slotId?: string | null) =>
      call<null>("mpv_update_live_url", { url, slotId: absentToNull(slotId) }),
    mpvStop: (slotId?: string | null) => call<null>("mpv_stop", { slotId: absentToNull(slotId) }),

    // Chat
    connectChat: (channelName: string, chatroomId?: number | null) =>
      call<number>("connect_chat", { channelName, chatroomId: emptyToNull(chatroomId) }),
    disconnectChat: () => call<null>("disconnect_chat"),

    // Settings and logs
    getConfig: () => call<AppConfig>("get_config"),
    updateConfig: (newConfig: AppConfig) => call<AppConfig>("update_config", { newConfig }),
    playTestSound: (customSoundPath?: string | null, isAlert?: boolean | null) =>
      call<null>("play_test_sound", {
        customSoundPath: emptyToNull(customSoundPath),
        isAlert: absentToFalse(isAlert),
      }),
    createDesktopShortcut: () => call<string>("create_desktop_shortcut"),
    openLogsDir: () => call<string>("open_logs_dir"),
    getRecentLogs: () => call<string[]>("get_recent_logs"),
    resetConfig: () => call<AppConfig>("reset_config"),

    // Kick account
    kickOpenLogin: () => call<null>("kick_open_login"),
    kickProfile: () => call<KickProfile | null>("kick_auth_profile"),
    kickLogout: () => call<null>("kick_logout"),
    kickSyncFollowed: () => call<number>("kick_sync_followed"),
    kickSendMessage: (chatroomId: number, content: string, reply?: ReplyTarget | null) =>
      call<SendMessageResult>("kick_send_message", { chatroomId, content, reply: replyArg(reply) }),
    kickChannelEmotes: (channelSlug: string) => call<KickEmote[]>("kick_channel_emotes", { channelSlug }),
    kickFollowChannel: (channelSlug: string, follow: boolean) =>
      call<FollowResult>("kick_follow_channel", { channelSlug, follow }),
    kickFollowState: (channelSlug: string) => call<boolean>("kick_follow_state", { channelSlug }),
    fetchEmoteImage: (emoteId: string) => call<string>("fetch_emote_image", { emoteId }),
    kickFormatMessage: (content: string, emotes: KickEmote[]) =>
      call<string>("kick_format_message", { content, emotes }),

    // The page's own window
    minimizeWindow: () => t.windowOp<null>("minimize").then(() => undefined),
    toggleMaximize: async (): Promise<boolean> => {
      const maximized = await t.windowOp<boolean>("isMaximized");
      if (maximized) {
        await t.windowOp("unmaximize");
        return false;
      }
      await t.windowOp("maximize");
      return true;
    },
    isWindowMaximized: () => t.windowOp<boolean>("isMaximized").then((v) => v === true),
    closeWindow: () => t.windowOp<null>("close").then(() => undefined),
    setAppFullscreen: (on: boolean) => t.windowOp<null>("setFullscreen", { fullscreen: on }).then(() => undefined),

    // Events
    onChannelsLiveReady: on<ChannelCard[]>("channels:live-ready"),
    onChannelsUpdated: on<ChannelCard[]>("channels-updated"),
    onChannelsHealth: on<ChannelsHealth>("channels:health"),
    onChatMessage: on<ChatMessage>("chat-message"),
    onChatConnectionState: on<boolean>("chat-connection-state"),
    onChatConnectionRetry: on<ChatRetryEvent>("chat-connection-retry"),
    onStreamPlaybackChanged: on<StreamInfo>("stream-playback-changed"),
    onStreamStopped: (handler: () => void): Promise<Unlisten> => t.listen("stream-stopped", () => handler()),
    onNotificationsChanged: on<boolean>("notifications-changed"),
    onMpvStats: on<MpvStats>("mpv:stats"),
    onWindowDpiChanged: on<number>("window-dpi-changed"),
    onKickFollowChanged: on<FollowChange>("kick-follow-changed"),
    onKickAuthChanged: on<KickProfile | null>("kick-auth-changed"),
    // Called once the page's handlers are subscribed; events before it are held.
    pageReady: () => t.ready(),
    // Called once the frame that shows the channel list has been drawn;
    // resolves once the native side has put it in its window.
    pagePainted: () => t.painted(),
  };
}

export type BackendApiType = ReturnType<typeof makeBackendApi>;

export const BackendApi: BackendApiType = makeBackendApi({
  invoke: (cmd, args) => native.invoke(cmd, args),
  windowOp: (op, args) => native.windowOp(op, args ?? {}),
  listen: (event, handler) => native.listen(event, handler),
  ready: () => native.reportReady(),
  painted: () => native.reportPainted(),
});
