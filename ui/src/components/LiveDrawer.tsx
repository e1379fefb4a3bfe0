// The column beside the sidebar: the user's live channels (most viewers
// first), the offline ones, and a few small Turkish streamers to discover.
// A guest can add a channel here; a signed-in user can pull the follow list.

import {
  AlertTriangle,
  ArrowDownToLine,
  ChevronDown,
  ChevronRight,
  Clock,
  Heart,
  Play,
  Plus,
  Radio,
  RefreshCw,
  Sprout,
  Users,
  X,
} from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type RefObject } from "react";
import {
  drawerLists,
  emptyLiveText,
  formatViewersShort,
  liveDuration,
  refreshFailure,
  refreshNote,
} from "../lib/channelLists";
import { useDismiss } from "../lib/dismiss";
import { sameName } from "../lib/format";
import { useNowTicker } from "../lib/playerTime";
import type { ChannelCard } from "../lib/types";
import { useAppStore } from "../store/appStore";
import FieldPlaceholder from "./FieldPlaceholder";
import { ChannelAvatar, SearchField } from "./ListParts";
import { OWN_LAYER } from "../lib/layers";

const TICK_MS = 30_000;
const ADD_PLACEHOLDER = "Kanal adı ekle (örn: hype)...";
// The buttons elsewhere on the page that open and close the drawer (they carry
// this attribute): a press on one of them is theirs to handle, not a press
// outside the drawer.
const DRAWER_TOGGLES = "[data-drawer-toggle]";

function Avatar({ card, size, grey = false }: { card: ChannelCard; size: number; grey?: boolean }) {
  return <ChannelAvatar name={card.channel_name} url={card.avatar_url} size={size} grey={grey} />;
}

function Duration({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <span title="Canlı yayın süresi" data-testid="card-duration" className="flex shrink-0 items-center gap-0.5 text-[10px] font-semibold text-slate-400">
      <Clock className="h-3 w-3" />
      {text}
    </span>
  );
}

function LiveCard({ card, active, now }: { card: ChannelCard; active: boolean; now: number }) {
  const playChannel = useAppStore((s) => s.playChannel);
  return (
    <button
      type="button"
      data-testid="drawer-row"
      data-active={active}
      onClick={() => void playChannel(card)}
      className={`relative w-full overflow-hidden rounded-xl border px-2.5 py-2 text-left transition-colors ${
        active
          ? "border-[#60E0B1]/70 bg-[#60E0B1]/10 shadow-[0_0_14px_rgba(96,224,177,0.18)]"
          : "border-transparent hover:bg-[#1B202A]/70"
      }`}
    >
      {active && <span className="absolute inset-y-2 left-0 w-1 rounded-r bg-[#60E0B1]" />}
      <span className="flex items-center gap-2.5">
        <span className="relative">
          <Avatar card={card} size={40} />
          <span className="absolute bottom-0 right-0 h-3 w-3 rounded-full border-2 border-[#101318] bg-[#4CE0AC]" />
        </span>
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-1.5">
            <span className="truncate text-[13px] font-semibold text-slate-100">{card.channel_name}</span>
            {active && <Play className="h-3 w-3 shrink-0 fill-[#60E0B1] text-[#60E0B1]" />}
            <span className="ml-auto flex shrink-0 items-center gap-1 rounded-full bg-[#1B202A] px-1.5 py-0.5 text-[10px] font-bold text-slate-300">
              <Users className="h-3 w-3" />
              <span data-testid="card-viewers">{formatViewersShort(card.viewers ?? 0)}</span>
            </span>
          </span>
          <span className="mt-0.5 flex items-center gap-2">
            <span className="min-w-0 flex-1 truncate text-[11px] font-medium text-[#60E0B1]">
              {card.category || "Canlı Yayın"}
            </span>
            <Duration text={liveDuration(card.started_at, now)} />
          </span>
        </span>
      </span>
      {card.title && <span className="mt-1 block truncate text-[11px] text-slate-400">{card.title}</span>}
    </button>
  );
}

function OfflineCard({ card }: { card: ChannelCard }) {
  const playChannel = useAppStore((s) => s.playChannel);
  return (
    <button
      type="button"
      data-testid="drawer-offline-row"
      title={`${card.channel_name} (Çevrimdışı)`}
      onClick={() => void playChannel(card)}
      className="flex w-full items-center gap-2 rounded-lg px-2.5 py-1.5 text-left opacity-55 transition-opacity hover:bg-[#1B202A]/60 hover:opacity-90"
    >
      <Avatar card={card} size={28} grey />
      <span className="min-w-0 flex-1 truncate text-[12px] font-medium text-slate-300">{card.channel_name}</span>
      <span className="text-[10px] font-semibold text-slate-500">Kapalı</span>
    </button>
  );
}

// A channel whose state is not known: neither live nor offline.
function UnknownCard({ card }: { card: ChannelCard }) {
  const playChannel = useAppStore((s) => s.playChannel);
  return (
    <button
      type="button"
      data-testid="drawer-unknown-row"
      title={`${card.channel_name} (durum bilinmiyor)`}
      onClick={() => void playChannel(card)}
      className="flex w-full items-center gap-2 rounded-lg px-2.5 py-1.5 text-left opacity-55 transition-opacity hover:bg-[#1B202A]/60 hover:opacity-90"
    >
      <Avatar card={card} size={28} grey />
      <span className="min-w-0 flex-1 truncate text-[12px] font-medium text-slate-300">{card.channel_name}</span>
      <span className="text-[10px] font-semibold text-amber-400/80">Bilinmiyor</span>
    </button>
  );
}

// A short note that a list's last refresh failed; `detail` is its tooltip.
function FailedNote({ testId, text, detail }: { testId: string; text: string; detail: string }) {
  return (
    <div
      data-testid={testId}
      title={detail}
      className="flex items-center gap-1.5 rounded-lg bg-amber-400/10 px-2 py-1 text-[10px] font-semibold text-amber-300/90"
    >
      <AlertTriangle className="h-3 w-3 shrink-0" />
      <span className="min-w-0 truncate">{text}</span>
    </div>
  );
}

function SmallCard({ card, active, now, signedIn }: { card: ChannelCard; active: boolean; now: number; signedIn: boolean }) {
  const playChannel = useAppStore((s) => s.playChannel);
  const followChannel = useAppStore((s) => s.followChannel);
  const play = () => void playChannel(card);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      play();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="drawer-small-row"
      onClick={play}
      onKeyDown={onKey}
      className={`group relative cursor-pointer rounded-xl border px-2.5 py-2 transition-colors ${
        active ? "border-[#60E0B1]/70 bg-[#60E0B1]/10 shadow-[0_0_14px_rgba(96,224,177,0.18)]" : "border-transparent hover:bg-[#1B202A]/70"
      }`}
    >
      {active && <span className="absolute inset-y-2 left-0 w-1 rounded-r bg-[#60E0B1]" />}
      <div className="flex items-center gap-2">
        <span className="relative">
          <Avatar card={card} size={32} />
          <span className="absolute bottom-0 right-0 h-2.5 w-2.5 rounded-full border-2 border-[#101318] bg-[#4CE0AC]" />
        </span>
        <span className="min-w-0 flex-1 truncate text-[12px] font-semibold text-slate-100">{card.channel_name}</span>
        <button
          type="button"
          data-testid="small-follow"
          title={signedIn ? "Kick hesabında takip et" : "Takip listesine ekle"}
          onClick={(e) => {
            e.stopPropagation();
            void followChannel(card.channel_name, true, card.category || null);
          }}
          className="hidden rounded-md p-1 text-slate-400 hover:bg-rose-500/15 hover:text-rose-400 group-hover:block"
        >
          <Heart className="h-3.5 w-3.5" />
        </button>
        <span className="flex shrink-0 items-center gap-1 rounded-full bg-[#1B202A] px-1.5 py-0.5 text-[10px] font-bold text-slate-300">
          <Users className="h-3 w-3" />
          {formatViewersShort(card.viewers ?? 0)}
        </span>
      </div>
      <div className="mt-0.5 flex items-center gap-2 pl-10">
        <span className="min-w-0 flex-1 truncate text-[11px] text-[#60E0B1]/90">{card.category || "Türkçe Yayın"}</span>
        <Duration text={liveDuration(card.started_at, now)} />
      </div>
      {card.title && <div className="mt-0.5 truncate pl-10 text-[11px] text-slate-500">{card.title}</div>}
    </div>
  );
}

// The drawer's own state lives here, outside the part that closing removes, so
// the search, the add form and the section toggles survive a close and reopen;
// the root unmounts the whole drawer only in full screen.
function useDrawerState() {
  const [search, setSearch] = useState("");
  const [addOpen, setAddOpen] = useState(false);
  const [addText, setAddText] = useState("");
  const [adding, setAdding] = useState(false);
  const [offlineOpen, setOfflineOpen] = useState(false);
  const [unknownOpen, setUnknownOpen] = useState(false);
  const [smallOpen, setSmallOpen] = useState(true);
  const addInput = useRef<HTMLInputElement>(null);

  // Focus follows opening the form, not reopening the drawer with it open.
  useEffect(() => {
    if (addOpen) addInput.current?.focus();
  }, [addOpen]);

  return {
    search, setSearch, addOpen, setAddOpen, addText, setAddText, adding, setAdding,
    offlineOpen, setOfflineOpen, unknownOpen, setUnknownOpen, smallOpen, setSmallOpen, addInput,
  };
}

type DrawerState = ReturnType<typeof useDrawerState>;

// `floating`: the drawer lies over the video (the window has no room for it
// beside the player). There it is a passing panel: a press anywhere outside it
// or Escape (before the page's own use of the key) closes it.
export default function LiveDrawer({ floating = false }: { floating?: boolean }) {
  const open = useAppStore((s) => s.isLiveDrawerOpen);
  const state = useDrawerState();
  const now = useNowTicker(open, TICK_MS);
  const body = useRef<HTMLElement>(null);
  useDismiss(open && floating, () => useAppStore.getState().toggleLiveDrawer(false), [body, DRAWER_TOGGLES]);
  if (!open) return null;
  return <DrawerBody state={state} now={now} body={body} />;
}

function DrawerBody({ state, now, body }: { state: DrawerState; now: number; body: RefObject<HTMLElement> }) {
  const channels = useAppStore((s) => s.channels);
  const health = useAppStore((s) => s.channelsHealth);
  const smallTr = useAppStore((s) => s.smallTrChannels);
  // The top list's panel is only worth a pointer while it shows channels.
  const topShown = useAppStore((s) => s.topTrChannels.length > 0);
  const isLoadingSmallTr = useAppStore((s) => s.isLoadingSmallTr);
  const smallTrFailed = useAppStore((s) => s.smallTrFailed);
  // Before the list is asked for there is nothing to say about it.
  const smallAsked = useAppStore((s) => s.liveListsAsked);
  const isLoadingChannels = useAppStore((s) => s.isLoadingChannels);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const kickProfile = useAppStore((s) => s.kickProfile);
  const kickBusy = useAppStore((s) => s.kickBusy);
  const store = useAppStore.getState;

  const {
    search, setSearch, addOpen, setAddOpen, addText, setAddText, adding, setAdding,
    offlineOpen, setOfflineOpen, unknownOpen, setUnknownOpen, smallOpen, setSmallOpen, addInput,
  } = state;

  const lists = drawerLists(channels, smallTr, search);
  const searching = search.trim() !== "";
  const failure = refreshFailure(health);
  const listNote = refreshNote(failure);
  const empty = emptyLiveText(lists, channels.length, failure, topShown);
  const isActive = (card: ChannelCard) => sameName(card.channel_name, activeChannel?.channel_name);
  const signedIn = kickProfile !== null;

  const submitAdd = async (e: FormEvent) => {
    e.preventDefault();
    const name = addText.trim();
    if (!name || adding) return;
    setAdding(true);
    const ok = await store().addChannel(name);
    setAdding(false);
    if (ok) {
      setAddText("");
      setAddOpen(false);
    }
  };

  const iconButton = "rounded-lg p-1 text-slate-400 transition-colors hover:bg-white/5 hover:text-[#60E0B1] disabled:cursor-default";

  return (
    <aside
      ref={body}
      data-testid="live-drawer"
      className={`relative z-10 flex w-72 shrink-0 flex-col border-r border-[#60E0B1]/15 bg-gradient-to-b from-[#0f1a16] via-[#101614] to-[#101318] shadow-[6px_0_24px_rgba(0,0,0,0.35)] [.mpv-transparent_&]:shadow-none ${OWN_LAYER}`}
    >
      <div className="border-b border-white/5 px-3 pb-3 pt-3.5">
        {/* The title has the whole first row; the buttons share the second with the list's owner. */}
        <div className="flex items-center gap-2">
          <Radio className="h-4 w-4 shrink-0 animate-pulse-3 text-[#60E0B1]" />
          <span data-heading="drawer-title" className="min-w-0 truncate whitespace-nowrap text-[13px] font-bold text-slate-100">
            Aktif Takip Edilenler
          </span>
          <span data-testid="drawer-live-count" className="shrink-0 rounded-full bg-[#60E0B1]/15 px-1.5 text-[10px] font-bold text-[#60E0B1]">
            {lists.liveCount}
          </span>
        </div>
        <div className="mt-1 flex items-center gap-1 pl-6">
          <div className="min-w-0 flex-1 truncate text-[10px] text-slate-500">
            {signedIn ? `@${kickProfile.username} takip listesi` : "Takip listen · canlı akış"}
          </div>
          {signedIn ? (
            <button
              type="button"
              data-testid="drawer-sync"
              title="Kick takip listesini senkronize et"
              disabled={kickBusy}
              onClick={() => void store().syncKickFollows()}
              className={`${iconButton} ${kickBusy ? "animate-pulse text-[#60E0B1]" : ""}`}
            >
              <ArrowDownToLine className="h-4 w-4" />
            </button>
          ) : (
            <button
              type="button"
              data-testid="drawer-add-toggle"
              title="Kanal ekle"
              onClick={() => setAddOpen((v) => !v)}
              className={`${iconButton} ${addOpen ? "bg-[#60E0B1]/15 text-[#60E0B1]" : ""}`}
            >
              <Plus className="h-4 w-4" />
            </button>
          )}
          <button
            type="button"
            data-testid="drawer-refresh"
            title="Canlı durumları yenile"
            disabled={isLoadingChannels}
            onClick={() => void store().refreshChannels()}
            className={iconButton}
          >
            <RefreshCw className={`h-4 w-4 ${isLoadingChannels ? "animate-spin" : ""}`} />
          </button>
          <button type="button" title="Paneli Gizle" onClick={() => store().toggleLiveDrawer(false)} className={iconButton}>
            <X className="h-4 w-4" />
          </button>
        </div>

        {addOpen && !signedIn && (
          <form onSubmit={submitAdd} className="mt-2.5 flex gap-1.5">
            <div className="relative min-w-0 flex-1">
              <input
                ref={addInput}
                data-testid="drawer-add-input"
                value={addText}
                onChange={(e) => setAddText(e.target.value)}
                aria-placeholder={ADD_PLACEHOLDER}
                className="w-full rounded-lg border border-[#2E3542] bg-[#0C0E12] px-2.5 py-1.5 text-xs text-slate-100 outline-none focus:border-[#60E0B1]/60"
              />
              {addText === "" && <FieldPlaceholder text={ADD_PLACEHOLDER} className="px-2.5 py-1.5 text-xs" />}
            </div>
            <button
              type="submit"
              data-testid="drawer-add-submit"
              disabled={adding || addText.trim() === ""}
              className="rounded-lg bg-[#60E0B1] px-3 text-xs font-bold text-[#101318] disabled:opacity-40"
            >
              Ekle
            </button>
          </form>
        )}

        <SearchField
          testId="drawer-search"
          value={search}
          onChange={setSearch}
          placeholder="Takip edilenlerde ara..."
          className="mt-2.5"
        />
      </div>

      <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto px-2 pb-3 pt-2">
        {listNote !== null && (
          <div className="mb-1.5">
            <FailedNote
              testId="drawer-list-failed"
              text={listNote}
              detail="Kick'ten kanal durumu alınamadı; kartlar son bilinen durumu gösteriyor"
            />
          </div>
        )}
        {lists.live.length === 0 ? (
          <div data-testid="drawer-live-empty" className="flex flex-col items-center px-4 py-6 text-center">
            <Radio className="mb-2 h-6 w-6 text-slate-600" />
            <div className="text-xs font-bold text-slate-300">{searching ? "Eşleşen canlı kanal yok" : empty.title}</div>
            <div className="mt-1 text-[11px] leading-snug text-slate-500">
              {searching ? "Arama terimini temizleyip tekrar deneyin." : empty.text}
            </div>
          </div>
        ) : (
          <div className="space-y-1">
            {lists.live.map((card) => (
              <LiveCard key={card.channel_name} card={card} active={isActive(card)} now={now} />
            ))}
          </div>
        )}

        {lists.unknown.length > 0 && (
          <div className="mt-3">
            <button
              type="button"
              data-testid="drawer-unknown-toggle"
              onClick={() => setUnknownOpen((v) => !v)}
              className="flex w-full items-center gap-1.5 rounded-lg px-1.5 py-1 text-[11px] font-bold uppercase tracking-wide text-slate-500 hover:text-slate-300"
            >
              {unknownOpen ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
              Durumu Bilinmeyenler
              <span className="ml-auto rounded-full bg-white/5 px-1.5 text-[10px]">{lists.unknown.length}</span>
            </button>
            {unknownOpen && (
              <div className="mt-1 space-y-0.5">
                {lists.unknown.map((card) => (
                  <UnknownCard key={card.channel_name} card={card} />
                ))}
              </div>
            )}
          </div>
        )}

        {lists.offline.length > 0 && (
          <div className="mt-3">
            <button
              type="button"
              data-testid="drawer-offline-toggle"
              onClick={() => setOfflineOpen((v) => !v)}
              className="flex w-full items-center gap-1.5 rounded-lg px-1.5 py-1 text-[11px] font-bold uppercase tracking-wide text-slate-500 hover:text-slate-300"
            >
              {offlineOpen ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
              Çevrimdışı Kanallar
              <span className="ml-auto rounded-full bg-white/5 px-1.5 text-[10px]">{lists.offline.length}</span>
            </button>
            {offlineOpen && (
              <div className="mt-1 space-y-0.5">
                {lists.offline.map((card) => (
                  <OfflineCard key={card.channel_name} card={card} />
                ))}
              </div>
            )}
          </div>
        )}

        <div className="mt-3">
          <div className="flex items-center gap-1">
            <button
              type="button"
              data-testid="drawer-small-toggle"
              onClick={() => setSmallOpen((v) => !v)}
              className="flex flex-1 items-center gap-1.5 rounded-lg px-1.5 py-1 text-[11px] font-bold uppercase tracking-wide text-slate-500 hover:text-slate-300"
            >
              <Sprout className="h-3.5 w-3.5 text-[#60E0B1]" />
              Ufak Yayıncılar
              <span data-testid="drawer-small-count" className="ml-auto rounded-full bg-white/5 px-1.5 text-[10px]">
                {lists.small.length}
              </span>
            </button>
            <button
              type="button"
              title="Ufak yayıncıları yenile (rastgele 15)"
              disabled={isLoadingSmallTr}
              onClick={() => void store().loadSmallTrChannels()}
              className={iconButton}
            >
              <RefreshCw className={`h-3.5 w-3.5 ${isLoadingSmallTr ? "animate-spin" : ""}`} />
            </button>
          </div>
          {smallOpen && smallTrFailed && smallTr.length > 0 && (
            <div className="mt-1 px-1">
              <FailedNote
                testId="drawer-small-failed"
                text="Liste yenilenemedi"
                detail="Ufak yayıncı listesi alınamadı; gösterilen liste bir öncekidir"
              />
            </div>
          )}
          {smallOpen &&
            smallAsked &&
            (lists.small.length === 0 ? (
              <div data-testid="drawer-small-empty" className="px-2 py-3 text-center text-[11px] text-slate-500">
                {isLoadingSmallTr
                  ? "Ufak yayıncılar taranıyor…"
                  : smallTrFailed && smallTr.length === 0
                    ? "Ufak yayıncı listesi alınamadı, yenileyerek tekrar deneyin"
                    : "Şu an ufak yayıncı bulunamadı"}
              </div>
            ) : (
              <div className="mt-1 space-y-1">
                {lists.small.map((card) => (
                  <SmallCard key={card.channel_name} card={card} active={isActive(card)} now={now} signedIn={signedIn} />
                ))}
              </div>
            ))}
        </div>
      </div>
    </aside>
  );
}
