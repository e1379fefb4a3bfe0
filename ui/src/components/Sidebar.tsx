// The narrow left bar: live-drawer switch, tabs, the live channels (while the
// drawer is closed), the account, refresh, settings and about. The bar lies on
// the window's left edge: its buttons' hints are drawn by the page to their
// right, inside the window.

import {
  ArrowDownToLine,
  ChevronDown,
  ChevronUp,
  Info,
  LayoutGrid,
  LogIn,
  LogOut,
  Radio,
  RefreshCw,
  Settings,
  SquarePlay,
  Tv,
  UserRound,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useDismiss } from "../lib/dismiss";
import { formatCount, initials, liveByViewers, sameName } from "../lib/format";
import type { ChannelCard } from "../lib/types";
import { useAppStore, type Tab } from "../store/appStore";
import FallbackImage from "./FallbackImage";
import { Tip } from "./Tip";
import { OWN_LAYER } from "../lib/layers";

const TABS: { tab: Tab; title: string; Icon: LucideIcon }[] = [
  { tab: "channels", title: "TR Top 12 (Anlık En Çok İzlenenler)", Icon: Tv },
  { tab: "player", title: "Oynatıcı", Icon: SquarePlay },
  { tab: "squad", title: "Çoklu İzleme (2x2)", Icon: LayoutGrid },
];

// The button's shape; its colour comes with `iconButton` or the active tab's.
const iconButtonShape =
  "relative flex h-11 w-11 items-center justify-center rounded-xl transition-colors hover:bg-[#1B202A] hover:text-[#60E0B1] disabled:cursor-default disabled:opacity-60";
const iconButton = `${iconButtonShape} text-slate-400`;

function tileTitle(card: ChannelCard): string {
  let title = card.channel_name;
  if (card.category) title += ` · ${card.category}`;
  return `${title} (${formatCount(card.viewers ?? 0)})`;
}

function LiveTile({ card, active }: { card: ChannelCard; active: boolean }) {
  const playChannel = useAppStore((s) => s.playChannel);
  return (
    <Tip text={tileTitle(card)} side="right" className="flex shrink-0 snap-start">
      <button
        type="button"
        aria-label={tileTitle(card)}
        data-testid="sidebar-live-tile"
        onClick={() => void playChannel(card)}
        className="flex w-12 shrink-0 flex-col items-center gap-1"
      >
        <span
          className={`relative flex h-11 w-11 items-center justify-center rounded-xl border-2 bg-[#1B202A] ${
            active ? "border-[#60E0B1] shadow-[0_0_12px_rgba(96,224,177,0.45)]" : "border-[#247553]/60"
          }`}
        >
          <FallbackImage
            src={card.avatar_url}
            alt=""
            className="h-full w-full rounded-[10px] object-cover"
            fallback={<span className="text-xs font-bold text-slate-200">{initials(card.channel_name)}</span>}
          />
          <span className="absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full border-2 border-[#101318] bg-[#4CE0AC]" />
        </span>
        <span data-testid="tile-name" className="w-full truncate text-center text-[9px] font-bold text-slate-300">{card.channel_name}</span>
      </button>
    </Tip>
  );
}

// Pixels of a touchpad's scrolling that make one step of the live list.
const WHEEL_STEP_PX = 24;

// Scrolls the live list so that the next tile below (or above) the one at
// its top comes to its top (as far as the list goes).
function stepTiles(list: HTMLElement, down: boolean) {
  const top = list.getBoundingClientRect().top;
  const offsets = [...list.children].map((tile) => tile.getBoundingClientRect().top - top);
  const target = down ? offsets.find((o) => o > 1) : [...offsets].reverse().find((o) => o < -1);
  if (target !== undefined) list.scrollTo({ top: list.scrollTop + target });
}

// The live tiles between the tabs and the account. Where the window is too
// short for all of them the column scrolls (the wheel brings one tile at a
// time, each whole: a name never rests half under the edge) and the marker
// under it says how many tiles are out of view; a press on it brings the next
// one below, or, at the end, the first again. The marker's row is kept while
// the column is drawn, so that it showing or going never moves the tiles.
function LiveList({ live, activeName }: { live: ChannelCard[]; activeName: string | undefined }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [out, setOut] = useState({ above: 0, below: 0 });
  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    let above = 0;
    let below = 0;
    for (const tile of el.children) {
      const r = tile.getBoundingClientRect();
      if (r.top < box.top - 1) above += 1;
      else if (r.bottom > box.bottom + 1) below += 1;
    }
    setOut((prev) => (prev.above === above && prev.below === below ? prev : { above, below }));
  }, []);
  useLayoutEffect(measure, [measure, live]);
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  // The wheel moves the column a tile at a time: the engine's own step can be
  // taller than the column, which then jumps past the tiles between.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let gathered = 0;
    const onWheel = (event: WheelEvent) => {
      if (event.deltaY === 0 || el.scrollHeight <= el.clientHeight + 1) return;
      event.preventDefault();
      // A line or page step counts whole; pixels (a touchpad's) gather until they make one.
      gathered += event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? event.deltaY : Math.sign(event.deltaY) * WHEEL_STEP_PX;
      if (Math.abs(gathered) < WHEEL_STEP_PX) return;
      const down = gathered > 0;
      gathered = 0;
      stepTiles(el, down);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const hidden = out.above + out.below;
  const bringNext = () => {
    const el = scroller.current;
    if (!el) return;
    if (out.below > 0) stepTiles(el, true);
    else el.scrollTo({ top: 0 });
  };
  const label = `${hidden} canlı kanal daha`;
  return (
    <div className="mt-3 flex min-h-0 w-full flex-1 flex-col items-center short:mt-2">
      <div
        ref={scroller}
        data-testid="sidebar-live-list"
        onScroll={measure}
        className="no-scrollbar flex min-h-0 w-full flex-1 snap-y snap-mandatory flex-col items-center gap-2 overflow-y-auto"
      >
        {live.map((card) => (
          <LiveTile key={card.channel_name} card={card} active={sameName(card.channel_name, activeName)} />
        ))}
      </div>
      <div className="mt-1 flex h-4 shrink-0 items-center justify-center">
        {hidden > 0 && (
          <Tip text={label} side="right">
            <button
              type="button"
              aria-label={label}
              data-testid="sidebar-live-more"
              onClick={bringNext}
              className="flex h-4 items-center gap-0.5 rounded-full bg-[#247553]/40 px-1.5 text-[10px] font-bold leading-4 text-[#60E0B1] hover:bg-[#247553]/70"
            >
              +{hidden}
              {out.below > 0 ? <ChevronDown className="h-3 w-3" /> : <ChevronUp className="h-3 w-3" />}
            </button>
          </Tip>
        )}
      </div>
    </div>
  );
}

// A button that shows one tab, highlighted while that tab is shown; `marked`
// adds the accent bar on the bar's left edge.
function TabButton({ tab, title, Icon, marked }: { tab: Tab; title: string; Icon: LucideIcon; marked?: boolean }) {
  const active = useAppStore((s) => s.activeTab === tab);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  return (
    <Tip text={title} side="right">
      <button
        type="button"
        aria-label={title}
        data-testid={`tab-${tab}`}
        aria-pressed={active}
        onClick={() => setActiveTab(tab)}
        className={active ? `${iconButtonShape} bg-[#60E0B1]/10 text-[#60E0B1]` : iconButton}
      >
        {marked && active && <span className="absolute -left-3 top-2 h-7 w-1 rounded-r-full bg-[#60E0B1]" />}
        <Icon className="h-5 w-5" />
      </button>
    </Tip>
  );
}

export default function Sidebar() {
  const isLiveDrawerOpen = useAppStore((s) => s.isLiveDrawerOpen);
  const toggleLiveDrawer = useAppStore((s) => s.toggleLiveDrawer);
  const channels = useAppStore((s) => s.channels);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const kickProfile = useAppStore((s) => s.kickProfile);
  const kickBusy = useAppStore((s) => s.kickBusy);
  const isLoadingChannels = useAppStore((s) => s.isLoadingChannels);
  const refreshChannels = useAppStore((s) => s.refreshChannels);
  const openKickLogin = useAppStore((s) => s.openKickLogin);
  const logoutKick = useAppStore((s) => s.logoutKick);
  const syncKickFollows = useAppStore((s) => s.syncKickFollows);
  const [menuOpen, setMenuOpen] = useState(false);
  const accountButton = useRef<HTMLButtonElement>(null);
  const accountMenu = useRef<HTMLDivElement>(null);
  const menuShown = menuOpen && kickProfile !== null;
  useDismiss(menuShown, () => setMenuOpen(false), [accountButton, accountMenu]);
  // Signed out from elsewhere: the menu does not come back with the next account.
  useEffect(() => {
    if (!kickProfile) setMenuOpen(false);
  }, [kickProfile]);

  const live = liveByViewers(channels);

  return (
    <nav
      data-testid="sidebar"
      className={`relative z-40 flex w-16 shrink-0 flex-col items-center border-r border-[#2E3542]/50 bg-[#101318] py-3 short:py-2 ${OWN_LAYER}`}
    >
      <div className="flex flex-col items-center gap-2 short:gap-1">
        <Tip text="Aktif Takip Edilenler Panelini Aç / Kapat" side="right">
          <button
            type="button"
            aria-label="Aktif Takip Edilenler Panelini Aç / Kapat"
            data-testid="drawer-toggle"
            data-drawer-toggle=""
            onClick={() => toggleLiveDrawer()}
            className={`relative flex h-12 w-12 items-center justify-center rounded-xl border transition-colors ${
              isLiveDrawerOpen
                ? "border-[#60E0B1]/60 bg-gradient-to-br from-[#247553]/60 to-[#0f3b2a] shadow-[0_0_14px_rgba(96,224,177,0.3)]"
                : "border-transparent hover:bg-[#1B202A]"
            }`}
          >
            <Radio className={`h-5 w-5 ${live.length > 0 ? "animate-pulse-3 text-[#60E0B1]" : "text-slate-400"}`} />
            {live.length > 0 && (
              <span
                data-testid="live-badge"
                className="absolute -right-1 -top-1 min-w-[18px] rounded-full bg-[#60E0B1] px-1 text-center text-[10px] font-bold leading-[18px] text-[#101318]"
              >
                {live.length}
              </span>
            )}
          </button>
        </Tip>
        <div className="my-1 h-px w-8 bg-[#2E3542]/70 short:my-0.5" />
        {TABS.map(({ tab, title, Icon }) => (
          <TabButton key={tab} tab={tab} title={title} Icon={Icon} marked />
        ))}
      </div>

      {!isLiveDrawerOpen ? (
        <LiveList live={live} activeName={activeChannel?.channel_name} />
      ) : (
        <div className="flex-1" />
      )}

      <div className="relative mt-2 flex flex-col items-center gap-2 short:mt-1 short:gap-1">
        {kickProfile ? (
          <Tip text={`${kickProfile.username} · Kick hesabı`} side="right">
            <button
              type="button"
              aria-label={`${kickProfile.username} · Kick hesabı`}
              data-testid="account-button"
              ref={accountButton}
              onClick={() => setMenuOpen((open) => !open)}
              className="flex h-11 w-11 items-center justify-center overflow-hidden rounded-xl border border-[#2E3542] bg-[#1B202A]"
            >
              <FallbackImage
                src={kickProfile.avatar_url}
                alt=""
                className="h-full w-full object-cover"
                fallback={<UserRound className="h-5 w-5 text-slate-300" />}
              />
            </button>
          </Tip>
        ) : (
          <Tip text="Kick ile Giriş Yap" side="right">
            <button
              type="button"
              aria-label="Kick ile Giriş Yap"
              data-testid="login-button"
              onClick={() => void openKickLogin()}
              className={iconButton}
            >
              <LogIn className="h-5 w-5" />
            </button>
          </Tip>
        )}
        {menuShown && kickProfile && (
          <div
            data-testid="account-menu"
            ref={accountMenu}
            className="absolute bottom-[156px] left-full short:bottom-[144px] z-50 ml-3 w-60 rounded-2xl border border-[#2E3542]/60 bg-[#151921] p-3 shadow-2xl"
          >
            <div className="truncate text-sm font-bold text-slate-100">{kickProfile.username}</div>
            <div className="mb-3 text-[11px] text-[#60E0B1]">Kick hesabı bağlı</div>
            <button
              type="button"
              disabled={kickBusy}
              onClick={() => {
                setMenuOpen(false);
                void syncKickFollows();
              }}
              className="flex w-full items-center gap-2 rounded-xl px-2.5 py-2 text-left text-xs text-slate-200 hover:bg-[#1B202A] disabled:opacity-50"
            >
              <ArrowDownToLine className="h-4 w-4 shrink-0 text-[#60E0B1]" />
              Takip Edilenleri Senkronize Et
            </button>
            <button
              type="button"
              onClick={() => {
                setMenuOpen(false);
                void logoutKick();
              }}
              className="flex w-full items-center gap-2 rounded-xl px-2.5 py-2 text-left text-xs text-rose-400 hover:bg-rose-500/10"
            >
              <LogOut className="h-4 w-4" />
              Çıkış Yap
            </button>
          </div>
        )}
        <Tip text="Kanalları Yenile (F5)" side="right">
          <button
            type="button"
            aria-label="Kanalları Yenile (F5)"
            data-testid="refresh-button"
            disabled={isLoadingChannels}
            onClick={() => void refreshChannels()}
            className={iconButton}
          >
            <RefreshCw className={`h-5 w-5 ${isLoadingChannels ? "animate-spin text-[#60E0B1]" : ""}`} />
          </button>
        </Tip>
        <TabButton tab="settings" title="Ayarlar" Icon={Settings} />
        <TabButton tab="about" title="Hakkında" Icon={Info} />
      </div>
    </nav>
  );
}
