// The player header's quality menu, drawn by the page in its own colours (the
// web view's drop-down is a white toolkit list): a button that names the
// choice and, under it, the list "Oto Kalite" and the stream's levels, the
// current choice marked. While the automatic choice plays, its row also says
// what it plays now, once the player knows.
//
// Keyboard: the button opens the list with Enter, Space or an arrow key, on
// the current choice; the arrows, Home and End move, Enter or Space picks,
// Escape or Tab closes it and the focus stays on (goes back to) the button.
// The keys it uses stop here: the player's own shortcuts (Space pauses, the
// arrows seek) wait until the menu is closed.

import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useDismiss } from "../lib/dismiss";
import type { LevelOption } from "./player/playerController";
import { Tip } from "./Tip";

export const AUTO_LEVEL = -1;
export const AUTO_LABEL = "Oto Kalite";
const TITLE = "Yayın Kalitesi";

export interface QualityMenuProps {
  levels: LevelOption[];
  chosen: number;
  // What the automatic choice plays now ("720p60"); empty while not known.
  autoNow: string;
  onChoose: (level: number) => void;
}

export default function QualityMenu({ levels, chosen, autoNow, onChoose }: QualityMenuProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const rows = [{ index: AUTO_LEVEL, label: AUTO_LABEL }, ...levels];
  const current = rows.find((row) => row.index === chosen) ?? rows[0];

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  useDismiss(open, () => close(true), [button, list]);

  // Opened: the focus goes to the current choice.
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  }, [open]);

  const options = () => [...(list.current?.querySelectorAll<HTMLElement>("[role=option]") ?? [])];
  const moveFocus = (to: (at: number, count: number) => number) => {
    const all = options();
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    all[Math.max(0, Math.min(all.length - 1, to(at, all.length)))].focus();
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      e.stopPropagation();
      setOpen(true);
    }
  };
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    let handled = true;
    if (e.key === "ArrowDown") moveFocus((at) => at + 1);
    else if (e.key === "ArrowUp") moveFocus((at) => (at < 0 ? 0 : at - 1));
    else if (e.key === "Home") moveFocus(() => 0);
    else if (e.key === "End") moveFocus((_, count) => count - 1);
    else if (e.key === "Tab") close(true);
    else if (e.key === "Enter" || e.key === " ") {
      const at = options().indexOf(document.activeElement as HTMLElement);
      if (at >= 0) {
        onChoose(rows[at].index);
        close(true);
      }
    } else handled = e.key === "ArrowLeft" || e.key === "ArrowRight";
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return (
    <div className="relative shrink-0">
      <Tip text={TITLE}>
      <button
        ref={button}
        type="button"
        data-testid="quality-select"
        data-heading="quality-select"
        data-value={current.index}
        aria-label={`${TITLE}: ${current.label}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
        onKeyDown={onButtonKey}
        className={`flex h-8 items-center gap-1 whitespace-nowrap rounded-lg border bg-[#1B202A] pl-2 pr-1.5 text-[11px] font-semibold text-slate-200 outline-none transition-colors hover:text-[#60E0B1] focus-visible:border-[#60E0B1] ${
          open ? "border-[#60E0B1]" : "border-[#2E3542]"
        }`}
      >
        {/* As wide as the widest name, as a drop-down is: a new choice moves nothing beside it. */}
        <span className="grid">
          {rows.map((row) => (
            <span
              key={row.index}
              data-testid={row.index === current.index ? "quality-current" : undefined}
              aria-hidden={row.index !== current.index}
              className={`col-start-1 row-start-1 ${row.index === current.index ? "" : "invisible"}`}
            >
              {row.label}
            </span>
          ))}
        </span>
        <ChevronDown className={`h-3.5 w-3.5 text-slate-400 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      </Tip>
      {open && (
        <div
          ref={list}
          role="listbox"
          aria-label={TITLE}
          data-testid="quality-menu"
          onKeyDown={onListKey}
          className="absolute right-0 top-full z-50 mt-1 min-w-[168px] rounded-xl border border-[#2E3542]/80 bg-[#151921] p-1 shadow-[0_12px_32px_rgba(0,0,0,0.6)]"
        >
          <div className="px-2.5 pb-1 pt-1.5 text-[10px] font-bold uppercase tracking-wider text-slate-500">{TITLE}</div>
          {rows.map((row) => {
            const selected = row.index === current.index;
            return (
              <button
                key={row.index}
                type="button"
                role="option"
                tabIndex={-1}
                aria-selected={selected}
                data-testid="quality-option"
                data-level={row.index}
                onClick={() => {
                  onChoose(row.index);
                  close(true);
                }}
                className={`flex w-full items-center gap-2 whitespace-nowrap rounded-lg px-2.5 py-1.5 text-left text-[11px] font-semibold outline-none hover:bg-[#1B202A] focus:bg-[#1B202A] ${
                  selected ? "text-[#60E0B1]" : "text-slate-200"
                }`}
              >
                <Check data-testid={selected ? "quality-mark" : undefined} className={`h-3.5 w-3.5 shrink-0 ${selected ? "" : "invisible"}`} />
                <span>{row.label}</span>
                {row.index === AUTO_LEVEL && autoNow !== "" && (
                  <span data-testid="quality-auto-now" className="ml-auto pl-3 text-[10px] font-semibold text-slate-400">
                    {autoNow}
                  </span>
                )}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
