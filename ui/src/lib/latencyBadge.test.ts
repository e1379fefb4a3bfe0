import { describe, expect, it } from "vitest";
import { nextBadge, type BadgeInput, type BadgeState } from "./latencyBadge";

type Step = [t: number, latency: number, flags: Partial<BadgeInput>, on: boolean];

function run(steps: Step[]): boolean[] {
  let state: BadgeState = { badgeOn: false, highLatencySince: null };
  return steps.map(([t, latency, flags]) => {
    state = nextBadge(state, { isPaused: false, isTimeshifted: false, dvrMode: "live", latencySec: latency, ...flags }, t);
    return state.badgeOn;
  });
}

// Reports arrive about every 500 ms; each row is one report.
const sequences: [string, Step[]][] = [
  ["high latency turns it on only after 3.5 s, then it holds until 2.2 s", [
    [0, 5, {}, false], [1000, 5, {}, false], [3499, 5.2, {}, false], [3500, 5, {}, true],
    [4000, 3.9, {}, true], [4500, 2.3, {}, true], [5000, 2.2, {}, false],
  ]],
  ["a dip to 4 s restarts the hold", [
    [0, 4.5, {}, false], [2000, 4, {}, false], [2500, 4.5, {}, false], [5500, 4.5, {}, false], [6000, 4.1, {}, true],
  ]],
  ["a single high report does nothing", [[0, 9, {}, false], [500, 1, {}, false], [5000, 1, {}, false]]],
  ["exactly 4 s is not high", [[0, 4, {}, false], [4000, 4, {}, false], [8000, 4, {}, false]]],
  ["paused, timeshifted or a recording turn it on at once", [
    [0, 0, { isPaused: true }, true], [500, 0, {}, false], [1000, 0, { isTimeshifted: true }, true],
    [1500, 3, {}, true], [2000, 0, { dvrMode: "vod" }, true], [2500, 1, {}, false],
  ]],
  ["latency high again while on keeps it on", [
    [0, 6, {}, false], [4000, 6, {}, true], [4500, 3, {}, true], [5000, 6, {}, true], [5500, 1, {}, false],
  ]],
];

describe("behind-live badge", () => {
  it.each(sequences)("%s", (_, steps) => {
    expect(run(steps)).toEqual(steps.map((s) => s[3]));
  });
});
