// Simple stand-ins for the views that are not built yet: they show what the
// store holds so that the frame around them can be used and checked.

import { Radio, Tv } from "lucide-react";
import { groupedCount, initials, liveByViewers, sameName } from "../lib/format";
import type { ChannelCard } from "../lib/types";
import { useAppStore } from "../store/appStore";

function DrawerRow({ card }: { card: ChannelCard }) {
  const playChannel = useAppStore((s) => s.playChannel);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const active = sameName(card.channel_name, activeChannel?.channel_name);
  return (
    <button
      type="button"
      data-testid="drawer-row"
      onClick={() => void playChannel(card)}
      className={`flex w-full items-center gap-3 rounded-xl border px-2.5 py-2 text-left transition-colors ${
        active ? "border-[#60E0B1]/70 bg-[#60E0B1]/10" : "border-transparent hover:bg-[#1B202A]/70"
      } ${card.is_live ? "" : "opacity-50"}`}
    >
      <span className="relative flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-[#1B202A] text-[11px] font-bold text-slate-200">
        {card.avatar_url ? (
          <img src={card.avatar_url} alt="" draggable={false} className="h-full w-full rounded-full object-cover" />
        ) : (
          initials(card.channel_name)
        )}
        {card.is_live && (
          <span className="absolute bottom-0 right-0 h-2.5 w-2.5 rounded-full border-2 border-[#101318] bg-[#4CE0AC]" />
        )}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] font-semibold text-slate-100">{card.channel_name}</span>
        <span className="block truncate text-[11px] text-[#60E0B1]/80">
          {card.is_live ? card.category || "Canlı Yayın" : "Kapalı"}
        </span>
      </span>
      {card.is_live && (
        <span className="shrink-0 text-[11px] font-semibold text-slate-400">{groupedCount(card.viewers, "tr-TR")}</span>
      )}
    </button>
  );
}

export function LiveDrawer() {
  const open = useAppStore((s) => s.isLiveDrawerOpen);
  const channels = useAppStore((s) => s.channels);
  if (!open) return null;
  const live = liveByViewers(channels);
  const offline = channels.filter((c) => !c.is_live);
  return (
    <aside
      data-testid="live-drawer"
      className="flex w-72 shrink-0 flex-col border-r border-[#60E0B1]/10 bg-gradient-to-b from-[#111a17] to-[#101318]"
    >
      <div className="flex items-center gap-2 px-4 pb-3 pt-4">
        <Radio className="h-4 w-4 animate-pulse text-[#60E0B1]" />
        <span className="text-sm font-bold text-slate-100">Aktif Takip Edilenler</span>
        <span className="rounded-full bg-[#60E0B1]/15 px-2 text-[11px] font-bold text-[#60E0B1]">{live.length}</span>
      </div>
      <div className="custom-scrollbar flex-1 space-y-1 overflow-y-auto px-2 pb-3">
        {[...live, ...offline].map((card) => (
          <DrawerRow key={card.channel_name} card={card} />
        ))}
      </div>
    </aside>
  );
}

export function ChannelsView() {
  const top = useAppStore((s) => s.topTrChannels);
  const playChannel = useAppStore((s) => s.playChannel);
  return (
    <section data-testid="channels-view" className="custom-scrollbar h-full overflow-y-auto bg-[#101318] p-6">
      <div className="mb-5 flex items-center gap-2">
        <Tv className="h-5 w-5 text-[#60E0B1]" />
        <h1 className="text-base font-bold text-slate-100">Kick Türkiye · Anlık En Çok İzlenen 12 Kanal</h1>
      </div>
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
        {top.map((card) => (
          <button
            type="button"
            key={card.channel_name}
            onClick={() => void playChannel(card)}
            className="rounded-2xl border border-[#2E3542]/60 bg-[#151921] p-4 text-left hover:border-[#60E0B1]/50"
          >
            <div className="truncate text-sm font-bold text-slate-100">{card.channel_name}</div>
            <div className="truncate text-xs text-slate-400">{card.title || "Canlı Yayın"}</div>
          </button>
        ))}
      </div>
    </section>
  );
}

export function SquadView() {
  return <section data-testid="squad-view" className="h-full w-full" />;
}

export function ChatPanel() {
  const open = useAppStore((s) => s.isChatDrawerOpen);
  if (!open) return null;
  return (
    <aside data-testid="chat-panel" className="w-[340px] shrink-0 border-l border-[#2E3542]/50 bg-[#101318]" />
  );
}
