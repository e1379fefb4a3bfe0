// A box on the page that stands in for one player slot's native video window:
// the window follows the box's rectangle on screen and the surface's `visible`
// property. Behind the page (the default) a shown surface makes the page
// see-through over it; above the page (`aboveParent`) the window floats over
// the main window and lets the mouse through to the box.

import {
  useLayoutEffect,
  useRef,
  useState,
  type MouseEventHandler,
  type ReactNode,
  type WheelEventHandler,
} from "react";
import { BackendApi, type BackendApiType, type Unlisten } from "../../lib/backend";
import { acquireTransparency, releaseTransparency } from "./transparency";
import { pictureRect, type Shape } from "../../lib/pictureBox";

export interface NativeVideoSurfaceProps {
  slotId?: string;
  visible: boolean;
  aboveParent?: boolean;
  // CSS pixels by which the native window stays inside the box on every side.
  inset?: number;
  // The picture's shape, when the window must be exactly that shape (no bars
  // beside the picture): it takes the largest such rectangle of whole CSS
  // pixels inside the box less the inset (see pictureRect).
  pictureShape?: Shape;
  className?: string;
  onClick?: MouseEventHandler<HTMLDivElement>;
  onDoubleClick?: MouseEventHandler<HTMLDivElement>;
  onMouseMove?: MouseEventHandler<HTMLDivElement>;
  onMouseLeave?: MouseEventHandler<HTMLDivElement>;
  onWheel?: WheelEventHandler<HTMLDivElement>;
  children?: ReactNode;
  api?: Pick<BackendApiType, "mpvSetBounds" | "mpvSetVisible" | "onWindowDpiChanged">;
}

interface Bounds {
  x: number;
  y: number;
  w: number;
  h: number;
  scale: number;
  above: boolean;
}

const round2 = (v: number) => Math.round(v * 100) / 100;
const ignore = () => {};

// The box's rectangle in CSS pixels, less `inset` on every side, rounded to
// 0.01, with the device pixel ratio. With `shape`, the rectangle of that
// shape pictureRect gives instead.
export function measure(el: Element, win: Window = window, inset = 0, shape?: Shape): Omit<Bounds, "above"> {
  const r = el.getBoundingClientRect();
  if (shape) return { ...pictureRect(r, inset, shape), scale: win.devicePixelRatio || 1 };
  return {
    x: round2(r.left + inset),
    y: round2(r.top + inset),
    w: Math.max(0, round2(r.width - 2 * inset)),
    h: Math.max(0, round2(r.height - 2 * inset)),
    scale: win.devicePixelRatio || 1,
  };
}

const sameBounds = (a: Bounds | null, b: Bounds) =>
  a !== null && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h && a.scale === b.scale && a.above === b.above;

export default function NativeVideoSurface({
  slotId = "main",
  visible,
  aboveParent = false,
  inset = 0,
  pictureShape,
  className = "",
  onClick,
  onDoubleClick,
  onMouseMove,
  onMouseLeave,
  onWheel,
  children,
  api = BackendApi,
}: NativeVideoSurfaceProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const [shown, setShownState] = useState(false);
  // What the asynchronous answers and the tracker read: always the latest values.
  const live = useRef({
    visible,
    aboveParent,
    inset,
    pictureShape,
    shown: false,
    lastBounds: null as Bounds | null,
    generation: 0,
    showInFlight: false,
    mounted: false,
  });
  const setShown = (value: boolean) => {
    live.current.shown = value;
    setShownState(value);
  };

  useLayoutEffect(() => {
    live.current.visible = visible;
    live.current.aboveParent = aboveParent;
    live.current.inset = inset;
    live.current.pictureShape = pictureShape;
  });

  useLayoutEffect(() => {
    live.current.mounted = true;
    return () => {
      live.current.mounted = false;
    };
  }, []);

  const seeThrough = visible && !aboveParent && shown;
  useLayoutEffect(() => {
    if (!seeThrough) return undefined;
    acquireTransparency();
    return () => releaseTransparency();
  }, [seeThrough]);

  // A show attempt for the current properties.
  useLayoutEffect(() => {
    const s = live.current;
    const generation = ++s.generation;
    s.showInFlight = false;
    setShown(false);
    if (!visible) {
      api.mpvSetVisible(false, slotId, false).catch(ignore);
      return;
    }
    const box = boxRef.current;
    if (!box || !box.isConnected) return;
    const m = measure(box, window, inset, pictureShape);
    if (m.w <= 0 || m.h <= 0) return;
    s.lastBounds = { ...m, above: aboveParent };
    s.showInFlight = true;
    const current = () =>
      s.mounted && s.generation === generation && s.visible === visible && s.aboveParent === aboveParent;
    api
      .mpvSetBounds(m.x, m.y, m.w, m.h, m.scale, slotId, aboveParent)
      .then(() => {
        if (!current()) return undefined;
        return api.mpvSetVisible(true, slotId, aboveParent).then(() => {
          if (current() && !aboveParent) setShown(true);
        });
      })
      .catch(ignore)
      .finally(() => {
        if (s.generation === generation) s.showInFlight = false;
      });
  }, [visible, slotId, aboveParent, inset, pictureShape?.w, pictureShape?.h]); // eslint-disable-line react-hooks/exhaustive-deps

  // The tracker: keeps the window's rectangle in step with the box.
  useLayoutEffect(() => {
    const s = live.current;
    const box = boxRef.current;
    let torn = false;
    let frame = 0;
    let unlistenDpi: Unlisten | null = null;

    const measureNow = () => {
      frame = 0;
      if (torn || !box) return;
      const above = s.aboveParent;
      const m: Bounds = { ...measure(box, window, s.inset, s.pictureShape), above };
      const unchanged = sameBounds(s.lastBounds, m);
      if (m.w <= 0 || m.h <= 0) {
        // A collapsed box is never shown: an outstanding show attempt is void too.
        if (s.showInFlight) {
          s.generation += 1;
          s.showInFlight = false;
        }
        if (s.shown) setShown(false);
        if (unchanged) return;
        s.lastBounds = m;
        api.mpvSetBounds(m.x, m.y, m.w, m.h, m.scale, slotId, above).catch(ignore);
        return;
      }
      const needsShow = s.visible && !above && !s.shown;
      if (unchanged && (!needsShow || s.showInFlight)) return;
      s.lastBounds = m;
      if (!needsShow) {
        api.mpvSetBounds(m.x, m.y, m.w, m.h, m.scale, slotId, above).catch(ignore);
        return;
      }
      const generation = ++s.generation;
      s.showInFlight = true;
      const current = () => !torn && s.generation === generation && s.visible && !s.aboveParent;
      api
        .mpvSetBounds(m.x, m.y, m.w, m.h, m.scale, slotId, false)
        .then(() => {
          if (!current()) return undefined;
          return api.mpvSetVisible(true, slotId, false).then(() => {
            if (current()) setShown(true);
          });
        })
        .catch(ignore)
        .finally(() => {
          if (s.generation === generation) s.showInFlight = false;
        });
    };

    const schedule = () => {
      if (torn || frame !== 0) return;
      frame = requestAnimationFrame(measureNow);
    };

    const observer = new ResizeObserver(schedule);
    const watched = new Set<Element>();
    if (box) {
      watched.add(box);
      if (box.parentElement) watched.add(box.parentElement);
      const main = box.closest("main");
      if (main) watched.add(main);
    }
    watched.add(document.documentElement);
    for (const el of watched) observer.observe(el);
    window.addEventListener("resize", schedule);
    window.addEventListener("scroll", schedule, true);
    api
      .onWindowDpiChanged(() => {
        s.lastBounds = null;
        schedule();
      })
      .then((unlisten) => {
        if (torn) unlisten();
        else unlistenDpi = unlisten;
      })
      .catch(ignore);
    schedule();

    return () => {
      torn = true;
      if (frame !== 0) cancelAnimationFrame(frame);
      frame = 0;
      observer.disconnect();
      window.removeEventListener("resize", schedule);
      window.removeEventListener("scroll", schedule, true);
      unlistenDpi?.();
      s.lastBounds = null;
      s.showInFlight = false;
      api.mpvSetVisible(false, slotId, false).catch(ignore);
    };
  }, [slotId]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div
      ref={boxRef}
      data-testid="video-surface"
      data-slot={slotId}
      data-shown={seeThrough}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onMouseMove={onMouseMove}
      onMouseLeave={onMouseLeave}
      onWheel={onWheel}
      className={`relative h-full w-full ${seeThrough ? "bg-transparent" : "bg-[#0B0D11]"} ${className}`}
    >
      {children}
    </div>
  );
}
