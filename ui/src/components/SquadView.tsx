// The "squad" tab: a two-by-two multi-view, one player slot per cell, with
// the sound on one cell only. The cells' channels are kept in the
// configuration; which cell is heard is not.

import { LayoutGrid, Plus, Radio, RefreshCw, Sparkles, Volume2, VolumeX, X } from "lucide-react";
import { useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useDismiss } from "../lib/dismiss";
import { sameName } from "../lib/format";
import { SQUAD_CELLS, autoFillNames, cellMuted, squadPickerList, squadPickerSwitch, squadSlotId } from "../lib/squad";
import { useAppStore } from "../store/appStore";
import { ChannelAvatar } from "./ListParts";
import StreamPlayer from "./player/StreamPlayer";

const stop = (e: MouseEvent) => e.stopPropagation();

function CellButton(props: { testId: string; title: string; onClick: () => void; active?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      data-testid={props.testId}
      title={props.title}
      onClick={props.onClick}
      className={`rounded-md p-1.5 transition-colors hover:bg-white/15 ${props.active ? "text-[#60E0B1]" : "text-slate-200"}`}
    >
      {props.children}
    </button>
  );
}

function FilledCell({ index, name, reloadToken, onReload }: { index: number; name: string; reloadToken: number; onReload: () => void }) {
  const audioIndex = useAppStore((s) => s.activeSquadAudioIndex);
  const muted = useAppStore((s) => s.muted);
  const volume = useAppStore((s) => s.volume);
  const channels = useAppStore((s) => s.channels);
  const isUpdateModalOpen = useAppStore((s) => s.isUpdateModalOpen);
  const store = useAppStore.getState;
  const heard = index === audioIndex;
  const live = channels.some((c) => c.is_live && sameName(c.channel_name, name));
  const giveSound = () => store().setActiveSquadAudioIndex(index);
  return (
    <div
      data-testid={`squad-cell-${index}`}
      data-heard={heard}
      title={heard ? "Ses bu ekranda" : "Sesi bu ekrana vermek için tıkla"}
      onClick={giveSound}
      className="relative h-full w-full cursor-pointer overflow-hidden"
    >
      <StreamPlayer
        slotId={squadSlotId(index)}
        channelName={name}
        muted={cellMuted(index, audioIndex, muted)}
        volume={volume}
        showControls={false}
        surfaceVisible={!isUpdateModalOpen}
        reloadToken={reloadToken}
      />
      <div
        className={`pointer-events-none absolute inset-0 z-10 border-2 ${
          heard ? "border-[#60E0B1] shadow-[inset_0_0_24px_rgba(96,224,177,0.35)]" : "border-[#2E3542]/70"
        }`}
      />
      <div
        onClick={stop}
        className="absolute inset-x-0 top-0 z-20 flex h-9 cursor-default items-center gap-2 bg-gradient-to-b from-black/80 to-transparent px-2.5"
      >
        <span data-testid="squad-cell-name" className="min-w-0 truncate text-xs font-bold text-slate-100">
          {name}
        </span>
        {live && (
          <span className="flex items-center gap-1 rounded bg-rose-600 px-1.5 py-0.5 text-[9px] font-black text-white">
            <Radio className="h-2.5 w-2.5" />
            CANLI
          </span>
        )}
        <span className="ml-auto flex items-center gap-0.5">
          <CellButton testId="squad-sound" title={heard ? "Ses Açık (Odakta)" : "Sesi Bu Ekrana Ver"} onClick={giveSound} active={heard}>
            {heard ? <Volume2 className="h-3.5 w-3.5" /> : <VolumeX className="h-3.5 w-3.5" />}
          </CellButton>
          <CellButton testId="squad-reload" title="Yenile" onClick={onReload}>
            <RefreshCw className="h-3.5 w-3.5" />
          </CellButton>
          <CellButton testId="squad-remove" title="Kaldır" onClick={() => store().clearSquadSlot(index)}>
            <X className="h-3.5 w-3.5" />
          </CellButton>
        </span>
      </div>
    </div>
  );
}

function EmptyCell({ index, onPick }: { index: number; onPick: () => void }) {
  return (
    <button
      type="button"
      data-testid={`squad-empty-${index}`}
      onClick={onPick}
      className="m-3 flex h-[calc(100%-1.5rem)] w-[calc(100%-1.5rem)] flex-col items-center justify-center gap-2 rounded-2xl border-2 border-dashed border-[#2E3542] bg-[#13161C] text-slate-400 transition-colors hover:border-[#60E0B1]/50 hover:text-[#60E0B1]"
    >
      <Plus className="h-7 w-7" />
      <span className="text-sm font-bold text-slate-200">{index + 1}. Ekranı Ayarla</span>
      <span className="text-[11px] text-slate-500">Kanal seçmek için tıklayın</span>
    </button>
  );
}

function Picker({ cell, showAll, setShowAll, onClose }: { cell: number; showAll: boolean; setShowAll: (v: boolean) => void; onClose: () => void }) {
  const channels = useAppStore((s) => s.channels);
  const list = squadPickerList(channels, showAll);
  const switchText = squadPickerSwitch(channels, showAll);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(true, onClose, [box]);
  const pick = (name: string) => {
    useAppStore.getState().setSquadSlot(cell, name);
    onClose();
  };
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 backdrop-blur-sm">
      <div data-testid="squad-picker" ref={box} className="w-full max-w-sm overflow-hidden rounded-2xl border border-[#2E3542] bg-[#151921] shadow-2xl">
        <div className="flex items-center justify-between border-b border-[#2E3542]/60 px-4 py-3">
          <span className="text-sm font-bold text-slate-100">{cell + 1}. Ekrana Kanal Seç</span>
          <button type="button" data-testid="squad-picker-close" title="Kapat" onClick={onClose} className="rounded p-1 text-slate-400 hover:text-slate-100">
            <X className="h-4 w-4" />
          </button>
        </div>
        <div className="custom-scrollbar max-h-60 overflow-y-auto p-2">
          {list.map((c) => (
            <button
              key={c.channel_name}
              type="button"
              data-testid="squad-picker-entry"
              onClick={() => pick(c.channel_name)}
              className="flex w-full items-center gap-2.5 rounded-lg px-2 py-1.5 text-left hover:bg-white/5"
            >
              <ChannelAvatar name={c.channel_name} url={c.avatar_url} size={28} />
              <span className="min-w-0 flex-1 truncate text-sm text-slate-100">{c.channel_name}</span>
              {c.is_live && <span className="rounded bg-rose-600 px-1.5 py-0.5 text-[9px] font-black text-white">CANLI</span>}
            </button>
          ))}
        </div>
        {switchText !== null && (
          <button
            type="button"
            data-testid="squad-picker-switch"
            onClick={() => setShowAll(!showAll)}
            className="w-full border-t border-[#2E3542]/60 px-4 py-2.5 text-xs font-semibold text-[#60E0B1] hover:bg-white/5"
          >
            {switchText}
          </button>
        )}
      </div>
    </div>
  );
}

export default function SquadView() {
  const squadSlots = useAppStore((s) => s.squadSlots);
  const channels = useAppStore((s) => s.channels);
  const store = useAppStore.getState;
  const [pickerCell, setPickerCell] = useState<number | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [reloadTokens, setReloadTokens] = useState([0, 0, 0, 0]);

  const anyFilled = squadSlots.some((s) => s !== "");
  const anyLive = channels.some((c) => c.is_live);

  const autoFill = () => {
    autoFillNames(channels).forEach((name, i) => store().setSquadSlot(i, name));
  };
  const clearAll = () => {
    for (let i = 0; i < SQUAD_CELLS; i += 1) store().clearSquadSlot(i);
  };
  const reload = (i: number) => setReloadTokens((t) => t.map((v, j) => (j === i ? v + 1 : v)));

  return (
    <section data-testid="squad-view" className={`flex h-full w-full flex-col ${anyFilled ? "bg-transparent" : "bg-[#101318]"}`}>
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-[#2E3542]/60 bg-[#151921] px-4">
        <LayoutGrid className="h-4 w-4 text-[#60E0B1]" />
        <span className="text-xs font-black uppercase tracking-wide text-slate-100">Çoklu İzleme Stüdyosu (2x2 Squad)</span>
        <span className="ml-auto flex items-center gap-2">
          {anyLive && (
            <button
              type="button"
              data-testid="squad-autofill"
              title="Canlı kanallarla otomatik doldur"
              onClick={autoFill}
              className="flex items-center gap-1.5 rounded-lg bg-[#60E0B1]/15 px-3 py-1.5 text-[11px] font-bold text-[#60E0B1] hover:bg-[#60E0B1]/25"
            >
              <Sparkles className="h-3.5 w-3.5" />
              Canlıları Otomatik Yerleştir
            </button>
          )}
          <button
            type="button"
            data-testid="squad-clear"
            onClick={clearAll}
            className="rounded-lg border border-[#2E3542] px-3 py-1.5 text-[11px] font-bold text-slate-300 hover:text-rose-300"
          >
            Tümünü Temizle
          </button>
        </span>
      </div>
      <div className={`grid min-h-0 flex-1 grid-cols-2 grid-rows-2 ${anyFilled ? "bg-transparent" : "bg-[#0C0E12]"}`}>
        {squadSlots.slice(0, SQUAD_CELLS).map((name, i) => (
          // An empty cell is opaque margin to margin: with the grid see-through, nothing behind the window shows around its box.
          <div key={i} className={`min-h-0 min-w-0 border-4 border-[#0C0E12] ${name ? "" : "bg-[#0C0E12]"}`}>
            {name ? (
              <FilledCell index={i} name={name} reloadToken={reloadTokens[i]} onReload={() => reload(i)} />
            ) : (
              <EmptyCell index={i} onPick={() => setPickerCell(i)} />
            )}
          </div>
        ))}
      </div>
      {pickerCell !== null && (
        <Picker cell={pickerCell} showAll={showAll} setShowAll={setShowAll} onClose={() => setPickerCell(null)} />
      )}
    </section>
  );
}
