// The settings view's working copy: which value each control shows, what it
// writes (some controls write two keys), and the refresh-interval input.

import type { AppConfig } from "./types";

// The configuration as the view edits it; `sound_enabled` is an old name of
// the alert-sound switch that the view still writes (the native side ignores it).
// Any key may be missing or null in it.
export type WorkingConfig = { [K in keyof AppConfig]?: AppConfig[K] | null } & {
  sound_enabled?: boolean | null;
} & Record<string, unknown>;

export const MIN_REFRESH_SECONDS = 15;
export const FALLBACK_REFRESH_SECONDS = 60;

// The typed refresh interval: a base-10 integer; no number, or 0, is 60; then at least 15.
export function parseRefreshInterval(text: string): number {
  const n = Number.parseInt(text, 10);
  const value = Number.isNaN(n) || n === 0 ? FALLBACK_REFRESH_SECONDS : n;
  return Math.max(MIN_REFRESH_SECONDS, value);
}

const absent = (v: unknown) => v === undefined || v === null;
const textOf = (v: unknown) => (typeof v === "string" ? v : "");

// What each control shows.
export const shown = {
  player: (c: WorkingConfig) => c.player_type || c.player_choice || "internal",
  quality: (c: WorkingConfig) => c.default_quality || c.stream_quality || "best",
  vlcPath: (c: WorkingConfig) => textOf(c.vlc_path),
  mpvPath: (c: WorkingConfig) => textOf(c.mpv_path),
  streamlinkPath: (c: WorkingConfig) => textOf(c.streamlink_path),
  playerArgs: (c: WorkingConfig) => textOf(c.custom_player_args),
  refreshInterval: (c: WorkingConfig) => c.refresh_interval_seconds,
  notifications: (c: WorkingConfig) => Boolean(c.notifications_enabled),
  categoryNotice: (c: WorkingConfig) => (absent(c.notify_on_category_change) ? false : Boolean(c.notify_on_category_change)),
  keywords: (c: WorkingConfig) => textOf(c.alert_keywords),
  sound: (c: WorkingConfig) =>
    !absent(c.sound_notifications_enabled)
      ? Boolean(c.sound_notifications_enabled)
      : !absent(c.sound_enabled)
        ? Boolean(c.sound_enabled)
        : true,
  autoUpdate: (c: WorkingConfig) => (absent(c.auto_update_on_startup) ? true : Boolean(c.auto_update_on_startup)),
  closeToTray: (c: WorkingConfig) => (absent(c.minimize_to_tray) ? false : Boolean(c.minimize_to_tray)),
};

// What each control writes: a new copy with its key or keys changed.
export const write = {
  player: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, player_type: v, player_choice: v }),
  quality: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, default_quality: v, stream_quality: v }),
  vlcPath: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, vlc_path: v }),
  mpvPath: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, mpv_path: v }),
  streamlinkPath: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, streamlink_path: v }),
  playerArgs: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, custom_player_args: v }),
  refreshInterval: (c: WorkingConfig, text: string): WorkingConfig => ({
    ...c,
    refresh_interval_seconds: parseRefreshInterval(text),
  }),
  notifications: (c: WorkingConfig, v: boolean): WorkingConfig => ({ ...c, notifications_enabled: v }),
  categoryNotice: (c: WorkingConfig, v: boolean): WorkingConfig => ({ ...c, notify_on_category_change: v }),
  keywords: (c: WorkingConfig, v: string): WorkingConfig => ({ ...c, alert_keywords: v }),
  sound: (c: WorkingConfig, v: boolean): WorkingConfig => ({ ...c, sound_notifications_enabled: v, sound_enabled: v }),
  autoUpdate: (c: WorkingConfig, v: boolean): WorkingConfig => ({ ...c, auto_update_on_startup: v }),
  closeToTray: (c: WorkingConfig, v: boolean): WorkingConfig => ({ ...c, minimize_to_tray: v }),
};

export const PLAYER_OPTIONS: [string, string][] = [
  ["internal", "Uygulama İçi Native Oynatıcı (libmpv)"],
  ["vlc", "VLC Media Player (Harici)"],
  ["mpv", "MPV Player (Harici)"],
  ["streamlink", "Streamlink CLI"],
];

export const QUALITY_OPTIONS: [string, string][] = [
  ["best", "En Yüksek (1080p60 / Kaynak)"],
  ["720p60", "720p 60 FPS"],
  ["720p", "720p HD"],
  ["480p", "480p"],
  ["360p", "360p"],
  ["worst", "En Düşük (Düşük Bant Genişliği)"],
];

export const EMPTY_LOG_REPORT = "Henüz kaydedilmiş günlük verisi bulunmuyor.";

// The log report: the native lines (each already ending with a line feed)
// joined with a line feed, so entries are separated by an empty line.
export function logReport(lines: string[]): string {
  return lines.length === 0 ? EMPTY_LOG_REPORT : lines.join("\n");
}
