import { describe, expect, it } from "vitest";
import {
  FONT_RANGE,
  WIDTH_RANGE,
  clampRect,
  defaultRect,
  dockedWidthAt,
  dragRect,
  emoteHeightFor,
  afterScroll,
  isAtBottom,
  newLineCount,
  ScrollIntent,
  scrollsUp,
  USER_SCROLL_MS,
  readKey,
  stampSizeFor,
  storedRect,
  storedSize,
  writeKey,
  type DragEdge,
  type Rect,
} from "./chatLayout";

describe("stored sizes", () => {
  it.each([
    [null, 350],
    ["", 350],
    ["700", 620],
    ["259.6", 260],
    ["100", 260],
    ["480", 480],
    ["geniş", 350],
    ["Infinity", 350],
    ["NaN", 350],
    ["1e3", 620],
  ])("width %j -> %s", (raw, width) => {
    expect(storedSize(raw, WIDTH_RANGE)).toBe(width);
  });

  it.each([
    [null, 13],
    ["25", 20],
    ["10.4", 11],
    ["14.5", 15],
    ["büyük", 13],
  ])("font size %j -> %s", (raw, size) => {
    expect(storedSize(raw, FONT_RANGE)).toBe(size);
  });

  it("a storage that throws reads as absent and ignores writes", () => {
    const broken = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    expect(readKey(broken, "vntr_chat_width")).toBeNull();
    expect(() => writeKey(broken, "vntr_chat_width", "400")).not.toThrow();
    expect(readKey(null, "vntr_chat_width")).toBeNull();
  });

  it.each([
    [13, 21, 11],
    [11, 18, 10],
    [20, 33, 18],
  ])("font %s: emotes %s px, time stamps %s px", (font, emote, stamp) => {
    expect(emoteHeightFor(font)).toBe(emote);
    expect(stampSizeFor(font)).toBe(stamp);
  });
});

describe("floating rectangle", () => {
  const win = { width: 1280, height: 720 };

  it.each([
    [null, { x: 904, y: 130, width: 356, height: 460 }],
    [win, { x: 904, y: 130, width: 356, height: 460 }],
    [{ width: 1920, height: 1080 }, { x: 1544, y: 310, width: 356, height: 460 }],
    [{ width: 300, height: 200 }, { x: 16, y: 24, width: 356, height: 170 }],
  ])("default for %j", (size, rect) => {
    expect(defaultRect(size)).toEqual(rect);
  });

  it.each<[string, Rect, { width: number; height: number } | null, Rect]>([
    ["too wide", { x: 10, y: 10, width: 1000, height: 300 }, win, { x: 10, y: 10, width: 760, height: 300 }],
    ["too narrow and low", { x: 10, y: 10, width: 100, height: 50 }, win, { x: 10, y: 10, width: 220, height: 170 }],
    ["off to the right and bottom", { x: 5000, y: 5000, width: 356, height: 460 }, win, { x: 916, y: 252, width: 356, height: 460 }],
    ["off to the left and top", { x: -50, y: -9, width: 356, height: 460 }, win, { x: 8, y: 8, width: 356, height: 460 }],
    ["fractions", { x: 10.4, y: 10.6, width: 300.5, height: 200.2 }, win, { x: 10, y: 11, width: 301, height: 200 }],
    ["tiny window", { x: 100, y: 100, width: 500, height: 500 }, { width: 100, height: 100 }, { x: 16, y: 24, width: 296, height: 208 }],
    ["no window", { x: 2000, y: 10, width: 356, height: 460 }, null, { x: 916, y: 10, width: 356, height: 460 }],
  ])("%s", (_, rect, size, expected) => {
    expect(clampRect(rect, size)).toEqual(expected);
  });

  it.each<[string, string | null, Rect]>([
    ["absent", null, { x: 904, y: 130, width: 356, height: 460 }],
    ["width 1000", JSON.stringify({ x: 20, y: 30, width: 1000, height: 300 }), { x: 20, y: 30, width: 760, height: 300 }],
    ["missing height", JSON.stringify({ x: 20, y: 30, width: 300 }), { x: 904, y: 130, width: 356, height: 460 }],
    ["height as text", JSON.stringify({ x: 20, y: 30, width: 300, height: "300" }), { x: 904, y: 130, width: 356, height: 460 }],
    ["not JSON", "{x:1", { x: 904, y: 130, width: 356, height: 460 }],
    ["null", "null", { x: 904, y: 130, width: 356, height: 460 }],
  ])("stored %s", (_, raw, expected) => {
    expect(storedRect(raw, win)).toEqual(expected);
  });
});

describe("drags", () => {
  it.each([
    [350, 1000, 900, 450],
    [350, 1000, 1050, 300],
    [350, 1000, 1200, 260],
    [350, 1000, 400, 620],
    [350, 1000, 999.6, 350],
  ])("docked width from %s, pointer %s -> %s gives %s", (start, from, to, width) => {
    expect(dockedWidthAt(start, from, to)).toBe(width);
  });

  it.each([
    // a window with room for 276 px of chat beside the video
    [276, 350, 1000, 400, 276],
    [276, 276, 1000, 1050, 260],
    // less room than the panel's least width: the least width
    [200, 276, 1000, 900, 260],
    // more room than the panel's own limit: the limit
    [900, 350, 1000, 400, 620],
  ])("with room for %s, from %s, pointer %s -> %s gives %s", (max, start, from, to, width) => {
    expect(dockedWidthAt(start, from, to, max)).toBe(width);
  });

  const win = { width: 1280, height: 720 };
  const start: Rect = { x: 600, y: 100, width: 356, height: 400 };
  it.each<[DragEdge, number, number, Rect]>([
    ["move", 50, -20, { x: 650, y: 80, width: 356, height: 400 }],
    ["move", 5000, 5000, { x: 916, y: 312, width: 356, height: 400 }],
    ["e", 44, 30, { x: 600, y: 100, width: 400, height: 400 }],
    ["e", -300, 0, { x: 600, y: 100, width: 220, height: 400 }],
    ["s", 10, 60, { x: 600, y: 100, width: 356, height: 460 }],
    ["s", 0, -500, { x: 600, y: 100, width: 356, height: 170 }],
    ["se", 44, 60, { x: 600, y: 100, width: 400, height: 460 }],
    ["w", -100, 0, { x: 500, y: 100, width: 456, height: 400 }],
    // The west edge stops at 220 wide; the right edge stays at 956.
    ["w", 200, 0, { x: 736, y: 100, width: 220, height: 400 }],
    ["w", 900, 0, { x: 736, y: 100, width: 220, height: 400 }],
    ["sw", 100, 20, { x: 700, y: 100, width: 256, height: 420 }],
  ])("%s by (%s, %s)", (edge, dx, dy, expected) => {
    const r = dragRect(start, edge, dx, dy, win);
    expect(r).toEqual(expected);
    if (edge === "w") expect(r.x + r.width).toBe(start.x + start.width);
  });

  it("leaves the start rectangle as it was", () => {
    const copy = { ...start };
    dragRect(start, "sw", 10, 10, win);
    expect(start).toEqual(copy);
  });
});

describe("following the newest line", () => {
  it.each([
    [1000, 600, 340, false],
    [1000, 601, 340, true],
    [1000, 600, 341, true],
    [1000, 599, 341, false],
    [1000, 500, 340, false],
    [300, 0, 340, true],
  ])("scroll height %s, top %s, visible %s -> %s", (sh, top, ch, following) => {
    expect(isAtBottom(sh, top, ch)).toBe(following);
  });

  const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => ({ id: `m${from + i}` }));
  it.each<[string, string | null, number, { id: string }[], number]>([
    ["grown by three", "m5", 5, lines(1, 8), 3],
    ["full list, oldest dropped for each new one", "m400", 400, lines(4, 403), 3],
    ["nothing new", "m5", 5, lines(1, 5), 0],
    ["first lines", null, 0, lines(1, 2), 2],
    ["cleared", "m5", 5, [], 0],
    ["replaced by another channel's lines", "m5", 5, [{ id: "x1" }, { id: "x2" }, { id: "x3" }, { id: "x4" }, { id: "x5" }, { id: "x6" }], 1],
  ])("%s", (_, lastId, previous, now, added) => {
    expect(newLineCount(lastId, previous, now)).toBe(added);
  });
});

describe("only the user's own scroll stops following", () => {
  it.each<[string, boolean, boolean, boolean, boolean, boolean]>([
    // following, at end, by the user -> following, back to the end
    ["lines grew under a following list", true, false, false, true, true],
    ["the user scrolled up", true, false, true, false, false],
    ["the user came back to the end", false, true, true, true, false],
    ["a list scrolled up reaches its end by itself", false, true, false, true, false],
    ["a list scrolled up moves on", false, false, false, false, false],
    ["at the end, following", true, true, false, true, false],
  ])("%s", (_, following, atEnd, byUser, nowFollowing, backToEnd) => {
    expect(afterScroll(following, atEnd, byUser)).toEqual({ following: nowFollowing, backToEnd });
  });

  it("a wheel turn or a key counts for a while; a key another handler took counts not", () => {
    const intent = new ScrollIntent();
    expect(intent.active(0)).toBe(false);
    intent.wheel(100);
    expect(intent.active(100 + USER_SCROLL_MS)).toBe(true);
    expect(intent.active(101 + USER_SCROLL_MS)).toBe(false);
    const key = { defaultPrevented: false };
    intent.key(5000, key);
    expect(intent.active(5000 + USER_SCROLL_MS)).toBe(true);
    expect(intent.active(5001 + USER_SCROLL_MS)).toBe(false);
    // Taken by the player (Shift+Space pauses it) after the list heard it: no scroll of the list.
    const taken = { defaultPrevented: false };
    intent.key(9000, taken);
    taken.defaultPrevented = true;
    expect(intent.active(9001)).toBe(false);
  });

  // A press at (10, 10), the pointer moved to `to`, then released at 20,000.
  it.each<[string, boolean, [number, number], boolean]>([
    ["a click on a name", false, [10, 10], false],
    ["a click that shook by a few pixels", false, [14, 7], false],
    ["a selection dragged up", false, [10, -40], true],
    ["a selection dragged sideways", false, [15, 10], true],
    ["the scroll bar held", true, [10, 10], true],
  ])("%s: counts while held and a while after: %s", (_, onScrollBar, [x, y], counts) => {
    const intent = new ScrollIntent();
    intent.press(10, 10, onScrollBar);
    intent.move(x, y);
    expect(intent.active(10_000)).toBe(counts);
    intent.release(20_000);
    expect(intent.active(20_000 + USER_SCROLL_MS)).toBe(counts);
    expect(intent.active(20_001 + USER_SCROLL_MS)).toBe(false);
  });

  it("a release with no press before it (a press elsewhere) gives nothing", () => {
    const intent = new ScrollIntent();
    intent.move(0, 500);
    intent.release(70_000);
    expect(intent.active(70_001)).toBe(false);
  });

  it.each<[string, boolean, boolean]>([
    ["ArrowUp", false, true],
    ["PageUp", false, true],
    ["Home", false, true],
    [" ", true, true],
    [" ", false, false],
    ["ArrowDown", false, false],
    ["End", false, false],
    ["a", false, false],
  ])("key %j (shift %s) scrolls up: %s", (key, shift, up) => {
    expect(scrollsUp(key, shift)).toBe(up);
  });
});
