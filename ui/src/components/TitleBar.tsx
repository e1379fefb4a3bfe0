// The window's own title bar: drag area, product mark, the playing channel,
// the update banner in the middle while there is one, and the window buttons.

import { Copy, Minus, Radio, Square, X } from "lucide-react";
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { BackendApi } from "../lib/backend";
import { formatCount } from "../lib/format";
import { isLiveChannel } from "../lib/liveState";
import { APP_VERSION, PRODUCT_NAME } from "../lib/version";
import logo from "virtual:logo";
import { useAppStore } from "../store/appStore";
import { Tip } from "./Tip";
import UpdateBanner from "./UpdateBanner";
import { OWN_LAYER } from "../lib/layers";

const stop = (event: MouseEvent) => event.stopPropagation();

// A full-height window button whose presses never reach the drag region.
function WindowButton(props: {
  title: string;
  onClick: () => unknown;
  testId?: string;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <Tip text={props.title} className="flex">
      <button
        type="button"
        aria-label={props.title}
        data-testid={props.testId}
        onMouseDown={stop}
        onDoubleClick={stop}
        onClick={(e) => {
          stop(e);
          void props.onClick();
        }}
        className={`flex w-11 items-center justify-center text-slate-400 transition-colors ${
          props.danger ? "hover:bg-red-600 hover:text-white" : "hover:bg-[#1B202A] hover:text-slate-100"
        }`}
      >
        {props.children}
      </button>
    </Tip>
  );
}

export default function TitleBar() {
  const isPlaying = useAppStore((s) => s.isPlaying);
  const activeStream = useAppStore((s) => s.activeStream);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let mounted = true;
    BackendApi.isWindowMaximized()
      .then((value) => {
        if (mounted) setMaximized(value);
      })
      .catch(() => {});
    return () => {
      mounted = false;
    };
  }, []);

  const toggleMaximize = async () => {
    try {
      setMaximized(await BackendApi.toggleMaximize());
    } catch (e) {
      console.error("Maximize error:", e);
    }
  };
  const minimize = () => BackendApi.minimizeWindow().catch((e) => console.error("Minimize error:", e));
  const close = () => BackendApi.closeWindow().catch((e) => console.error("Close error:", e));
  const onDoubleClick = () => void toggleMaximize();

  // Live markers only for a channel that is live: the stream's own answer,
  // else what the channel's card says.
  const live = isLiveChannel(activeStream, activeChannel);
  const viewers = activeStream?.viewers ?? 0;
  // The playing channel's pill is the part of the mark that gives way to the
  // update banner in a narrow window; the name, logo and version never do.
  const channelShown = isPlaying && activeStream !== null;

  return (
    <header
      data-testid="title-bar"
      className={`relative z-50 flex h-10 shrink-0 items-center border-b border-[#2E3542]/50 bg-[#101318] px-3 ${OWN_LAYER}`}
    >
      <div
        data-drag-region
        data-testid="title-mark"
        onDoubleClick={onDoubleClick}
        className={`flex h-full items-center gap-2.5 ${channelShown ? "min-w-0 overflow-x-clip" : "shrink-0"}`}
      >
        <img
          src={logo}
          decoding="sync"
          alt={PRODUCT_NAME}
          draggable={false}
          className="pointer-events-none h-6 w-6 shrink-0 rounded-md shadow-[0_0_12px_rgba(96,224,177,0.35)]"
        />
        <span className="pointer-events-none shrink-0 text-xs font-bold uppercase tracking-[0.2em] text-[#60E0B1]">
          {PRODUCT_NAME.toLocaleUpperCase("tr-TR")}
        </span>
        <span className="pointer-events-none shrink-0 rounded-md border border-[#2E3542] bg-[#1B202A] px-1.5 py-0.5 text-[10px] font-semibold text-slate-400">
          v{APP_VERSION}
        </span>
        {isPlaying && activeStream && live && (
          <span
            data-testid="title-live"
            className="pointer-events-none ml-2 flex min-w-0 animate-pulse-3 items-center gap-1.5 rounded-full border border-[#60E0B1]/40 bg-[#60E0B1]/10 px-2.5 py-0.5 text-[11px] font-semibold text-[#60E0B1]"
          >
            <Radio className="h-3 w-3 shrink-0" />
            <span className="max-w-[200px] truncate">{activeStream.channel_name}</span>
            {viewers > 0 && <span className="shrink-0 text-slate-300">({formatCount(viewers)})</span>}
          </span>
        )}
        {isPlaying && activeStream && !live && (
          <span
            data-testid="title-channel"
            className="pointer-events-none ml-2 flex min-w-0 items-center gap-1.5 rounded-full border border-[#2E3542] bg-[#1B202A] px-2.5 py-0.5 text-[11px] font-semibold text-slate-300"
          >
            <span className="max-w-[200px] truncate">{activeStream.channel_name}</span>
          </span>
        )}
      </div>
      <div data-drag-region data-testid="title-drag" onDoubleClick={onDoubleClick} className="h-full min-w-2 flex-1" />
      <div data-testid="update-banner-place" className="flex h-full min-w-0 items-center overflow-x-clip">
        <UpdateBanner />
      </div>
      <div data-drag-region onDoubleClick={onDoubleClick} className="h-full min-w-2 flex-1" />
      <div data-testid="title-buttons" className="flex h-full shrink-0 items-stretch" onMouseDown={stop} onDoubleClick={stop}>
        <WindowButton title="Küçült" onClick={minimize}>
          <Minus className="h-4 w-4" />
        </WindowButton>
        <WindowButton
          testId="maximize-button"
          title={maximized ? "Aşağı Geri Getir" : "Ekranı Kapla"}
          onClick={toggleMaximize}
        >
          {maximized ? <Copy className="h-3.5 w-3.5 rotate-180" /> : <Square className="h-3.5 w-3.5" />}
        </WindowButton>
        <WindowButton title="Kapat" onClick={close} danger>
          <X className="h-4 w-4" />
        </WindowButton>
      </div>
    </header>
  );
}
