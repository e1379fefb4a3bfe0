// The "channels" tab: the twelve most-watched Turkish live channels as a grid
// of cards, a search over them, and a field that opens any channel by name or
// address.

import { Check, Clock, ExternalLink, Flame, Play, Plus, RefreshCw, Tv, Users } from "lucide-react";
import { useState, type FormEvent, type MouseEvent } from "react";
import {
  cardForName,
  channelNameFromInput,
  liveDuration,
  placeOf,
  searchTop,
  totalViewers,
} from "../lib/channelLists";
import { formatCount, sameName } from "../lib/format";
import { useNowTicker } from "../lib/playerTime";
import type { ChannelCard } from "../lib/types";
import { useAppStore } from "../store/appStore";
import { ChannelAvatar, SearchField } from "./ListParts";
import FieldPlaceholder from "./FieldPlaceholder";
import FallbackImage from "./FallbackImage";
import { OWN_LAYER } from "../lib/layers";
import { ROOM_BELOW_MINI } from "../lib/miniRoom";

const TICK_MS = 30_000;
const OPEN_PLACEHOLDER = "Özel kanal aç (örn: ornekyayinci)...";

function placeBadge(place: number): string {
  if (place === 1) return "bg-gradient-to-br from-[#ffe27a] to-[#d4a017] text-[#1a1405] shadow-[0_0_12px_rgba(255,214,90,0.6)]";
  if (place === 2) return "bg-gradient-to-br from-[#f1f5f9] to-[#94a3b8] text-[#111827]";
  if (place === 3) return "bg-gradient-to-br from-[#f0b27a] to-[#a0522d] text-[#1c0f05]";
  return "border border-[#60E0B1]/40 bg-black/70 text-[#60E0B1]";
}

function TopCard(props: { card: ChannelCard; place: number; active: boolean; listed: boolean; signedIn: boolean; now: number }) {
  const { card, place, active, listed, signedIn, now } = props;
  const playChannel = useAppStore((s) => s.playChannel);
  const followChannel = useAppStore((s) => s.followChannel);
  const duration = card.is_live ? liveDuration(card.started_at, now) : null;
  const stop = (e: MouseEvent) => e.stopPropagation();
  return (
    <div
      data-testid="top-card"
      onClick={() => void playChannel(card)}
      className={`group cursor-pointer overflow-hidden rounded-2xl border bg-[#151921] transition-all ${
        active
          ? "border-[#60E0B1] shadow-[0_0_22px_rgba(96,224,177,0.28)]"
          : "border-[#2E3542]/60 hover:border-[#60E0B1]/50"
      }`}
    >
      <div className="relative aspect-video overflow-hidden bg-gradient-to-br from-[#1B202A] to-[#0C0E12]">
        <FallbackImage
          src={card.thumbnail_url}
          alt=""
          loading="lazy"
          className="h-full w-full object-cover transition-transform duration-300 group-hover:scale-105"
          fallback={
            <div data-testid="thumbnail-missing" className="flex h-full items-center justify-center">
              <Tv className="h-10 w-10 text-slate-600" />
            </div>
          }
        />
        <div className="pointer-events-none absolute inset-0 bg-gradient-to-t from-black/80 via-black/10 to-black/30" />
        <div className="absolute left-2 top-2 flex items-center gap-1.5">
          <span data-testid="top-place" className={`rounded-md px-1.5 py-0.5 text-[11px] font-black ${placeBadge(place)}`}>
            #{place}
          </span>
          <span className="flex items-center gap-1 rounded-md bg-rose-600 px-1.5 py-0.5 text-[10px] font-black text-white">
            <span className="h-1.5 w-1.5 animate-pulse-3 rounded-full bg-white" />
            CANLI
          </span>
        </div>
        <div className="absolute right-2 top-2 hidden items-center gap-1 group-hover:flex" onClick={stop}>
          {listed ? (
            <span title="Listende kayıtlı" className="rounded-md bg-black/70 p-1.5 text-[#60E0B1]">
              <Check className="h-3.5 w-3.5" />
            </span>
          ) : (
            <button
              type="button"
              data-testid="top-follow"
              title={signedIn ? "Kick hesabında takip et" : "Sol listeye ekle"}
              onClick={() => void followChannel(card.channel_name, true, card.category || null)}
              className="rounded-md bg-black/70 p-1.5 text-slate-200 hover:text-[#60E0B1]"
            >
              <Plus className="h-3.5 w-3.5" />
            </button>
          )}
          <button
            type="button"
            data-testid="top-external"
            title="Harici oynatıcıda aç"
            onClick={() => void playChannel(card, true)}
            className="rounded-md bg-black/70 p-1.5 text-slate-200 hover:text-[#60E0B1]"
          >
            <ExternalLink className="h-3.5 w-3.5" />
          </button>
        </div>
        {duration !== null && (
          <span title="Canlı yayın süresi" className="absolute bottom-2 left-2 flex items-center gap-1 rounded-md bg-black/70 px-1.5 py-0.5 text-[10px] font-semibold text-slate-200">
            <Clock className="h-3 w-3" />
            {duration}
          </span>
        )}
        <span className="absolute bottom-2 right-2 flex items-center gap-1 rounded-md bg-black/70 px-1.5 py-0.5 text-[10px] font-bold text-slate-100">
          <Users className="h-3 w-3" />
          <span data-testid="top-viewers">{formatCount(card.viewers)}</span>
        </span>
        <span className="absolute left-1/2 top-1/2 hidden -translate-x-1/2 -translate-y-1/2 rounded-full bg-[#60E0B1]/90 p-3 text-[#101318] shadow-lg group-hover:block">
          <Play className="h-5 w-5 fill-current" />
        </span>
      </div>
      <div className="flex items-start gap-2.5 p-3">
        <ChannelAvatar name={card.channel_name} url={card.avatar_url} size={36} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5">
            <span className="truncate text-sm font-bold text-slate-100">{card.channel_name}</span>
            {active && <span className="shrink-0 text-[9px] font-black text-[#60E0B1]">OYNATILIYOR</span>}
          </div>
          <div className="truncate text-xs text-slate-400">{card.title || "Canlı Yayın"}</div>
          {card.category && (
            <span className="mt-1 inline-block max-w-full truncate rounded-md bg-[#60E0B1]/10 px-1.5 py-0.5 text-[10px] font-semibold text-[#60E0B1]">
              {card.category}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}

export default function ChannelsView() {
  const top = useAppStore((s) => s.topTrChannels);
  const channels = useAppStore((s) => s.channels);
  const isLoadingTopTr = useAppStore((s) => s.isLoadingTopTr);
  const asked = useAppStore((s) => s.liveListsAsked);
  const topFailed = useAppStore((s) => s.topTrFailed);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const kickProfile = useAppStore((s) => s.kickProfile);
  const store = useAppStore.getState;
  const [search, setSearch] = useState("");
  const [openText, setOpenText] = useState("");
  const now = useNowTicker(top.some((c) => c.is_live && !!c.started_at), TICK_MS);

  const shown = searchTop(top, search);
  const sum = totalViewers(top);
  const listed = new Set(channels.map((c) => c.channel_name.toLowerCase()));

  const submitOpen = (e: FormEvent) => {
    e.preventDefault();
    const name = channelNameFromInput(openText);
    if (!name) return;
    setOpenText("");
    void store().playChannel(cardForName(name, top, channels));
  };

  return (
    <section data-testid="channels-view" className={`custom-scrollbar h-full overflow-y-auto bg-[#101318] p-6 ${ROOM_BELOW_MINI}`}>
      {/* The view's content is one layer of its own, a pixel taller than the
          view, from the first frame. WebKit scrolls a view in a layer of its
          own once its content overflows: when the list's placeholders first
          made it overflow, the heading and fields already on screen moved
          into a new layer that showed empty until painted (a second at 820x560,
          seven under load). Scrolling from the start, the view keeps its
          layers as the list comes. */}
      <div className={`min-h-[calc(100%+1px)] ${OWN_LAYER}`}>
      <div data-testid="channels-heading" className="mb-5 flex flex-wrap items-start gap-4">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <Flame className="h-5 w-5 text-[#60E0B1]" />
            <h1 className="text-base font-bold text-slate-100">Kick Türkiye · Anlık En Çok İzlenen 12 Kanal</h1>
            {sum > 0 && (
              <span data-testid="top-total" className="rounded-full bg-[#60E0B1]/15 px-2 py-0.5 text-[11px] font-bold text-[#60E0B1]">
                {formatCount(sum)} izleyici
              </span>
            )}
          </div>
          <p className="mt-1 text-xs text-slate-400">
            Takip ettiklerin soldaki panelde, Türkiye canlı sıralaması burada. Tek tıkla gecikmesiz izle.
          </p>
        </div>
        <button
          type="button"
          disabled={isLoadingTopTr}
          onClick={() => void store().loadTopTrChannels()}
          className="flex items-center gap-2 rounded-xl border border-[#2E3542] bg-[#151921] px-3 py-2 text-xs font-bold text-slate-200 hover:border-[#60E0B1]/50 hover:text-[#60E0B1] disabled:opacity-60"
        >
          <RefreshCw className={`h-3.5 w-3.5 ${isLoadingTopTr ? "animate-spin" : ""}`} />
          Sıralamayı Yenile
        </button>
      </div>

      <div data-testid="channels-fields" className="mb-5 flex flex-wrap gap-3">
        <SearchField
          testId="top-search"
          value={search}
          onChange={setSearch}
          placeholder="Top 12 içinde yayıncı, kategori veya başlık ara..."
          large
          className="min-w-[220px] flex-1"
        />
        <form onSubmit={submitOpen} className="flex min-w-[260px] flex-1 gap-2">
          <div className="relative min-w-0 flex-1">
            <input
              data-testid="open-channel"
              value={openText}
              onChange={(e) => setOpenText(e.target.value)}
              aria-placeholder={OPEN_PLACEHOLDER}
              className="w-full rounded-xl border border-[#2E3542] bg-[#0C0E12] px-3 py-2 text-sm text-slate-100 outline-none focus:border-[#60E0B1]/60"
            />
            {openText === "" && <FieldPlaceholder text={OPEN_PLACEHOLDER} className="px-3 py-2 text-sm" />}
          </div>
          <button
            type="submit"
            data-testid="open-channel-submit"
            disabled={openText.trim() === ""}
            className="flex items-center gap-1.5 rounded-xl bg-[#60E0B1] px-4 text-sm font-bold text-[#101318] disabled:opacity-40"
          >
            <Play className="h-4 w-4 fill-current" />
            İzle
          </button>
        </form>
      </div>

      {!asked ? null : isLoadingTopTr && top.length === 0 ? (
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
          {Array.from({ length: 12 }, (_, i) => (
            <div key={i} data-testid="top-placeholder" className="animate-pulse overflow-hidden rounded-2xl border border-[#2E3542]/40 bg-[#151921]">
              <div className="aspect-video bg-[#1B202A]" />
              <div className="space-y-2 p-3">
                <div className="h-3 w-2/3 rounded bg-[#1B202A]" />
                <div className="h-3 w-1/2 rounded bg-[#1B202A]" />
              </div>
            </div>
          ))}
        </div>
      ) : shown.length > 0 ? (
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
          {shown.map((card) => (
            <TopCard
              key={card.channel_name}
              card={card}
              place={placeOf(top, card.channel_name)}
              active={sameName(card.channel_name, activeChannel?.channel_name)}
              listed={listed.has(card.channel_name.toLowerCase())}
              signedIn={kickProfile !== null}
              now={now}
            />
          ))}
        </div>
      ) : (
        <div data-testid="top-empty" className="flex flex-col items-center justify-center py-16 text-center">
          <Tv className="mb-3 h-10 w-10 text-slate-600" />
          {search.trim() !== "" ? (
            <>
              <div className="text-sm font-bold text-slate-200">Eşleşen Kanal Bulunamadı</div>
              <p className="mt-1 text-xs text-slate-400">"{search}" aramasıyla eşleşen bir yayın bulunamadı.</p>
              <button type="button" onClick={() => setSearch("")} className="mt-4 rounded-xl border border-[#2E3542] px-4 py-2 text-xs font-bold text-slate-200 hover:text-[#60E0B1]">
                Filtreyi Temizle
              </button>
            </>
          ) : (
            <>
              <div className="text-sm font-bold text-slate-200">
                {topFailed ? "Türkiye Canlı Listesi Alınamadı" : "Şu An Türkçe Canlı Yayın Yok"}
              </div>
              <p className="mt-1 max-w-sm text-xs text-slate-400">
                {topFailed
                  ? "Kick Türkiye yayın listesi şu an alınamadı. Yenileyerek tekrar deneyebilirsiniz."
                  : "Kick şu an Türkçe canlı yayın listelemiyor. Biraz sonra yenileyerek tekrar bakabilirsiniz."}
              </p>
              <button
                type="button"
                onClick={() => void store().loadTopTrChannels()}
                className="mt-4 rounded-xl bg-[#60E0B1] px-4 py-2 text-xs font-bold text-[#101318]"
              >
                {topFailed ? "Tekrar Yükle" : "Yenile"}
              </button>
            </>
          )}
        </div>
      )}
      </div>
    </section>
  );
}
