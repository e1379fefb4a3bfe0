// The stream player's working part, apart from what it draws: it resolves the
// stream, picks the quality, loads it into the slot, reconnects with back-off,
// re-checks the stream every few minutes, follows the slot's statistics, and
// carries out seeks, pauses and past-stream loads. The component feeds it the
// latest properties and renders its state.

import type { BackendApiType, Unlisten } from "../../lib/backend";
import { nextBadge } from "../../lib/latencyBadge";
import { chooseVariant } from "../../lib/playerTime";
import { absoluteSeekAction, relativeSeekAction, type SeekAction } from "../../lib/seekRules";
import type { HlsVariant, MpvStats } from "../../lib/types";
import { errorText } from "../../store/appStore";

export type PlayerStatus = "resolving" | "loading" | "playing" | "offline" | "error";

export const RECHECK_INTERVAL_MS = 240_000;
export const MAX_RECONNECTS = 4;
export const DVR_LOADING_NOTICE_MS = 8000;
export const DVR_FAILURE_NOTICE_MS = 4000;
const DVR_MISSING_TEXT = "Bu kanalda geçmiş yayın (DVR) kaydı bulunamadı.";
const NO_PLAYBACK_URL_TEXT = "Kick bu kanal için oynatma adresi döndürmedi.";

// A failure that names the player library means it is not installed: retrying cannot help.
export function isLibraryMissing(text: string): boolean {
  return text.includes("libmpv-2.dll") || text.includes("libmpv.so.2");
}

// What the player says while the embedded player's library is missing: the
// package that brings it, and that an external player can play meanwhile.
export const LIBRARY_MISSING_HINT =
  "Uygulama içi oynatıcı için gereken libmpv kitaplığı (libmpv.so.2) bu sistemde yok. Debian ve Ubuntu'da " +
  "“libmpv2” paketini kurun (sudo apt install libmpv2), sonra Yeniden Dene'ye basın. Beklemeden izlemek için " +
  "yayını harici bir oynatıcıda (VLC, mpv, Streamlink) açabilirsiniz.";

// Shown while a reconnect attempt runs, so the count stays in sight until it
// plays or the next failure is reported.
export function retryingText(attempt: number): string {
  return `Yeniden deneniyor (${attempt}/${MAX_RECONNECTS})…`;
}

// What the player says when the slot reports a failure and a retry is
// scheduled: a stream that never played since its load could not be reached;
// one that played lost its connection.
export function playbackFailureText(played: boolean, attempt: number): string {
  const what = played ? "Bağlantı koptu" : "Yayın akışına erişilemedi";
  return `${what}, yeniden deneniyor (${attempt}/${MAX_RECONNECTS})…`;
}

// What the error screen says once the retries are spent. The slot tells of one
// load and reports a file that failed to open as cut ("Yayın akışı kesildi
// (reason)"); when nothing played since the channel was loaded, the stream
// could not be opened at all, and the screen says that with the slot's reason.
// A stream that played and then broke keeps the slot's own words.
const CUT_PREFIX = "Yayın akışı kesildi (";
const UNAVAILABLE_PREFIX = "Yayın akışına erişilemedi: ";
export function finalFailureText(played: boolean, slotText: string): string {
  if (played || isLibraryMissing(slotText)) return slotText;
  const reason =
    slotText.startsWith(CUT_PREFIX) && slotText.endsWith(")") ? slotText.slice(CUT_PREFIX.length, -1) : slotText;
  return UNAVAILABLE_PREFIX + reason;
}

export function reconnectDelayMs(attempt: number): number {
  return 1000 * 2 ** (attempt - 1);
}

// The quality label while the automatic choice has not said what it plays.
export const AUTO_PENDING = "Oto";

export interface LevelOption {
  index: number;
  label: string;
}

export interface PlayerInputs {
  channelName: string;
  startedAt: string | null;
  muted: boolean;
  volume: number;
  level: number;
  reloadToken: number;
  onLevels?: (levels: LevelOption[]) => void;
}

export interface PlayerState {
  status: PlayerStatus;
  statusMessage: string;
  qualityLabel: string;
  preferredHeight: number;
  startedAtKnown: string | null;
  isBuffering: boolean;
  isPaused: boolean;
  latencySec: number;
  fps: number;
  playbackSpeed: number;
  dvrMode: string;
  isTimeshifted: boolean;
  behindLiveSecs: number;
  ramBackSecs: number;
  vodPositionSecs: number;
  vodDurationSecs: number;
  statsUptimeSecs: number | null;
  // When statsUptimeSecs came, on the player's monotonic clock (ms).
  statsUptimeAt: number | null;
  badgeOn: boolean;
  highLatencySince: number | null;
  notice: string | null;
  dvrLoading: boolean;
}

// Where a new channel starts: live, nothing known of its timeline yet.
const FRESH_POSITION = {
  dvrMode: "live",
  isTimeshifted: false,
  behindLiveSecs: 0,
  ramBackSecs: 0,
  vodPositionSecs: 0,
  vodDurationSecs: 0,
  statsUptimeSecs: null,
  statsUptimeAt: null,
  badgeOn: false,
  highLatencySince: null,
  notice: null,
  dvrLoading: false,
} satisfies Partial<PlayerState>;

// The slot's count of the broadcast's running time, carried on by the clock
// since it came (a paused slot reports only what changes); null when none came.
export function statsUptimeNow(state: PlayerState, nowMs: number): number | null {
  if (state.statsUptimeSecs === null) return null;
  const since = state.statsUptimeAt === null ? 0 : Math.max(0, nowMs - state.statsUptimeAt) / 1000;
  return state.statsUptimeSecs + since;
}

export const INITIAL_PLAYER_STATE: PlayerState = {
  status: "resolving",
  statusMessage: "",
  qualityLabel: "",
  preferredHeight: 1080,
  startedAtKnown: null,
  isBuffering: false,
  isPaused: false,
  latencySec: 0,
  fps: 0,
  playbackSpeed: 1,
  ...FRESH_POSITION,
};

const LIVE_POSITION: Partial<PlayerState> = { dvrMode: "live", isTimeshifted: false, behindLiveSecs: 0 };

type PlayerApi = Pick<
  BackendApiType,
  | "getStreamInfo"
  | "getHlsVariants"
  | "mpvSetVolume"
  | "mpvSetMute"
  | "mpvLoadStream"
  | "mpvUpdateLiveUrl"
  | "mpvStop"
  | "mpvSetVisible"
  | "mpvSeekLive"
  | "mpvSeekRelative"
  | "mpvSeekBehindLive"
  | "mpvLoadVodDvr"
  | "mpvSetPause"
  | "onMpvStats"
>;

export interface PlayerClock {
  // Monotonic milliseconds, for the behind-live badge.
  now: () => number;
}

const ignore = () => {};
const finiteOr = (value: unknown, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? value : fallback;

export class StreamPlayerController {
  private state: PlayerState = INITIAL_PLAYER_STATE;
  private readonly listeners = new Set<() => void>();
  private inputs: PlayerInputs = { channelName: "", startedAt: null, muted: false, volume: 100, level: -1, reloadToken: 0 };

  private generation = 0;
  private disposed = false;
  private attempts = 0;
  private loadInProgress = false;
  // True once the slot has accepted a load and until a reported error has been
  // handled: the slot repeats its last error in every report until its next
  // load, and one failure must count as one attempt.
  private errorArmed = false;
  // True while the slot holds a load of this player's current channel: from
  // the answer to a load until the next load sequence or the slot's stop.
  // Reports that the slot plays count only then: a channel found offline has
  // stopped the slot, and the last reports of the stream it played before may
  // still be on their way.
  private slotLoaded = false;
  // Whether the slot has played since the channel was loaded afresh (a load
  // that is not a retry): failures before that are a stream that could not be
  // opened, after it a connection that broke, and the retries keep saying so.
  private playedSinceLoad = false;
  private variants: HlsVariant[] = [];
  private masterUrl = "";
  private currentUrl = "";
  // Changes with the channel, so that answers about the previous one are dropped.
  private channelEpoch = 0;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private recheckTimer: ReturnType<typeof setInterval> | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private unlisten: Unlisten | null = null;

  constructor(
    private readonly api: PlayerApi,
    readonly slotId: string,
    private readonly clock: PlayerClock = { now: () => performance.now() },
  ) {}

  // ---- what the component uses ----

  getState = (): PlayerState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  start(inputs: PlayerInputs) {
    this.inputs = { ...inputs };
    this.state = { ...INITIAL_PLAYER_STATE, startedAtKnown: inputs.startedAt || null };
    this.api
      .onMpvStats((stats) => this.onStats(stats))
      .then((unlisten) => {
        if (this.disposed) unlisten();
        else this.unlisten = unlisten;
      })
      .catch(ignore);
    this.startRecheck();
    void this.loadSequence();
  }

  update(next: PlayerInputs) {
    if (this.disposed) return;
    const prev = this.inputs;
    this.inputs = { ...next };
    if (next.channelName !== prev.channelName) {
      this.resetForChannel();
      this.startRecheck();
      void this.loadSequence();
    } else {
      if (next.reloadToken !== prev.reloadToken) void this.loadSequence();
      if (next.startedAt !== prev.startedAt && next.startedAt) this.set({ startedAtKnown: next.startedAt });
    }
    if (next.volume !== prev.volume) this.api.mpvSetVolume(next.volume, this.slotId).catch(ignore);
    if (next.muted !== prev.muted) this.api.mpvSetMute(next.muted, this.slotId).catch(ignore);
    if (next.level !== prev.level) this.qualitySwitch();
  }

  // "Tekrar Kontrol Et" and "Yeniden Dene".
  retry() {
    if (this.disposed) return;
    this.attempts = 0;
    void this.loadSequence();
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.generation += 1;
    this.clearReconnect();
    if (this.recheckTimer !== null) clearInterval(this.recheckTimer);
    this.recheckTimer = null;
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.unlisten?.();
    this.unlisten = null;
    this.api.mpvSetVisible(false, this.slotId).catch(ignore);
    this.api.mpvStop(this.slotId).catch(ignore);
    this.listeners.clear();
  }

  // ---- state ----

  // Listeners hear only of a state that changed: a report that repeats what
  // the player shows draws nothing.
  private set(patch: Partial<PlayerState>) {
    const keys = Object.keys(patch) as (keyof PlayerState)[];
    if (keys.every((key) => Object.is(this.state[key], patch[key]))) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private current(generation: number) {
    return !this.disposed && generation === this.generation;
  }

  private clearReconnect() {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private scheduleReconnect() {
    this.clearReconnect();
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.loadSequence();
    }, reconnectDelayMs(this.attempts));
  }

  private startRecheck() {
    if (this.recheckTimer !== null) clearInterval(this.recheckTimer);
    this.recheckTimer = setInterval(() => void this.recheck(), RECHECK_INTERVAL_MS);
  }

  private resetForChannel() {
    this.attempts = 0;
    this.channelEpoch += 1;
    this.variants = [];
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.set({ ...FRESH_POSITION, startedAtKnown: this.inputs.startedAt || null });
    this.inputs.onLevels?.([]);
  }

  private publishLevels() {
    this.inputs.onLevels?.(this.variants.map((v) => ({ index: v.index, label: v.label })));
  }

  // Chooses the variant for the current level; `autoLabel` is the label used without one.
  private choose(autoLabel: string): string {
    const variant = chooseVariant(this.variants, this.inputs.level);
    const patch: Partial<PlayerState> = { qualityLabel: variant?.label || autoLabel };
    if (variant?.height) patch.preferredHeight = variant.height;
    this.set(patch);
    return variant?.url || this.masterUrl;
  }

  // ---- loading ----

  private async loadSequence() {
    if (this.disposed) return;
    const generation = ++this.generation;
    this.clearReconnect();
    this.loadInProgress = true;
    this.errorArmed = false;
    this.slotLoaded = false;
    if (this.attempts === 0) this.playedSinceLoad = false;
    this.masterUrl = "";
    this.currentUrl = "";
    this.set({
      status: "resolving",
      statusMessage: this.attempts > 0 ? retryingText(this.attempts) : "",
      isPaused: false,
      isBuffering: false,
      highLatencySince: null,
      badgeOn: false,
    });

    let info;
    try {
      info = await this.api.getStreamInfo(this.inputs.channelName);
    } catch (e) {
      if (this.current(generation)) this.loadFailed(e);
      return;
    }
    if (!this.current(generation)) return;
    if (!info?.is_live) {
      this.loadInProgress = false;
      this.stopForOffline();
      return;
    }
    if (!info.playback_url) {
      this.loadInProgress = false;
      this.set({ status: "error", statusMessage: NO_PLAYBACK_URL_TEXT });
      return;
    }
    if (info.started_at) this.set({ startedAtKnown: info.started_at });
    this.masterUrl = info.playback_url;
    this.set({ status: "loading" });

    const variants = await this.api.getHlsVariants(this.masterUrl).catch(() => [] as HlsVariant[]);
    if (!this.current(generation)) return;
    this.variants = Array.isArray(variants) ? variants : [];
    this.publishLevels();
    const url = this.choose(this.inputs.level === -1 ? AUTO_PENDING : "");
    this.set(LIVE_POSITION);
    this.currentUrl = url;

    await this.api.mpvSetVolume(this.inputs.volume, this.slotId).catch(ignore);
    await this.api.mpvSetMute(this.inputs.muted, this.slotId).catch(ignore);
    // A player removed or overtaken meanwhile must not start the slot again.
    if (!this.current(generation)) return;
    try {
      await this.api.mpvLoadStream(url, null, this.slotId);
    } catch (e) {
      if (this.current(generation)) this.loadFailed(e);
      return;
    }
    if (!this.current(generation)) return;
    this.loadInProgress = false;
    this.errorArmed = true;
    this.slotLoaded = true;
  }

  private loadFailed(reason: unknown) {
    this.loadInProgress = false;
    const text = errorText(reason);
    if (!isLibraryMissing(text) && this.attempts < MAX_RECONNECTS) {
      this.attempts += 1;
      this.set({ status: "loading", statusMessage: `Yayına yeniden bağlanılıyor (${this.attempts}/${MAX_RECONNECTS})…` });
      this.scheduleReconnect();
    } else {
      this.set({ status: "error", statusMessage: text });
    }
  }

  // The channel is not live: the slot stops and the offline screen shows.
  private stopForOffline() {
    this.slotLoaded = false;
    this.api.mpvStop(this.slotId).catch(ignore);
    this.set({ status: "offline", statusMessage: "" });
  }

  private qualitySwitch() {
    if (this.disposed || !this.masterUrl || this.variants.length === 0) return;
    const variant = chooseVariant(this.variants, this.inputs.level);
    const url = variant?.url || this.masterUrl;
    if (!url || url === this.currentUrl) return;
    const generation = ++this.generation;
    this.currentUrl = url;
    this.choose(AUTO_PENDING);
    this.loadInProgress = true;
    this.errorArmed = false;
    if (this.attempts === 0) this.playedSinceLoad = false;
    this.set({ ...LIVE_POSITION, status: "loading" });
    this.api
      .mpvLoadStream(url, null, this.slotId)
      .then(() => {
        if (!this.current(generation)) return;
        this.loadInProgress = false;
        this.errorArmed = true;
        this.slotLoaded = true;
      })
      .catch((e) => {
        if (!this.current(generation)) return;
        this.loadInProgress = false;
        this.set({ status: "error", statusMessage: errorText(e) });
      });
  }

  private async recheck() {
    const epoch = this.channelEpoch;
    const same = () => !this.disposed && epoch === this.channelEpoch;
    try {
      const info = await this.api.getStreamInfo(this.inputs.channelName);
      if (!same()) return;
      if (!info?.is_live) {
        this.stopForOffline();
        return;
      }
      if (info.started_at) this.set({ startedAtKnown: info.started_at });
      const playbackUrl = info.playback_url;
      if (!playbackUrl || playbackUrl === this.masterUrl) return;
      this.masterUrl = playbackUrl;
      const variants = await this.api.getHlsVariants(playbackUrl).catch(() => [] as HlsVariant[]);
      if (!same()) return;
      this.variants = Array.isArray(variants) ? variants : [];
      this.publishLevels();
      const url = this.choose(this.inputs.level === -1 ? AUTO_PENDING : "");
      if (url === this.currentUrl) return;
      this.currentUrl = url;
      const s = this.state;
      if (s.dvrMode === "vod" || s.isTimeshifted || s.isPaused) {
        await this.api.mpvUpdateLiveUrl(url, this.slotId);
      } else {
        const generation = this.generation;
        await this.api.mpvLoadStream(url, null, this.slotId);
        if (this.current(generation) && !this.loadInProgress) {
          this.errorArmed = true;
          this.slotLoaded = true;
          if (this.attempts === 0) this.playedSinceLoad = false;
        }
      }
    } catch {
      // The next re-check tries again.
    }
  }

  // ---- statistics ----

  private onStats(stats: MpvStats) {
    if (this.disposed || !stats || stats.slot_id !== this.slotId) return;
    const error = typeof stats.error === "string" ? stats.error : "";
    if (error) {
      this.onPlaybackError(error);
      return;
    }
    // Figures of a stream the slot no longer holds for this player.
    if (!this.slotLoaded && !this.loadInProgress) return;
    if (stats.is_playing === true) {
      if (this.loadInProgress) return;
      this.playedSinceLoad = true;
      this.attempts = 0;
      this.set({ status: "playing", statusMessage: "" });
    } else if (!this.loadInProgress && this.state.status === "playing") {
      this.set({ status: "loading" });
    }

    const s = this.state;
    const patch: Partial<PlayerState> = {
      isBuffering: stats.is_buffering === true,
      isPaused: stats.is_paused === true,
      latencySec: finiteOr(stats.latency_sec, 0),
      fps: finiteOr(stats.fps, 0),
      playbackSpeed: finiteOr(stats.playback_speed, 1),
      behindLiveSecs: finiteOr(stats.behind_live_secs, s.behindLiveSecs),
      ramBackSecs: finiteOr(stats.ram_back_secs, s.ramBackSecs),
      vodPositionSecs: finiteOr(stats.vod_position_secs, s.vodPositionSecs),
      vodDurationSecs: finiteOr(stats.vod_duration_secs, s.vodDurationSecs),
    };
    if (typeof stats.dvr_mode === "string" && stats.dvr_mode !== "") patch.dvrMode = stats.dvr_mode;
    if (typeof stats.is_timeshifted === "boolean") patch.isTimeshifted = stats.is_timeshifted;
    const uptime = stats.stream_uptime_secs;
    if (typeof uptime === "number" && Number.isFinite(uptime) && uptime > 0) {
      patch.statsUptimeSecs = uptime;
      patch.statsUptimeAt = this.clock.now();
    }
    const height = finiteOr(stats.video_height, 0);
    if (height > 0) {
      patch.preferredHeight = height;
      if (this.inputs.level === -1) {
        const fps = patch.fps ?? 0;
        patch.qualityLabel = fps >= 50 ? `${height}p${Math.round(fps)}` : `${height}p`;
      }
    }
    const merged = { ...s, ...patch };
    const badge = nextBadge(
      { badgeOn: s.badgeOn, highLatencySince: s.highLatencySince },
      { isPaused: merged.isPaused, isTimeshifted: merged.isTimeshifted, dvrMode: merged.dvrMode, latencySec: merged.latencySec },
      this.clock.now(),
    );
    this.set({ ...patch, ...badge });
  }

  private onPlaybackError(error: string) {
    // The same failure repeats in every report until the slot's next load.
    if (!this.errorArmed) return;
    this.errorArmed = false;
    this.loadInProgress = false;
    if (isLibraryMissing(error) || this.attempts >= MAX_RECONNECTS) {
      this.set({ status: "error", statusMessage: finalFailureText(this.playedSinceLoad, error) });
      return;
    }
    this.attempts += 1;
    this.set({ status: "loading", statusMessage: playbackFailureText(this.playedSinceLoad, this.attempts) });
    this.scheduleReconnect();
    const generation = this.generation;
    const channel = this.inputs.channelName;
    this.api
      .getStreamInfo(channel)
      .then((info) => {
        if (!this.current(generation) || channel !== this.inputs.channelName || info?.is_live) return;
        this.clearReconnect();
        this.stopForOffline();
      })
      .catch(ignore);
  }

  // ---- seeking and pausing ----

  private seekContext(uptimeSecs: number) {
    const s = this.state;
    return {
      slotId: this.slotId,
      status: s.status,
      dvrMode: s.dvrMode,
      uptimeSecs,
      behindLiveSecs: s.behindLiveSecs,
      ramBackSecs: s.ramBackSecs,
      vodPositionSecs: s.vodPositionSecs,
      vodDurationSecs: s.vodDurationSecs,
    };
  }

  relativeSeek(delta: number, uptimeSecs: number) {
    this.perform(relativeSeekAction(this.seekContext(uptimeSecs), delta));
  }

  absoluteSeek(position: number, uptimeSecs: number) {
    this.perform(absoluteSeekAction(this.seekContext(uptimeSecs), position));
  }

  private perform(action: SeekAction) {
    if (this.disposed) return;
    switch (action.kind) {
      case "none":
        return;
      case "live":
        this.goLive();
        return;
      case "relative":
        this.set({ isTimeshifted: action.timeshifted, badgeOn: action.timeshifted });
        this.api.mpvSeekRelative(action.delta, this.slotId).catch(ignore);
        return;
      case "behind":
        this.set({ isTimeshifted: true, badgeOn: true });
        this.api.mpvSeekBehindLive(action.behind, this.slotId).catch(ignore);
        return;
      case "dvr":
        this.loadPastStream(action.target);
        return;
    }
  }

  goLive() {
    if (this.disposed) return;
    this.set({
      highLatencySince: null,
      badgeOn: false,
      isTimeshifted: false,
      behindLiveSecs: 0,
      dvrMode: "live",
      isPaused: false,
      dvrLoading: false,
    });
    this.api.mpvSeekLive(this.slotId).catch(ignore);
  }

  togglePause() {
    if (this.disposed) return;
    const paused = !this.state.isPaused;
    this.set({ isPaused: paused });
    this.api.mpvSetPause(paused, this.slotId).catch(ignore);
  }

  private showNotice(text: string, ms: number) {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.set({ notice: text });
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = null;
      this.set({ notice: null });
    }, ms);
  }

  private hideNotice() {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.set({ notice: null });
  }

  private loadPastStream(target: number) {
    if (this.slotId !== "main") return;
    const epoch = this.channelEpoch;
    const at = Math.max(0, target);
    this.set({ dvrLoading: true, isTimeshifted: true, badgeOn: true, isPaused: false });
    this.showNotice("Geçmiş yayın akışı yükleniyor…", DVR_LOADING_NOTICE_MS);
    const height = this.state.preferredHeight > 0 ? this.state.preferredHeight : null;
    this.api
      .mpvLoadVodDvr(this.inputs.channelName, at, height, this.slotId)
      .then(() => {
        if (this.disposed || epoch !== this.channelEpoch) return;
        this.set({ dvrMode: "vod" });
        this.hideNotice();
      })
      .catch((e) => {
        if (this.disposed || epoch !== this.channelEpoch) return;
        this.showNotice(errorText(e) || DVR_MISSING_TEXT, DVR_FAILURE_NOTICE_MS);
      })
      .finally(() => {
        if (this.disposed || epoch !== this.channelEpoch) return;
        this.set({ dvrLoading: false });
      });
  }
}
