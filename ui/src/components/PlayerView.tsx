// The player tab: the channel's facts and the playback buttons above the
// stream player on slot "main". With `isMiniPlayer` the same view is the small
// floating player shown on the other tabs; the shell keeps it mounted across
// both, so the stream is never loaded twice.

import {
  ArrowLeftRight,
  Clock,
  ExternalLink,
  Heart,
  Maximize2,
  MessageSquare,
  Radio,
  RefreshCw,
  Square,
  SquarePlay,
  Tv,
  Users,
  Volume2,
  VolumeX,
  X,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { BackendApi, type Unlisten } from "../lib/backend";
import { formatCount, initials, sameName } from "../lib/format";
import { isLiveChannel } from "../lib/liveState";
import { PICTURE_SHAPE, pictureBoxHeight } from "../lib/pictureBox";
import { formatClock, formatUptimeShort, streamUptimeSeconds, useNowTicker } from "../lib/playerTime";
import { useAppStore } from "../store/appStore";
import StreamPlayer from "./player/StreamPlayer";
import type { LevelOption } from "./player/playerController";
import FallbackImage from "./FallbackImage";
import QualityMenu from "./QualityMenu";
import { AUTO_PENDING } from "./player/playerController";
import { Tip } from "./Tip";

export interface PlayerViewProps {
  isMiniPlayer?: boolean;
  miniCorner?: "right" | "left";
  onToggleMiniCorner?: () => void;
}

const present = <T,>(v: T | null | undefined): v is T => v !== null && v !== undefined;

// The width of the mini player's accent frame (drawn by the shell): its native
// video, which lies above the page, keeps this far inside the box so that the
// frame stays visible all round.
const MINI_FRAME_PX = 2;

// The mini player's video box takes the height at which its picture, inside
// the frame, is exactly 16:9 in whole pixels (see pictureBox): its width
// is the shell's, its height follows. Until it is measured (and outside the
// mini player) the box keeps its class's height.
function usePictureBoxHeight(enabled: boolean, inset: number) {
  const [area, setArea] = useState<HTMLDivElement | null>(null);
  const [height, setHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    if (!enabled || !area) {
      setHeight(null);
      return undefined;
    }
    const measure = () => setHeight(pictureBoxHeight(area.getBoundingClientRect().width, inset));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(area);
    return () => observer.disconnect();
  }, [enabled, area, inset]);
  return { ref: setArea, height };
}

export default function PlayerView({ isMiniPlayer = false, miniCorner = "right", onToggleMiniCorner }: PlayerViewProps) {
  const activeTab = useAppStore((s) => s.activeTab);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const activeStream = useAppStore((s) => s.activeStream);
  const isPlaying = useAppStore((s) => s.isPlaying);
  const channels = useAppStore((s) => s.channels);
  const volume = useAppStore((s) => s.volume);
  const muted = useAppStore((s) => s.muted);
  const isFullscreen = useAppStore((s) => s.isFullscreen);
  const miniArea = usePictureBoxHeight(isMiniPlayer, MINI_FRAME_PX);
  const isChatDrawerOpen = useAppStore((s) => s.isChatDrawerOpen);
  const isLiveDrawerOpen = useAppStore((s) => s.isLiveDrawerOpen);
  const kickProfile = useAppStore((s) => s.kickProfile);
  const isUpdateModalOpen = useAppStore((s) => s.isUpdateModalOpen);
  const store = useAppStore.getState;

  const [followBusy, setFollowBusy] = useState(false);
  const [reloadToken, setReloadToken] = useState(0);
  const channelName = activeChannel?.channel_name ?? "";
  // The quality menu belongs to the channel it was filled and picked for: a
  // new channel starts with no menu and the automatic choice, from its very
  // first render (never with the pick made for the channel before). A change
  // of account keeps both.
  const [levelsOf, setLevelsOf] = useState<{ channel: string; levels: LevelOption[] }>({ channel: "", levels: [] });
  const [pickOf, setPickOf] = useState<{ channel: string; level: number }>({ channel: "", level: -1 });
  if (pickOf.channel !== channelName) setPickOf({ channel: channelName, level: -1 });
  if (levelsOf.channel !== channelName) setLevelsOf({ channel: channelName, levels: [] });
  const levels = levelsOf.channel === channelName ? levelsOf.levels : [];
  const chosenLevel = pickOf.channel === channelName ? pickOf.level : -1;
  const setLevels = (list: LevelOption[]) => setLevelsOf({ channel: channelName, levels: list });
  const setChosenLevel = (level: number) => setPickOf({ channel: channelName, level });
  // What the player plays now (its label, "1080p60"), for the automatic
  // choice's row; it too belongs to its channel.
  const [playingOf, setPlayingOf] = useState({ channel: "", label: "" });
  const autoNow =
    chosenLevel === -1 && playingOf.channel === channelName && playingOf.label !== AUTO_PENDING ? playingOf.label : "";

  const live = isLiveChannel(activeStream, activeChannel);
  const title = activeStream?.title || activeChannel?.title || "Başlık bilgisi yok";
  const viewers = present(activeStream?.viewers) ? activeStream!.viewers! : (activeChannel?.viewers ?? 0);
  const start = present(activeStream?.started_at) ? activeStream!.started_at! : (activeChannel?.started_at ?? null);
  // The header's broadcast time stands still while playback is paused, as the player's own does.
  const [paused, setPaused] = useState(false);
  const now = useNowTicker(live && isPlaying && !paused && activeChannel !== null && !!start, 1000);
  const uptimeSecs = live ? streamUptimeSeconds(start, null, now) : 0;
  const liveCount = channels.filter((c) => c.is_live).length;
  const headerShown = !isMiniPlayer && !isFullscreen;
  const videoAllowed = (activeTab === "player" || isMiniPlayer) && !isUpdateModalOpen;
  const external = activeStream?.player_mode === "external";

  // The heart. Its ground is the store's channel list: without an account the
  // favourites, with one the follow list the native side syncs from Kick. The
  // account's own word on this channel (the follow-state answer, a follow
  // change, the user's own follow) stands over it until the list itself
  // gains or loses the channel: that is newer news (after a sign-in, the
  // synced list arrives after the answer, which could only read the
  // favourites the sign-out had emptied). An answer to a question asked
  // before such a change is stale and dropped.
  const listed = useAppStore((s) => channelName !== "" && s.channels.some((c) => sameName(c.channel_name, channelName)));
  const wordKey = `${channelName}\n${kickProfile?.id ?? ""}`;
  const [word, setWord] = useState<{ key: string; following: boolean } | null>(null);
  const listChanges = useRef(0);
  const following = word !== null && word.key === wordKey ? word.following : listed;

  useEffect(() => {
    listChanges.current += 1;
    setWord(null);
  }, [listed]);

  useEffect(() => {
    setWord(null);
    if (!channelName) return undefined;
    let current = true;
    let unlisten: Unlisten | null = null;
    const key = wordKey;
    if (kickProfile) {
      const asked = listChanges.current;
      BackendApi.kickFollowState(channelName)
        .then((state) => {
          if (current && asked === listChanges.current) setWord({ key, following: state === true });
        })
        .catch(() => {});
    }
    BackendApi.onKickFollowChanged((change) => {
      if (current && sameName(change.channel_slug, channelName)) setWord({ key, following: change.following });
    })
      .then((off) => {
        if (current) unlisten = off;
        else off();
      })
      .catch(() => {});
    return () => {
      current = false;
      unlisten?.();
    };
    // (wordKey follows channelName and kickProfile.)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [channelName, kickProfile]);

  const toggleFollow = async () => {
    if (!kickProfile) {
      void store().openKickLogin();
      return;
    }
    const want = !following;
    setFollowBusy(true);
    try {
      const outcome = await store().followChannel(channelName, want, activeChannel?.category || null);
      if (outcome === "done") setWord({ key: wordKey, following: want });
    } finally {
      setFollowBusy(false);
    }
  };

  const toPlayerTab = () => store().setActiveTab("player");

  if (!isPlaying || activeChannel === null) {
    return (
      <div data-testid="player-view" data-mini={isMiniPlayer} className="flex h-full w-full items-center justify-center bg-[#101318]">
        <div className="flex max-w-md flex-col items-center gap-4 px-6 text-center">
          <div className="flex h-20 w-20 items-center justify-center rounded-3xl border border-[#2E3542]/60 bg-[#151921]">
            <SquarePlay className="h-10 w-10 text-[#60E0B1]" />
          </div>
          <h2 className="text-lg font-bold text-slate-100">Şu Anda Oynatılan Yayın Yok</h2>
          <p className="text-sm text-slate-400">
            Kanallar sekmesinden canlı yayında olan bir kanala tıklayarak stüdyo oynatıcıda izlemeye başlayabilirsiniz.
          </p>
          <button
            type="button"
            onClick={() => store().setActiveTab("channels")}
            className="flex items-center gap-2 rounded-xl bg-gradient-to-r from-[#247553] to-[#4CE0AC] px-5 py-2.5 text-xs font-bold text-[#101318] shadow-[0_0_16px_rgba(76,224,172,0.35)] hover:brightness-110 active:scale-95"
          >
            <Tv className="h-4 w-4" />
            Kanal Listesine Git
          </button>
        </div>
      </div>
    );
  }

  const player = external ? null : (
    <StreamPlayer
      slotId="main"
      channelName={channelName}
      startedAt={start}
      level={chosenLevel}
      onQualityLabel={(label) => setPlayingOf({ channel: channelName, label })}
      volume={volume}
      muted={muted}
      showControls={!isMiniPlayer}
      enableShortcuts={activeTab === "player" && !isMiniPlayer}
      surfaceVisible={videoAllowed}
      aboveParent={isMiniPlayer && !isUpdateModalOpen}
      surfaceInset={isMiniPlayer ? MINI_FRAME_PX : 0}
      surfaceShape={isMiniPlayer ? PICTURE_SHAPE : undefined}
      onSurfaceClick={isMiniPlayer ? toPlayerTab : undefined}
      onOpenExternal={activeChannel ? () => void store().playChannel(activeChannel, true) : undefined}
      onToggleFullscreen={() => void store().toggleFullscreen()}
      onToggleMute={() => store().setMuted(!store().muted)}
      onVolumeChange={(v) => store().setVolume(v)}
      onToggleChat={isMiniPlayer ? undefined : () => store().toggleChatDrawer()}
      isChatOpen={isChatDrawerOpen}
      onLevels={setLevels}
      onPausedChange={setPaused}
      reloadToken={reloadToken}
    />
  );

  // The header and the video area keep their places in both renderings, so
  // that the player inside stays the same instance.
  let header: ReactNode = null;
  if (isMiniPlayer) {
    header = (
      <MiniHeader
        channelName={channelName}
        live={live}
        viewers={viewers}
        uptimeSecs={uptimeSecs}
        muted={muted}
        miniCorner={miniCorner}
        onToggleMiniCorner={onToggleMiniCorner}
        onExpand={toPlayerTab}
      />
    );
  } else if (headerShown) {
    header = (
      <header
        data-testid="player-header"
        className="shrink-0 border-b border-[#2E3542]/50 bg-[#151921] [container-type:inline-size]"
      >
        {/* In a narrow view the buttons move to a second row, so that the channel's name keeps its room. */}
        <div className="flex min-h-14 items-center gap-x-2.5 gap-y-1.5 px-3 [@container(max-width:720px)]:flex-wrap [@container(max-width:720px)]:py-2">
        <div className="flex min-w-0 flex-1 items-center gap-2.5 overflow-hidden [@container(max-width:720px)]:basis-full">
        <button
          type="button"
          data-testid="player-live-channels"
          data-drawer-toggle=""
          title="Yayını kesmeden aktif kanallara göz at"
          onClick={() => store().toggleLiveDrawer()}
          className={`relative flex h-9 shrink-0 items-center gap-2 whitespace-nowrap rounded-xl border px-3 text-xs font-bold transition-colors [@container(max-width:320px)]:!hidden ${
            isLiveDrawerOpen
              ? "border-[#60E0B1]/60 bg-[#60E0B1]/15 text-[#60E0B1]"
              : "border-[#2E3542] bg-[#1B202A] text-slate-300 hover:text-[#60E0B1]"
          }`}
        >
          <Radio className="h-4 w-4" />
          <span className="hidden sm:inline [@container(max-width:760px)]:!hidden">Canlı Kanallar</span>
          {liveCount > 0 && (
            <span className="rounded-full bg-[#60E0B1] px-1.5 text-[10px] font-bold text-[#101318]">{liveCount}</span>
          )}
        </button>
        <div className="flex h-9 w-9 shrink-0 items-center justify-center overflow-hidden rounded-xl bg-[#1B202A] [@container(max-width:560px)]:!hidden text-xs font-bold text-slate-200">
          <FallbackImage src={activeChannel.avatar_url} alt={channelName} className="h-full w-full object-cover" fallback={initials(channelName)} />
        </div>
        <div className="min-w-0 flex-1 overflow-hidden">
          <div className="flex min-w-0 items-center gap-2">
            <span data-testid="player-channel" data-heading="player-channel" className="shrink-0 whitespace-nowrap text-sm font-bold text-slate-100">{channelName}</span>
            {live ? (
              <span data-heading="player-live" className="flex shrink-0 items-center gap-1 rounded-md bg-red-500/15 px-1.5 py-0.5 text-[10px] font-bold text-red-400">
                <Radio className="h-3 w-3 animate-pulse-3" />
                CANLI
              </span>
            ) : (
              <span data-heading="player-live" className="shrink-0 rounded-md bg-slate-500/20 px-1.5 py-0.5 text-[10px] font-bold text-slate-400">ÇEVRİMDIŞI</span>
            )}
            {activeChannel.category && (
              <span className="hidden truncate text-[11px] font-semibold text-[#60E0B1]/80 lg:inline [@container(max-width:720px)]:!hidden">{activeChannel.category}</span>
            )}
          </div>
          <div data-testid="player-title" data-heading="player-title" title={title} className="truncate text-[11px] text-slate-400">{title}</div>
        </div>
        </div>
        <div className="flex shrink-0 items-center gap-1 [@container(max-width:720px)]:ml-auto [@container(max-width:720px)]:max-w-full [@container(max-width:720px)]:flex-wrap [@container(max-width:720px)]:justify-end">
          {live && uptimeSecs > 0 && (
            <span title="Canlı yayın süresi" className="hidden items-center gap-1 whitespace-nowrap rounded-lg bg-[#1B202A] px-2 py-1 text-[11px] font-semibold text-slate-300 sm:flex [@container(max-width:1000px)]:!hidden">
              <Clock className="h-3.5 w-3.5 text-[#60E0B1]" />
              <span data-testid="player-uptime">{formatClock(uptimeSecs)}</span>
            </span>
          )}
          {live && viewers > 0 && (
            <span className="hidden items-center gap-1 whitespace-nowrap rounded-lg bg-[#1B202A] px-2 py-1 text-[11px] font-semibold text-slate-300 md:flex [@container(max-width:1000px)]:!hidden">
              <Users className="h-3.5 w-3.5 text-[#60E0B1]" />
              <span data-testid="player-viewers">{formatCount(viewers)}</span>
            </span>
          )}
          {levels.length > 0 && <QualityMenu levels={levels} chosen={chosenLevel} autoNow={autoNow} onChoose={setChosenLevel} />}
          <HeaderButton
            testId="player-follow"
            Icon={Heart}
            iconClass={following ? "fill-red-500 text-red-500" : ""}
            disabled={followBusy}
            title={
              kickProfile
                ? following
                  ? "Kick hesabından takipten çık"
                  : "Kick hesabından takip et"
                : "Takip etmek için Kick hesabınızla giriş yapın"
            }
            onClick={() => void toggleFollow()}
          />
          <HeaderButton testId="player-reload" Icon={RefreshCw} title="Yayını Yeniden Yükle" onClick={() => setReloadToken((t) => t + 1)} />
          <HeaderButton
            testId="player-external"
            Icon={ExternalLink}
            title="Harici Oynatıcıya Aktar (VLC/MPV kuruluysa)"
            onClick={() => void store().playChannel(activeChannel, true)}
          />
          <HeaderButton
            testId="player-fullscreen"
            Icon={Maximize2}
            title={isFullscreen ? "Tam Ekrandan Çık" : "Tam Ekran"}
            onClick={() => void store().toggleFullscreen()}
          />
          <HeaderButton
            testId="player-chat"
            Icon={MessageSquare}
            title="Sohbet Panelini Aç/Kapat"
            active={isChatDrawerOpen}
            onClick={() => store().toggleChatDrawer()}
          />
          <Tip text="Yayını Durdur">
            <button
              type="button"
              data-testid="player-stop"
              aria-label="Yayını Durdur"
              onClick={() => void store().stopPlayback()}
              className="flex h-8 w-8 items-center justify-center rounded-lg border border-red-500/40 bg-red-500/15 text-red-400 hover:bg-red-500/25"
            >
              <Square className="h-3.5 w-3.5 fill-current" />
            </button>
          </Tip>
        </div>
        </div>
      </header>
    );
  }

  return (
    <div
      data-testid="player-view"
      data-mini={isMiniPlayer}
      className={isMiniPlayer ? "flex w-full flex-col bg-[#151921]" : "flex h-full w-full flex-col overflow-hidden bg-transparent"}
    >
      {header}
      <div
        data-testid="player-video-area"
        ref={miniArea.ref}
        style={isMiniPlayer && miniArea.height !== null ? { height: `${miniArea.height}px` } : undefined}
        className={
          isMiniPlayer
            ? "relative aspect-video w-full cursor-pointer bg-[#0B0D11]"
            : "relative min-h-0 flex-1 bg-transparent"
        }
      >
        {player ?? <ExternalNote channelName={channelName} />}
      </div>
    </div>
  );
}

function HeaderButton(props: {
  testId: string;
  Icon: LucideIcon;
  title: string;
  onClick: () => void;
  disabled?: boolean;
  active?: boolean;
  iconClass?: string;
}) {
  const { Icon } = props;
  return (
    <button
      type="button"
      data-testid={props.testId}
      title={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
      className={`flex h-8 w-8 items-center justify-center rounded-lg border transition-colors disabled:opacity-50 ${
        props.active
          ? "border-[#60E0B1]/60 bg-[#60E0B1]/15 text-[#60E0B1]"
          : "border-[#2E3542] bg-[#1B202A] text-slate-300 hover:text-[#60E0B1]"
      }`}
    >
      <Icon className={`h-4 w-4 ${props.iconClass ?? ""}`} />
    </button>
  );
}

function MiniHeader(props: {
  channelName: string;
  live: boolean;
  viewers: number;
  uptimeSecs: number;
  muted: boolean;
  miniCorner: "right" | "left";
  onToggleMiniCorner?: () => void;
  onExpand: () => void;
}) {
  const store = useAppStore.getState;
  const button = "flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-slate-400 hover:bg-[#1B202A] hover:text-[#60E0B1]";
  return (
    <div data-testid="mini-header" className="flex h-9 shrink-0 items-center gap-1 border-b border-[#2E3542]/60 bg-[#151921] pl-2 pr-1">
      <button
        type="button"
        data-testid="mini-expand"
        title="Oynatıcıyı Büyüt"
        onClick={props.onExpand}
        className="flex min-w-0 flex-1 items-center gap-1.5 text-left text-[11px] font-semibold text-slate-200"
      >
        {props.live ? (
          <span data-testid="mini-live-dot" className="h-2 w-2 shrink-0 animate-pulse-3 rounded-full bg-[#60E0B1]" />
        ) : (
          <span data-testid="mini-offline-dot" className="h-2 w-2 shrink-0 rounded-full bg-slate-500" />
        )}
        <span className="truncate font-bold">{props.channelName}</span>
        {props.live && props.viewers > 0 && (
          <span className="shrink-0 text-slate-400">· {formatCount(props.viewers)}</span>
        )}
        {props.live && props.uptimeSecs > 0 && (
          <span title="Canlı yayın süresi" className="shrink-0 text-slate-400">
            · {formatUptimeShort(props.uptimeSecs)}
          </span>
        )}
      </button>
      <button
        type="button"
        data-testid="mini-mute"
        title={props.muted ? "Sesi Aç" : "Sessize Al"}
        onClick={() => store().setMuted(!store().muted)}
        className={button}
      >
        {props.muted ? <VolumeX className="h-4 w-4 text-rose-400" /> : <Volume2 className="h-4 w-4 text-[#60E0B1]" />}
      </button>
      {props.onToggleMiniCorner && (
        <button
          type="button"
          data-testid="mini-corner"
          title={props.miniCorner === "right" ? "Sol Alt Köşeye Taşı" : "Sağ Alt Köşeye Taşı"}
          onClick={props.onToggleMiniCorner}
          className={button}
        >
          <ArrowLeftRight className="h-4 w-4" />
        </button>
      )}
      <button type="button" data-testid="mini-restore" title="Tam Oynatıcıya Dön" onClick={props.onExpand} className={button}>
        <Maximize2 className="h-4 w-4" />
      </button>
      <button
        type="button"
        data-testid="mini-close"
        title="Yayını Kapat"
        onClick={() => void store().stopPlayback()}
        className={`${button} hover:text-red-400`}
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}

// While the stream plays in an external player the view keeps its header and
// says where the video is.
function ExternalNote({ channelName }: { channelName: string }) {
  return (
    <div data-testid="player-external-note" className="flex h-full w-full flex-col items-center justify-center gap-3 bg-[#0B0D11] px-6 text-center">
      <ExternalLink className="h-10 w-10 text-[#60E0B1]" />
      <div className="text-sm font-bold text-slate-100">{channelName} harici oynatıcıda açık</div>
      <p className="max-w-sm text-xs text-slate-400">Yayın harici oynatıcı penceresinde oynatılıyor.</p>
    </div>
  );
}
