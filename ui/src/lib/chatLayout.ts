// Sizes and positions of the chat panel: the stored view settings, the
// floating box's rectangle with its clamp, the width and move/resize drags, and
// the rule that decides whether the list follows the newest line.

export const CHAT_WIDTH_KEY = "vntr_chat_width";
export const CHAT_FONT_KEY = "vntr_chat_font_size";
export const CHAT_RECT_KEY = "vntr_fs_chat_rect";
export const RECENT_EMOTES_KEY = "vntr_recent_emotes";

export const WIDTH_RANGE = { min: 260, max: 620, fallback: 350 } as const;
export const FONT_RANGE = { min: 11, max: 20, fallback: 13 } as const;
export const FOLLOW_SLACK_PX = 60;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowSize {
  width: number;
  height: number;
}

// The small part of local storage the panel uses.
export type KeyStore = Pick<Storage, "getItem" | "setItem">;

// Storage that may be missing or may throw: a failure reads as an absent key.
export function readKey(store: KeyStore | null | undefined, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

// A failed write is ignored.
export function writeKey(store: KeyStore | null | undefined, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // The setting just is not kept.
  }
}

// The page's own local storage, or none where it cannot be reached.
export function pageStorage(): KeyStore | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

// A stored width or font size: absent or empty gives the fallback; a finite
// number is rounded and clamped; anything else gives the fallback.
export function storedSize(raw: string | null, range: { min: number; max: number; fallback: number }): number {
  if (raw === null || raw === "") return range.fallback;
  const n = Number(raw);
  if (!Number.isFinite(n)) return range.fallback;
  return clamp(Math.round(n), range.min, range.max);
}

function windowBox(win: WindowSize | null): { W: number; H: number } {
  if (!win) return { W: 1280, H: 720 };
  return { W: Math.max(320, win.width), H: Math.max(240, win.height) };
}

// Keeps the floating box inside the window and within its size limits.
export function clampRect(rect: Rect, win: WindowSize | null): Rect {
  const { W, H } = windowBox(win);
  const width = Math.min(Math.min(760, W - 24), Math.max(220, rect.width));
  const height = Math.min(Math.max(170, H - 32), Math.max(170, rect.height));
  const x = Math.min(Math.max(8, rect.x), Math.max(8, W - width - 8));
  const y = Math.min(Math.max(8, rect.y), Math.max(8, H - height - 8));
  return { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) };
}

// The floating box's first place: near the right edge, centred in height.
export function defaultRect(win: WindowSize | null): Rect {
  const W = win ? win.width : 1280;
  const H = win ? win.height : 720;
  return {
    x: Math.max(16, W - 376),
    y: Math.max(24, Math.round((H - 460) / 2)),
    width: 356,
    height: Math.min(460, Math.max(170, H - 80)),
  };
}

// The stored rectangle when it holds four numbers, else the default; clamped either way.
export function storedRect(raw: string | null, win: WindowSize | null): Rect {
  let rect = defaultRect(win);
  if (raw !== null) {
    try {
      const v = JSON.parse(raw) as Record<string, unknown> | null;
      const num = (k: string) => (v && typeof v === "object" ? v[k] : undefined);
      if (["x", "y", "width", "height"].every((k) => typeof num(k) === "number")) {
        rect = { x: num("x") as number, y: num("y") as number, width: num("width") as number, height: num("height") as number };
      }
    } catch {
      // Not JSON: the default stays.
    }
  }
  return clampRect(rect, win);
}

// The docked width while its handle is dragged: dragging left widens the
// panel, up to `max` where the window leaves less room than the panel's own limit.
export function dockedWidthAt(startWidth: number, startX: number, x: number, max: number = WIDTH_RANGE.max): number {
  const upper = clamp(max, WIDTH_RANGE.min, WIDTH_RANGE.max);
  return clamp(Math.round(startWidth + startX - x), WIDTH_RANGE.min, upper);
}

export type DragEdge = "move" | "e" | "w" | "s" | "se" | "sw";

export const DRAG_CURSOR: Record<DragEdge, string> = {
  move: "move",
  e: "ew-resize",
  w: "ew-resize",
  s: "ns-resize",
  se: "nwse-resize",
  sw: "nesw-resize",
};

// The floating box after the pointer travelled (dx, dy) since the drag began
// on `edge`. A west edge moves the left side only, so the right side stays put
// and the box never gets narrower than 220.
export function dragRect(start: Rect, edge: DragEdge, dx: number, dy: number, win: WindowSize | null): Rect {
  const r = { ...start };
  if (edge === "move") {
    r.x += dx;
    r.y += dy;
  } else {
    if (edge === "e" || edge === "se") r.width = Math.max(220, r.width + dx);
    if (edge === "s" || edge === "se" || edge === "sw") r.height = Math.max(170, r.height + dy);
    if (edge === "w" || edge === "sw") {
      const shift = Math.min(dx, r.width - 220);
      r.x += shift;
      r.width -= shift;
    }
  }
  return clampRect(r, win);
}

// The list follows the newest line while its end is less than 60 px away.
export function isAtBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < FOLLOW_SLACK_PX;
}

// How long after the user's last wheel turn, key or drag on the list a
// scroll of it still counts as theirs: the engine plays a wheel turn or a
// key's scroll out over a few frames.
export const USER_SCROLL_MS = 1000;

// How far the pointer moves while pressed before the press is a drag (a
// selection pulled past the list's edge, which scrolls it), not a click.
export const DRAG_START_PX = 4;

// Keys that scroll a list up.
export function scrollsUp(key: string, shiftKey: boolean): boolean {
  return key === "ArrowUp" || key === "PageUp" || key === "Home" || (key === " " && shiftKey);
}

// Whether the user is moving the list themselves. Only input that moves it
// counts: a wheel turn up over it, a key that scrolls up while it has the
// focus (unless another handler took the key), its scroll bar held, or a press
// on it dragged; each until USER_SCROLL_MS after it (after the release for a
// press). A press that stays put is a click (a name, a reply) and counts not.
export class ScrollIntent {
  private until = Number.NEGATIVE_INFINITY;
  private keyUntil = Number.NEGATIVE_INFINITY;
  private lastKey: { readonly defaultPrevented: boolean } | null = null;
  private held: { x: number; y: number; drag: boolean } | null = null;

  wheel(now: number): void {
    this.until = now + USER_SCROLL_MS;
  }

  // The key's event is kept: whether a handler took it is known only once it
  // has gone through them all, before the scroll it makes.
  key(now: number, event: { readonly defaultPrevented: boolean }): void {
    this.keyUntil = now + USER_SCROLL_MS;
    this.lastKey = event;
  }

  press(x: number, y: number, onScrollBar: boolean): void {
    this.held = { x, y, drag: onScrollBar };
  }

  move(x: number, y: number): void {
    const held = this.held;
    if (!held || held.drag) return;
    if (Math.abs(x - held.x) > DRAG_START_PX || Math.abs(y - held.y) > DRAG_START_PX) held.drag = true;
  }

  release(now: number): void {
    if (this.held?.drag) this.until = Math.max(this.until, now + USER_SCROLL_MS);
    this.held = null;
  }

  active(now: number): boolean {
    if (this.held?.drag || now <= this.until) return true;
    return now <= this.keyUntil && this.lastKey !== null && !this.lastKey.defaultPrevented;
  }
}

// What a scroll of the list does to following. At its end the list follows
// (again). Away from it, only the user's own scroll stops following; any other
// (lines that grew after the list went to its end, a scroll event the engine
// delivers late, with figures of an older layout) sends the list back to its end.
export function afterScroll(
  following: boolean,
  atEnd: boolean,
  byUser: boolean,
): { following: boolean; backToEnd: boolean } {
  if (atEnd) return { following: true, backToEnd: false };
  if (following && !byUser) return { following: true, backToEnd: true };
  return { following: false, backToEnd: false };
}

// How many lines arrived since the list last held `previous` lines ending with
// the line `previousLastId`. Counted from that line, so that lines still count
// once the list is full and drops its oldest line for every new one; when that
// line is gone (the list was cleared or replaced) the growth of the count is used.
export function newLineCount(
  previousLastId: string | null,
  previous: number,
  lines: readonly { id: string }[],
): number {
  if (previousLastId !== null) {
    for (let i = lines.length - 1; i >= 0; i -= 1) {
      if (lines[i].id === previousLastId) return lines.length - 1 - i;
    }
  }
  return Math.max(0, lines.length - previous);
}

// Emote pictures in chat lines follow the font size; so do the time stamps.
export const emoteHeightFor = (fontSize: number) => Math.round(fontSize * 1.65);
export const stampSizeFor = (fontSize: number) => Math.max(10, fontSize - 2);
