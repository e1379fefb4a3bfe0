// Records exchanged with the native side, with the native side's field names.

export interface ChannelCard {
  channel_name: string;
  is_live: boolean;
  title: string;
  category: string;
  viewers: number;
  verified: boolean;
  avatar_url: string;
  group_name?: string | null;
  is_playing: boolean;
  chatroom_id?: number | null;
  playback_url?: string | null;
  thumbnail_url?: string | null;
  started_at?: string | null;
  // When Kick last answered about the channel (RFC 3339); null when never.
  checked_at?: string | null;
  // Nothing current is known about the channel (never answered for, or its
  // lookups have failed for too long): neither live nor offline.
  status_unknown?: boolean;
}

// How far the user's list of the last full refresh is current: `failed` of its
// `total` cards are only the last known ones because their lookup failed.
// `listFailed`: the list itself was not refreshed (the follow list could not
// be read, or the account changed meanwhile), also when there are no cards.
// The payload of "channels:health".
export interface ChannelsHealth {
  failed: number;
  total: number;
  listFailed?: boolean;
}

// The answer of refresh_channels: the cards and their health.
export interface RefreshResult extends ChannelsHealth {
  cards: ChannelCard[];
}

export interface StreamInfo {
  channel_name: string;
  is_live: boolean;
  playback_url?: string | null;
  embed_url?: string | null;
  player_mode: "internal" | "external" | string;
  player_type?: string | null;
  title?: string | null;
  viewers?: number | null;
  started_at?: string | null;
}

export interface HlsVariant {
  index: number;
  label: string;
  width?: number | null;
  height?: number | null;
  frame_rate?: number | null;
  bandwidth?: number | null;
  url: string;
}

export interface ChatBadge {
  type: string;
  text: string;
  count?: number | null;
  active: boolean;
}

// "chat-connection-retry": why the chat connection failed and when the native
// side tries again.
export interface ChatRetryEvent {
  reason: string;
  retry_in_ms: number;
  attempt: number;
}

export interface ChatMessage {
  id: string;
  username: string;
  color_hex: string;
  message: string;
  raw_message: string;
  timestamp: string;
  badges?: ChatBadge[];
  user_id?: number | null;
  chatroom_id?: number | null;
  channel_slug?: string | null;
}

export interface KickProfile {
  id: number;
  username: string;
  avatar_url: string;
}

export interface KickEmote {
  id: number | string;
  name: string;
  category?: string | null;
  subscribers_only?: boolean;
}

export interface FollowResult {
  status: "done" | "window_opened" | string;
  following: boolean;
}

export interface FollowChange {
  channel_slug: string;
  following: boolean;
}

export interface SendMessageResult {
  [key: string]: unknown;
}

export interface ReplyTarget {
  id: string;
  content: string;
  senderId: number | string;
  senderUsername: string;
  [extra: string]: unknown;
}

// Statistics of one player slot; read by the stream player.
export type MpvStats = Record<string, unknown> & { slot_id?: string };

// The user's configuration, 42 keys; the page reads a few and writes back the
// whole record.
export interface AppConfig {
  favorites: string[];
  channel_groups: Record<string, string>;
  player_choice: string;
  player_type: string;
  refresh_interval_seconds: number;
  start_minimized: boolean;
  minimize_to_tray: boolean;
  notifications_enabled: boolean;
  sound_notifications_enabled: boolean;
  custom_sound_path: string;
  notify_on_category_change: boolean;
  alert_keywords: string;
  run_on_startup: boolean;
  auto_open_chat: boolean;
  show_embedded_chat: boolean;
  streamlink_path: string;
  player_path: string;
  vlc_path: string;
  mpv_path: string;
  stream_quality: string;
  default_quality: string;
  extra_streamlink_args: string;
  custom_player_args: string;
  chat_max_messages: number;
  squad_view_slots: string[];
  dark_mode: boolean;
  auto_update_on_startup: boolean;
  volume: number;
  muted: boolean;
  window_width: number;
  window_height: number;
  window_x: number | null;
  window_y: number | null;
  window_maximized: boolean;
  kick_token: string;
  kick_user_id: number | null;
  kick_username: string;
  kick_avatar: string;
  kick_cookies: string;
  kick_xsrf: string;
  kick_user_agent: string;
  kick_chat_color: string;
}
