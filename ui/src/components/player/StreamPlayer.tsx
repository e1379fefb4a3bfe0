// Plays one channel's live stream in one player slot: a native video surface
// with the loading, offline and error screens drawn over it, and on the main
// slot the timeline, the control bar and the keyboard, double-click and wheel
// shortcuts.

import {
  Clock,
  LoaderCircle,
  Maximize2,
  MessageSquare,
  Pause,
  Play,
  Radio,
  RotateCcw,
  RotateCw,
  TriangleAlert,
  Volume2,
  VolumeX,
} from "lucide-react";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from "react";
import { BackendApi } from "../../lib/backend";
import { formatDecimal } from "../../lib/format";
import { formatClock, streamUptimeSeconds, useNowTicker } from "../../lib/playerTime";
import { SEEK_STEP_SECS, timelineSecs } from "../../lib/seekRules";
import type { Shape } from "../../lib/pictureBox";
import NativeVideoSurface from "./NativeVideoSurface";
import { useAppStore } from "../../store/appStore";
import {
  INITIAL_PLAYER_STATE,
  LIBRARY_MISSING_HINT,
  StreamPlayerController,
  isLibraryMissing,
  statsUptimeNow,
  type LevelOption,
  type PlayerInputs,
  type PlayerState,
} from "./playerController";

export const CONTROLS_HIDE_MS = 2800;
const WHEEL_VOLUME_STEP = 5;

export interface StreamPlayerProps {
  channelName: string;
  slotId?: string;
  startedAt?: string | null;
  muted?: boolean;
  volume?: number;
  level?: number;
  reloadToken?: number;
  onLevels?: (levels: LevelOption[]) => void;
  // Told what the player plays now ("720p60", or "Oto" while the automatic
  // choice has not said yet) whenever that changes.
  onQualityLabel?: (label: string) => void;
  // Told whether playback is paused whenever that changes.
  onPausedChange?: (paused: boolean) => void;
  enableShortcuts?: boolean;
  onToggleFullscreen?: () => void;
  onToggleMute?: () => void;
  onVolumeChange?: (volume: number) => void;
  onToggleChat?: () => void;
  isChatOpen?: boolean;
  showControls?: boolean;
  surfaceVisible?: boolean;
  aboveParent?: boolean;
  // CSS pixels kept clear of the native video on every side (a frame drawn around the box).
  surfaceInset?: number;
  // The picture's shape when the native video must be exactly that shape
  // inside the box (no bars beside the picture).
  surfaceShape?: Shape;
  onSurfaceClick?: () => void;
  // Plays the channel in an external player instead (offered when the
  // embedded player cannot run here).
  onOpenExternal?: () => void;
  className?: string;
}

// A player belongs to its slot: another slot is another player.
export default function StreamPlayer(props: StreamPlayerProps) {
  const slotId = props.slotId ?? "main";
  return <SlotPlayer key={slotId} {...props} slotId={slotId} />;
}

const clampPct = (v: number) => Math.min(100, Math.max(0, v));
const noSubscribe = () => () => {};
const initialState = () => INITIAL_PLAYER_STATE;
const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();

function SlotPlayer(props: StreamPlayerProps & { slotId: string }) {
  const {
    channelName,
    slotId,
    startedAt = null,
    muted = false,
    volume = 100,
    level = -1,
    reloadToken = 0,
    enableShortcuts = false,
    showControls = true,
    surfaceVisible = true,
    aboveParent = false,
    surfaceInset = 0,
    surfaceShape,
    className = "",
  } = props;

  const propsRef = useRef(props);
  propsRef.current = props;
  const inputs = (): PlayerInputs => ({
    channelName,
    startedAt,
    muted,
    volume,
    level,
    reloadToken,
    onLevels: (levels) => propsRef.current.onLevels?.(levels),
  });
  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;

  const [player, setPlayer] = useState<StreamPlayerController | null>(null);
  useEffect(() => {
    const created = new StreamPlayerController(BackendApi, slotId);
    created.start(inputsRef.current());
    setPlayer(created);
    return () => created.dispose();
  }, [slotId]);
  useEffect(() => {
    player?.update(inputsRef.current());
  }, [player, channelName, startedAt, muted, volume, level, reloadToken]);

  const st: PlayerState = useSyncExternalStore(
    player?.subscribe ?? noSubscribe,
    player?.getState ?? initialState,
  );
  useEffect(() => {
    propsRef.current.onQualityLabel?.(st.qualityLabel);
  }, [st.qualityLabel]);

  const playing = st.status === "playing";
  // Paused, the picture stands still and so do the clocks beside it: nothing
  // on screen changes until something new comes.
  const now = useNowTicker(playing && !st.isPaused, 1000);
  const onPausedChange = props.onPausedChange;
  useEffect(() => {
    onPausedChange?.(st.isPaused);
  }, [st.isPaused, onPausedChange]);
  const uptimeSecs = streamUptimeSeconds(startedAt || st.startedAtKnown, statsUptimeNow(st, performance.now()), now);

  // ---- controls visibility ----
  // Shown for a while when playback starts and after every move of the
  // pointer over the video; paused, loading past stream time or dragging the
  // scrubber keeps them (see barShown).
  const [controlsVisible, setControlsVisible] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clearHideTimer = () => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  useEffect(() => clearHideTimer, []);
  const revealControls = () => {
    setControlsVisible(true);
    clearHideTimer();
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setControlsVisible(false);
    }, CONTROLS_HIDE_MS);
  };
  // A channel opened from a list never had the pointer over its video: the
  // bar shows as playback starts and goes by itself, as after a move.
  useEffect(() => {
    if (playing) revealControls();
  }, [playing]);
  const onMouseMove = revealControls;
  const onMouseLeave = () => {
    clearHideTimer();
    setControlsVisible(false);
  };

  // ---- actions ----
  const relativeSeek = (delta: number) => player?.relativeSeek(delta, uptimeSecs);
  const togglePause = () => player?.togglePause();
  const actions = useRef({ relativeSeek, togglePause });
  actions.current = { relativeSeek, togglePause };

  useEffect(() => {
    if (!enableShortcuts) return undefined;
    const onKeyDown = (e: KeyboardEvent) => {
      const target = e.target as Element | null;
      const tag = target?.tagName;
      if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      const p = propsRef.current;
      let act: (() => void) | undefined;
      if (e.code === "Space") act = () => actions.current.togglePause();
      else if (e.key === "f" || e.key === "F") act = () => p.onToggleFullscreen?.();
      else if (e.key === "m" || e.key === "M") act = () => p.onToggleMute?.();
      else if (e.key === "ArrowLeft" || e.key === "j" || e.key === "J") act = () => actions.current.relativeSeek(-SEEK_STEP_SECS);
      else if (e.key === "ArrowRight" || e.key === "l" || e.key === "L") act = () => actions.current.relativeSeek(SEEK_STEP_SECS);
      if (!act) return;
      e.preventDefault();
      act();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [enableShortcuts, slotId]);

  const onDoubleClick = () => {
    if (enableShortcuts) props.onToggleFullscreen?.();
  };
  const onWheel = (e: { deltaY: number }) => {
    const change = props.onVolumeChange;
    if (!enableShortcuts || !change) return;
    const next = volume + (e.deltaY < 0 ? WHEEL_VOLUME_STEP : -WHEEL_VOLUME_STEP);
    change(Math.min(100, Math.max(0, next)));
  };

  // ---- timeline ----
  const [hover, setHover] = useState<{ pct: number; secs: number } | null>(null);
  const [dragPct, setDragPct] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
  const trackRef = useRef<HTMLDivElement>(null);

  const timeline = timelineSecs({ uptimeSecs, vodDurationSecs: st.vodDurationSecs, ramBackSecs: st.ramBackSecs });
  const vod = st.dvrMode === "vod";
  const playheadSecs = vod
    ? Math.min(timeline, Math.max(0, st.vodPositionSecs))
    : Math.max(0, timeline - st.behindLiveSecs);
  const playheadPct = dragging && dragPct !== null ? dragPct : clampPct((playheadSecs / timeline) * 100);
  const ramStartPct =
    st.dvrMode === "live" && st.ramBackSecs > 1.5 ? clampPct(((timeline - st.ramBackSecs) / timeline) * 100) : 100;
  const behindLook = st.badgeOn || st.isTimeshifted || vod;

  const pointerPct = (clientX: number) => {
    const r = trackRef.current?.getBoundingClientRect();
    if (!r || r.width <= 0) return 100;
    return clampPct(((clientX - r.left) / r.width) * 100);
  };
  const hoverAt = (pct: number) => setHover({ pct, secs: (pct / 100) * timeline });
  const onScrubDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.stopPropagation();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const pct = pointerPct(e.clientX);
    setDragging(true);
    setDragPct(pct);
    hoverAt(pct);
  };
  const onScrubMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const pct = pointerPct(e.clientX);
    hoverAt(pct);
    if (dragging) setDragPct(pct);
  };
  const onScrubUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!dragging) return;
    const pct = pointerPct(e.clientX);
    setDragging(false);
    try {
      e.currentTarget.releasePointerCapture?.(e.pointerId);
    } catch {
      // The capture may already be gone.
    }
    setDragPct(null);
    player?.absoluteSeek((pct / 100) * timeline, uptimeSecs);
  };
  const onScrubLeave = () => {
    if (!dragging) setHover(null);
  };

  const barShown = showControls && playing && (controlsVisible || st.isPaused || st.dvrLoading || dragging);
  const isMain = slotId === "main";
  const retry = () => player?.retry();
  const libraryMissing = st.status === "error" && isLibraryMissing(st.statusMessage);

  return (
    <NativeVideoSurface
      slotId={slotId}
      visible={surfaceVisible && playing}
      aboveParent={aboveParent}
      inset={surfaceInset}
      pictureShape={surfaceShape}
      className={className}
      onClick={props.onSurfaceClick ? () => props.onSurfaceClick?.() : undefined}
      onDoubleClick={onDoubleClick}
      onMouseMove={onMouseMove}
      onMouseLeave={onMouseLeave}
      onWheel={onWheel}
    >
      {(st.status === "resolving" || st.status === "loading") && (
        <div
          data-testid="player-loading"
          className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-3 bg-[#0B0D11]"
        >
          <LoaderCircle className="h-8 w-8 animate-spin text-[#60E0B1]" />
          <span className="px-4 text-center text-xs font-medium text-slate-400">
            {st.statusMessage ||
              (st.status === "resolving"
                ? "Yayın bilgisi alınıyor…"
                : st.dvrLoading || vod
                  ? "Geçmiş yayın akışı hazırlanıyor…"
                  : "Oynatıcı hazırlanıyor…")}
          </span>
        </div>
      )}

      {playing && st.isBuffering && (
        <div className="pointer-events-none absolute inset-0 flex items-center justify-center">
          <div className="flex items-center gap-2 rounded-xl bg-black/60 px-3 py-2 text-xs font-semibold text-slate-200">
            <LoaderCircle className="h-4 w-4 animate-spin text-[#60E0B1]" />
            Ara belleğe alınıyor…
          </div>
        </div>
      )}

      {st.status === "offline" && (
        <StatusCover
          testId="player-offline"
          icon={<Radio className="h-10 w-10 text-slate-500" />}
          heading={`${channelName} şu anda çevrimdışı`}
          text="Kanal canlıya geçtiğinde bildirim alacaksınız. Yayının açılmasını beklemeden kontrol edebilirsiniz."
          action="Tekrar Kontrol Et"
          actionClass="border border-[#2E3542] bg-[#1B202A] text-slate-200 hover:text-[#60E0B1]"
          onAction={retry}
        />
      )}

      {st.status === "error" && (
        <StatusCover
          testId="player-error"
          icon={<TriangleAlert className="h-10 w-10 text-amber-400" />}
          heading="Yayın açılamadı"
          text={libraryMissing ? LIBRARY_MISSING_HINT : st.statusMessage || "Bilinmeyen bir akış hatası oluştu."}
          action="Yeniden Dene"
          actionClass="bg-gradient-to-r from-[#247553] to-[#4CE0AC] text-[#101318] shadow-[0_0_16px_rgba(76,224,172,0.35)] hover:brightness-110 active:scale-95"
          onAction={retry}
          extra={libraryMissing ? <ExternalChoices onOpenExternal={props.onOpenExternal} /> : null}
        />
      )}

      {playing && st.notice && (
        <div
          data-testid="player-notice"
          className="pointer-events-none absolute bottom-20 left-1/2 z-20 flex -translate-x-1/2 items-center gap-2 rounded-xl bg-black/75 px-3 py-2 text-xs font-semibold text-slate-100"
        >
          {st.dvrLoading && <LoaderCircle className="h-4 w-4 animate-spin text-[#60E0B1]" />}
          {st.notice}
        </div>
      )}

      {barShown && (
        <div
          data-testid="control-bar"
          onClick={stop}
          onDoubleClick={stop}
          className="absolute inset-x-0 bottom-0 z-10 bg-gradient-to-t from-black/85 via-black/50 to-transparent px-4 pb-3 pt-8 [container-type:inline-size]"
        >
          {isMain && (
            <div
              data-testid="scrubber"
              ref={trackRef}
              onPointerDown={onScrubDown}
              onPointerMove={onScrubMove}
              onPointerUp={onScrubUp}
              onPointerLeave={onScrubLeave}
              className="group relative mb-2 flex h-4 cursor-pointer items-center"
            >
              {hover && <HoverLabel hover={hover} timeline={timeline} st={st} />}
              <div className={`relative w-full rounded-full bg-white/20 ${hover ? "h-2" : "h-1.5"}`}>
                {st.dvrMode === "live" && ramStartPct < 100 && (
                  <div
                    data-testid="scrubber-buffer"
                    className="absolute inset-y-0 rounded-full bg-[#60E0B1]/35"
                    style={{ left: `${ramStartPct}%`, right: 0 }}
                  />
                )}
                <div
                  className="absolute inset-y-0 left-0 rounded-full bg-gradient-to-r from-[#247553] to-[#4CE0AC]"
                  style={{ width: `${playheadPct}%` }}
                />
                <div
                  data-testid="scrubber-knob"
                  className="absolute top-1/2 h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full bg-[#4CE0AC] shadow"
                  style={{ left: `${playheadPct}%` }}
                />
              </div>
            </div>
          )}
          <div className="flex items-center gap-1.5 text-slate-200">
            <div className="flex min-w-0 flex-1 items-center gap-1.5 overflow-hidden">
            <BarButton
              testId="control-pause"
              title={st.isPaused ? "Oynat (Space)" : "Duraklat (Space)"}
              onClick={togglePause}
            >
              {st.isPaused ? <Play className="h-4 w-4" /> : <Pause className="h-4 w-4" />}
            </BarButton>
            {isMain && (
              <BarButton testId="control-back" title="10 sn geri sar (← / J)" onClick={() => relativeSeek(-SEEK_STEP_SECS)}>
                <RotateCcw className="h-3.5 w-3.5" />
                <span className={`text-[11px] font-bold ${NARROW_HIDDEN}`}>10sn</span>
              </BarButton>
            )}
            {isMain && (
              <BarButton
                testId="control-forward"
                title="10 sn ileri sar (→ / L)"
                disabled={st.dvrMode === "live" && st.behindLiveSecs < 2}
                onClick={() => relativeSeek(SEEK_STEP_SECS)}
              >
                <span className={`text-[11px] font-bold ${NARROW_HIDDEN}`}>10sn</span>
                <RotateCw className="h-3.5 w-3.5" />
              </BarButton>
            )}
            <BarButton testId="control-mute" title={muted ? "Sesi aç (M)" : "Sessize al (M)"} onClick={() => props.onToggleMute?.()}>
              {muted ? <VolumeX className="h-4 w-4 text-rose-400" /> : <Volume2 className="h-4 w-4" />}
            </BarButton>
            <input
              type="range"
              data-testid="control-volume"
              min={0}
              max={100}
              value={muted ? 0 : volume}
              title={`Ses: %${muted ? 0 : volume}`}
              onChange={(e) => props.onVolumeChange?.(Number(e.target.value))}
              className={`h-1 w-20 shrink-0 cursor-pointer accent-[#60E0B1] ${NARROW_HIDDEN}`}
            />
            <button
              type="button"
              data-testid="control-live"
              title={behindLook ? "En güncel yayın anına dön" : "Canlı yayın kenarındasınız"}
              onClick={(e) => {
                e.stopPropagation();
                player?.goLive();
              }}
              className={`ml-1 flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-lg px-2 py-1 text-[11px] font-bold ${
                behindLook ? "bg-red-500/20 text-red-300 hover:bg-red-500/30" : "bg-[#60E0B1]/15 text-[#60E0B1]"
              }`}
            >
              {/* Behind live the dot turns red and pulses a few times, playing only:
                  paused, the player draws nothing until something new comes. */}
              <span
                className={`h-2 w-2 rounded-full ${
                  behindLook ? (st.isPaused ? "bg-red-500" : "animate-pulse-3 bg-red-500") : "bg-[#60E0B1]"
                }`}
              />
              <span>
                {behindLook ? "CANLI'YA AL" : "CANLI"}
                {behindLook && st.behindLiveSecs >= 3 && (
                  <span className={NARROW_HIDDEN}>{` · -${formatClock(st.behindLiveSecs)}`}</span>
                )}
              </span>
            </button>
            {uptimeSecs > 0 && (
              <span title="Canlı yayın süresi" className="hidden shrink-0 items-center gap-1 whitespace-nowrap text-[11px] font-semibold text-slate-300 sm:flex [@container(max-width:480px)]:!hidden">
                <Clock className="h-3.5 w-3.5 text-[#60E0B1]" />
                <span data-testid="control-uptime">{formatClock(uptimeSecs)}</span>
              </span>
            )}
            <StreamFacts st={st} />
            </div>
            <div className="flex shrink-0 items-center gap-1">
              {props.onToggleChat && (
                <BarButton
                  testId="control-chat"
                  title={props.isChatOpen ? "Sohbeti Gizle" : "Sohbeti Göster"}
                  active={props.isChatOpen}
                  onClick={() => props.onToggleChat?.()}
                >
                  <MessageSquare className="h-4 w-4" />
                </BarButton>
              )}
              <BarButton testId="control-fullscreen" title="Tam Ekran (F)" onClick={() => props.onToggleFullscreen?.()}>
                <Maximize2 className="h-4 w-4" />
              </BarButton>
            </div>
          </div>
        </div>
      )}
    </NativeVideoSurface>
  );
}

// Without the embedded player's library: the channel in an external player
// now, or the settings where the external player is chosen.
function ExternalChoices({ onOpenExternal }: { onOpenExternal?: () => void }) {
  const button = "flex items-center gap-2 rounded-xl border border-[#2E3542] bg-[#1B202A] px-4 py-2 text-xs font-bold text-slate-200 hover:text-[#60E0B1]";
  return (
    <>
      {onOpenExternal && (
        <button
          type="button"
          data-testid="player-open-external"
          onClick={(e) => {
            e.stopPropagation();
            onOpenExternal();
          }}
          className={button}
        >
          Harici Oynatıcıda Aç
        </button>
      )}
      <button
        type="button"
        data-testid="player-open-settings"
        onClick={(e) => {
          e.stopPropagation();
          useAppStore.getState().setActiveTab("settings");
        }}
        className={button}
      >
        Oynatıcı Ayarları
      </button>
    </>
  );
}

// The offline and error screens: a full cover with a button that tries again.
function StatusCover(props: {
  testId: string;
  icon: ReactNode;
  heading: string;
  text: string;
  action: string;
  actionClass: string;
  onAction: () => void;
  extra?: ReactNode;
}) {
  return (
    <div data-testid={props.testId} className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-[#0B0D11] px-6 text-center">
      {props.icon}
      <div className="text-sm font-bold text-slate-100">{props.heading}</div>
      <p className="max-w-md break-words text-xs text-slate-400">{props.text}</p>
      <button
        type="button"
        onClick={(e) => {
          e.stopPropagation();
          props.onAction();
        }}
        className={`flex items-center gap-2 rounded-xl px-4 py-2 text-xs font-bold ${props.actionClass}`}
      >
        <RotateCw className="h-3.5 w-3.5" />
        {props.action}
      </button>
      {props.extra && <div className="flex flex-wrap items-center justify-center gap-2">{props.extra}</div>}
    </div>
  );
}

// In a video box too narrow for the whole bar (the player beside an open chat in
// a small window), the volume slider, the "10s" labels and the live button's
// distance from the live edge give way (and the broadcast time), so every
// button stays whole.
const NARROW_HIDDEN = "[@container(max-width:480px)]:hidden";

function BarButton(props: {
  testId: string;
  title: string;
  onClick: () => void;
  disabled?: boolean;
  active?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      data-testid={props.testId}
      title={props.title}
      disabled={props.disabled}
      onClick={(e: ReactMouseEvent) => {
        e.stopPropagation();
        props.onClick();
      }}
      className={`flex h-8 shrink-0 items-center gap-1 rounded-lg px-2 transition-colors hover:bg-white/10 hover:text-[#60E0B1] disabled:cursor-default disabled:opacity-40 disabled:hover:bg-transparent disabled:hover:text-slate-200 ${
        props.active ? "bg-[#60E0B1]/15 text-[#60E0B1]" : ""
      }`}
    >
      {props.children}
    </button>
  );
}

function StreamFacts({ st }: { st: PlayerState }) {
  return (
    <span data-testid="control-facts" className="hidden min-w-0 items-center gap-1.5 overflow-hidden whitespace-nowrap text-[11px] font-semibold text-slate-300 md:flex [@container(max-width:700px)]:!hidden">
      {st.qualityLabel && <span>{st.qualityLabel}</span>}
      {st.fps > 0 && <span>· {Math.round(st.fps)}fps</span>}
      {st.dvrMode === "vod" ? (
        <span className="rounded bg-amber-500/20 px-1.5 py-0.5 text-[10px] font-bold text-amber-300">ARŞİV DVR</span>
      ) : (
        st.latencySec > 0.1 && <span data-testid="control-latency">· {formatDecimal(st.latencySec, 1)}sn</span>
      )}
      {st.playbackSpeed > 1.01 && (
        <span className="rounded bg-[#60E0B1]/15 px-1.5 py-0.5 text-[10px] font-bold text-[#60E0B1]">
          {formatDecimal(st.playbackSpeed, 2)}x
        </span>
      )}
    </span>
  );
}

function HoverLabel({ hover, timeline, st }: { hover: { pct: number; secs: number }; timeline: number; st: PlayerState }) {
  const remaining = timeline - hover.secs;
  const inBuffer = st.dvrMode === "live" && remaining <= Math.max(st.ramBackSecs, 0);
  const tag = remaining <= 3 ? "CANLI" : inBuffer ? "RAM" : "ARŞİV";
  const tagStyle = inBuffer
    ? "bg-[#123a2b] text-[#60E0B1]"
    : remaining <= 3
      ? "bg-emerald-500/20 text-emerald-300"
      : "bg-amber-500/20 text-amber-300";
  // Centred on the pointer, but never past either end of the track: in a
  // narrow video box the label is wider than the 6 % margins.
  const labelRef = useRef<HTMLDivElement>(null);
  const [halfWidth, setHalfWidth] = useState(0);
  useLayoutEffect(() => {
    const half = (labelRef.current?.offsetWidth ?? 0) / 2;
    if (half !== halfWidth) setHalfWidth(half);
  });
  const pct = Math.min(94, Math.max(6, hover.pct));
  return (
    <div
      ref={labelRef}
      data-testid="scrubber-hover"
      className="pointer-events-none absolute bottom-5 flex -translate-x-1/2 items-center gap-1.5 whitespace-nowrap rounded-lg bg-black/85 px-2 py-1 text-[11px] font-semibold text-slate-100"
      style={{ left: `clamp(${halfWidth}px, ${pct}%, calc(100% - ${halfWidth}px))` }}
    >
      <span>
        {formatClock(hover.secs)}
        {remaining > 3 ? ` (-${formatClock(remaining)})` : ""}
      </span>
      <span className={`rounded px-1 text-[10px] font-bold ${tagStyle}`}>{tag}</span>
    </div>
  );
}
