// A button's hint drawn by the page instead of the web view's own tooltip:
// the native one outlives a button that goes away until the mouse moves, and
// is cut at the window's edges. This one belongs to its button (it goes when
// the button goes or is pressed) and is placed inside the window: below the
// button when there is room, else above it, shifted sideways to fit; or, for
// the buttons of the sidebar at the window's left edge, to the button's right,
// shifted up or down to fit.
//
// The wrapper takes the hover, so a disabled button (which gets no pointer
// events of its own in every engine) still shows its hint; the button carries
// the text as its accessible name.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";

export const TIP_DELAY_MS = 500;
const GAP = 6;
const MARGIN = 4;

export type TipSide = "below" | "right";

const within = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));

// Where a tip of `size` goes for a button at `anchor` in a window of `view`.
export function placeTip(
  anchor: { left: number; top: number; width: number; height: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
  side: TipSide = "below",
): { left: number; top: number } {
  if (side === "right") {
    const middle = anchor.top + anchor.height / 2 - size.height / 2;
    return {
      left: within(anchor.left + anchor.width + GAP, MARGIN, view.width - MARGIN - size.width),
      top: within(middle, MARGIN, view.height - MARGIN - size.height),
    };
  }
  const below = anchor.top + anchor.height + GAP;
  const above = anchor.top - GAP - size.height;
  const top = below + size.height <= view.height - MARGIN || above < MARGIN ? below : above;
  const centred = anchor.left + anchor.width / 2 - size.width / 2;
  const left = Math.max(MARGIN, Math.min(centred, view.width - MARGIN - size.width));
  return { left, top: Math.max(MARGIN, Math.min(top, view.height - MARGIN - size.height)) };
}

function TipBox({ text, anchor, side }: { text: string; anchor: DOMRect; side: TipSide }) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    setPlace(
      placeTip(anchor, { width: rect.width, height: rect.height }, { width: window.innerWidth, height: window.innerHeight }, side),
    );
  }, [anchor, side]);
  const style: CSSProperties = place
    ? { left: place.left, top: place.top, maxWidth: `calc(100vw - ${2 * MARGIN}px)` }
    : { left: 0, top: 0, visibility: "hidden", maxWidth: `calc(100vw - ${2 * MARGIN}px)` };
  return createPortal(
    <div
      ref={box}
      role="tooltip"
      data-testid="tip"
      style={style}
      className="pointer-events-none fixed z-[100] w-max rounded-md border border-[#2E3542] bg-[#1B202A] px-2 py-1 text-[11px] font-medium text-slate-200 shadow-lg"
    >
      {text}
    </div>,
    document.body,
  );
}

export function Tip({
  text,
  className,
  side = "below",
  children,
}: {
  text: string;
  className?: string;
  side?: TipSide;
  children: ReactNode;
}) {
  const [anchor, setAnchor] = useState<DOMRect | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    clear();
    setAnchor(null);
  };
  useEffect(() => clear, []);
  return (
    <span
      className={className ?? "inline-flex"}
      onPointerEnter={(e) => {
        const el = e.currentTarget;
        clear();
        timer.current = setTimeout(() => {
          timer.current = null;
          setAnchor(el.getBoundingClientRect());
        }, TIP_DELAY_MS);
      }}
      onPointerLeave={hide}
      onPointerDown={hide}
    >
      {children}
      {anchor && <TipBox text={text} anchor={anchor} side={side} />}
    </span>
  );
}
