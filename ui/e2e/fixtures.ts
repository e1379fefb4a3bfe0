// Sample answers of the native side for the page tests.

import type { Answer } from "./harness";

// What play_stream answers for a live channel the embedded player plays.
export function liveStream(channel_name: string, fields: { title?: string; viewers?: number; playback_url?: string } = {}) {
  return {
    channel_name,
    is_live: true,
    playback_url: `https://cdn.example/${channel_name}/master.m3u8`,
    embed_url: null,
    player_mode: "internal",
    player_type: "internal",
    title: "",
    viewers: 1,
    started_at: null,
    ...fields,
  };
}

// One quality of a channel's master playlist.
export function streamVariant(channel: string, index: number, height: number, frame_rate = 60) {
  const width = Math.round((height * 16) / 9);
  const bandwidth = height >= 1080 ? 6e6 : height >= 720 ? 3e6 : 1.5e6;
  return { index, label: `${height}p${frame_rate}`, width, height, frame_rate, bandwidth, url: `https://cdn.example/${channel}/${height}.m3u8` };
}

export function card(name: string, live: boolean, viewers = 0, extra: Record<string, unknown> = {}) {
  return {
    channel_name: name,
    is_live: live,
    title: live ? `${name} ile canlı yayın` : "",
    category: live ? "Just Chatting" : "",
    viewers,
    verified: false,
    avatar_url: "",
    group_name: null,
    is_playing: false,
    chatroom_id: live ? 1000 + viewers : null,
    playback_url: null,
    thumbnail_url: null,
    started_at: null,
    checked_at: null,
    status_unknown: false,
    ...extra,
  };
}

export const CHANNELS = [
  card("elraenn", true, 18432, { category: "Minecraft" }),
  card("jahrein", true, 9120),
  card("wtcn", false),
  card("pqueen", true, 1234, { category: "Valorant" }),
  card("kendinemuzisyen", false),
  card("hype", false),
];

export const TOP = [
  card("elraenn", true, 18432),
  card("unlostv", true, 15321),
  card("jahrein", true, 9120),
];

export const CONFIG = {
  favorites: CHANNELS.map((c) => c.channel_name), channel_groups: {}, player_choice: "internal",
  player_type: "internal", refresh_interval_seconds: 60, start_minimized: false, minimize_to_tray: false,
  notifications_enabled: true, sound_notifications_enabled: true, custom_sound_path: "",
  notify_on_category_change: true, alert_keywords: "", run_on_startup: false, auto_open_chat: false,
  show_embedded_chat: true, streamlink_path: "", player_path: "", vlc_path: "", mpv_path: "", stream_quality: "best",
  default_quality: "best", extra_streamlink_args: "", custom_player_args: "", chat_max_messages: 500,
  squad_view_slots: ["", "", "", ""], dark_mode: true, auto_update_on_startup: true, volume: 80, muted: false,
  window_width: 1340, window_height: 820, window_x: null, window_y: null, window_maximized: false, kick_token: "",
  kick_user_id: null, kick_username: "", kick_avatar: "", kick_cookies: "", kick_xsrf: "", kick_user_agent: "",
  kick_chat_color: "#60E0B1",
};

// A native side that answers the start-up loads.
export function startupAnswers(extra: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    get_config: { value: CONFIG },
    get_channels: { value: CHANNELS },
    refresh_channels: { value: { cards: CHANNELS, failed: 0, total: CHANNELS.length } },
    get_top_tr_channels: { value: TOP },
    get_small_tr_channels: { value: [] },
    kick_auth_profile: { value: null },
    connect_chat: { value: 1000 },
    disconnect_chat: { value: null },
    ...extra,
  };
}

// A slot's statistics while it plays live at the edge.
export function playingStats(slotId: string, patch: Record<string, unknown> = {}) {
  return {
    slot_id: slotId, latency_sec: 1.8, cache_duration: 4, fps: 60, bitrate: 6e6, is_buffering: false, is_paused: false,
    is_playing: true, video_height: 1080, playback_speed: 1, dvr_mode: "live", is_timeshifted: false,
    behind_live_secs: 0, ram_back_secs: 30, vod_position_secs: 0, vod_duration_secs: 0, stream_uptime_secs: 3725,
    error: null, ...patch,
  };
}
