import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chooseVariant, formatClock, formatUptimeShort, onClockTick, pickDefaultVariant, streamUptimeSeconds } from "./playerTime";
import type { HlsVariant } from "./types";

describe("formatClock", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [75, "01:15"],
    [3599, "59:59"],
    [3600, "01:00:00"],
    [3725, "01:02:05"],
    [360_000, "100:00:00"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
    [Number.POSITIVE_INFINITY, "00:00"],
  ])("%s s -> %s", (secs, text) => {
    expect(formatClock(secs)).toBe(text);
  });
});

describe("formatUptimeShort", () => {
  it.each([
    [0, "<1dk"],
    [59, "<1dk"],
    [60, "1dk"],
    [300, "5dk"],
    [3599, "59dk"],
    [3600, "1sa"],
    [3720, "1sa 2dk"],
    [7200, "2sa"],
    [-1, "<1dk"],
    [Number.NaN, "<1dk"],
  ])("%s s -> %s", (secs, text) => {
    expect(formatUptimeShort(secs)).toBe(text);
  });
});

describe("streamUptimeSeconds", () => {
  const now = Date.parse("2025-03-01T12:00:00Z");
  it.each<[string | null | undefined, number | null | undefined, number]>([
    ["2025-03-01T11:00:00Z", null, 3600],
    ["2025-03-01T11:59:59.400Z", 99, 0], // rounds down to whole seconds
    ["2025-03-01T11:00:00+00:00", 5, 3600], // the start text wins over the fallback
    ["2025-02-22T12:00:01Z", null, 604_799], // just under seven days
    ["2025-02-22T12:00:00Z", 42.9, 42], // seven days or older: fallback, floored
    ["2025-03-01T12:00:10Z", 7, 7], // in the future: fallback
    ["not a date", 12.5, 12],
    ["", 3, 3],
    [null, -1, 0],
    [undefined, Number.NaN, 0],
    [null, undefined, 0],
    ["1970-01-01T00:00:00Z", 8, 8], // a zero time does not count
  ])("%s with fallback %s -> %s", (start, fallback, expected) => {
    expect(streamUptimeSeconds(start, fallback, now)).toBe(expected);
  });
});

const v = (index: number, height: number, label = `${height}p`): HlsVariant => ({
  index,
  label,
  height,
  url: `https://cdn.example/${index}.m3u8`,
});

describe("pickDefaultVariant and chooseVariant", () => {
  it.each<[string, HlsVariant[], number | null]>([
    ["1080 first", [v(0, 1080, "1080p60"), v(1, 720), v(2, 480)], 0],
    ["1080 after a taller one", [v(0, 1440), v(1, 1080), v(2, 720)], 1],
    ["720 when there is no 1080", [v(0, 936), v(1, 720), v(2, 480)], 1],
    ["the first 720 of two", [v(0, 936), v(1, 720, "720p60"), v(2, 720, "720p30")], 1],
    ["the first when neither", [v(0, 480), v(1, 360)], 0],
    ["none for an empty list", [], null],
  ])("%s", (_, list, index) => {
    expect(pickDefaultVariant(list)?.index ?? null).toBe(index);
    expect(chooseVariant(list, -1)?.index ?? null).toBe(index);
  });

  it("a fixed level takes the matching index, else the position, else none", () => {
    const shuffled = [v(2, 480), v(0, 1080), v(1, 720)];
    expect(chooseVariant(shuffled, 0)?.height).toBe(1080);
    expect(chooseVariant([v(5, 480), v(6, 360)], 1)?.height).toBe(360);
    expect(chooseVariant(shuffled, 7)).toBeNull();
    expect(chooseVariant([], 0)).toBeNull();
  });
});

// Clocks started at different moments change together, on the second, so the
// page draws once a second however many clocks it shows.
describe("clock ticks", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000);
  });
  afterEach(() => vi.useRealTimers());

  it("clocks started apart tick in the same task on each whole second, and stop when left", () => {
    const seen: [string, number][] = [];
    const tasks: number[] = [];
    let task = 0;
    const mark = (name: string) => (now: number) => {
      seen.push([name, now]);
      tasks.push(task);
    };
    vi.advanceTimersByTime(120);
    const leaveA = onClockTick(1000, mark("a"));
    vi.advanceTimersByTime(450);
    const leaveB = onClockTick(1000, mark("b"));
    for (let i = 0; i < 4; i += 1) {
      task += 1;
      vi.advanceTimersByTime(500);
    }
    expect(seen).toEqual([["a", 11_000], ["b", 11_000], ["a", 12_000], ["b", 12_000]]);
    // Each second's clocks changed in one task.
    expect(tasks[0]).toBe(tasks[1]);
    expect(tasks[2]).toBe(tasks[3]);
    leaveA();
    vi.advanceTimersByTime(1000);
    expect(seen.at(-1)).toEqual(["b", 13_000]);
    leaveB();
    expect(vi.getTimerCount()).toBe(0);
  });
});
