import { describe, expect, it } from "vitest";
import { absoluteSeekAction, relativeSeekAction, timelineSecs, type SeekAction, type SeekContext } from "./seekRules";

const live = (patch: Partial<SeekContext> = {}): SeekContext => ({
  slotId: "main",
  status: "playing",
  dvrMode: "live",
  uptimeSecs: 3600,
  behindLiveSecs: 0,
  ramBackSecs: 30,
  vodPositionSecs: 0,
  vodDurationSecs: 0,
  ...patch,
});
const vod = (patch: Partial<SeekContext> = {}) =>
  live({ dvrMode: "vod", ramBackSecs: 0, vodPositionSecs: 100, vodDurationSecs: 3600, ...patch });

const LIVE: SeekAction = { kind: "live" };
const NONE: SeekAction = { kind: "none" };
const rel = (delta: number, timeshifted: boolean): SeekAction => ({ kind: "relative", delta, timeshifted });
const behind = (secs: number): SeekAction => ({ kind: "behind", behind: secs });
const dvr = (target: number): SeekAction => ({ kind: "dvr", target });

// [case, kind of seek, context, relative delta or absolute position, action]
const table: [string, "rel" | "abs", SeekContext, number, SeekAction][] = [
  // relative, live
  ["5 s behind, -10 stays in a 30 s buffer, timeshifted", "rel", live({ behindLiveSecs: 5 }), -10, rel(-10, true)],
  ["20 s behind in a 1 h broadcast, -10 leaves the buffer", "rel", live({ behindLiveSecs: 20 }), -10, dvr(3570)],
  ["20 s behind in a 33 s broadcast, -10 stays", "rel", live({ behindLiveSecs: 20, uptimeSecs: 33 }), -10, rel(-10, true)],
  ["20 s behind in a 34 s broadcast, -10 loads", "rel", live({ behindLiveSecs: 20, uptimeSecs: 34 }), -10, dvr(4)],
  ["8 s behind, +10 goes live", "rel", live({ behindLiveSecs: 8 }), 10, LIVE],
  ["11.5 s behind, +10 goes live", "rel", live({ behindLiveSecs: 11.5 }), 10, LIVE],
  ["12 s behind, +10 seeks to 2 s behind, not timeshifted", "rel", live({ behindLiveSecs: 12 }), 10, rel(10, false)],
  ["20 s behind, +10 seeks, still timeshifted", "rel", live({ behindLiveSecs: 20 }), 10, rel(10, true)],
  ["at the edge (forward disabled) the key still goes live", "rel", live({ behindLiveSecs: 1 }), 10, LIVE],
  ["at the edge, -2 stays under the timeshift threshold", "rel", live(), -2, rel(-2, false)],
  ["no buffer yet in a long broadcast, -10 loads", "rel", live({ ramBackSecs: 0 }), -10, dvr(3590)],
  ["buffer edge: 28.5 s behind is inside", "rel", live({ behindLiveSecs: 18.5 }), -10, rel(-10, true)],
  ["target never below 0", "rel", live({ uptimeSecs: 40, ramBackSecs: 2, behindLiveSecs: 35 }), -10, dvr(0)],
  // relative, past stream
  ["recording: -10 seeks in the file", "rel", vod(), -10, rel(-10, true)],
  ["recording: +10 in the middle seeks", "rel", vod(), 10, rel(10, true)],
  ["recording: +10 within 2.5 s of the end goes live", "rel", vod({ vodPositionSecs: 3588 }), 10, LIVE],
  ["recording: +10 just short of the snap seeks", "rel", vod({ vodPositionSecs: 3587 }), 10, rel(10, true)],
  ["recording: the end is the longer of file and broadcast", "rel", vod({ vodPositionSecs: 3588, uptimeSecs: 4000 }), 10, rel(10, true)],
  // guards
  ["another slot", "rel", live({ slotId: "squad-0", behindLiveSecs: 5 }), -10, NONE],
  ["not playing", "rel", live({ status: "loading", behindLiveSecs: 5 }), -10, NONE],
  // absolute
  ["release 2 s before the end goes live", "abs", live(), 3598, LIVE],
  ["release 2.5 s before the end goes live", "abs", live(), 3597.5, LIVE],
  ["release 3 s before the end seeks in the buffer", "abs", live(), 3597, behind(3)],
  ["release 29 s before the end is inside the buffer", "abs", live(), 3571, behind(29)],
  ["release 29.5 s before the end loads past stream", "abs", live(), 3570.5, dvr(3570.5)],
  ["release at the start of a long broadcast loads from 0", "abs", live(), 0, dvr(0)],
  ["the whole broadcast in the buffer", "abs", live({ uptimeSecs: 32 }), 0, behind(32)],
  ["past the end clamps to live", "abs", live(), 5000, LIVE],
  ["before the start clamps to 0", "abs", live(), -20, dvr(0)],
  ["recording: near the end goes live", "abs", vod(), 3598, LIVE],
  ["recording: elsewhere seeks from the end", "abs", vod(), 100, behind(3500)],
  ["another slot", "abs", live({ slotId: "squad-1" }), 10, NONE],
  ["not playing", "abs", live({ status: "error" }), 10, NONE],
];

describe("seek rules", () => {
  it.each(table)("%s", (_, kind, context, value, expected) => {
    const action = kind === "rel" ? relativeSeekAction(context, value) : absoluteSeekAction(context, value);
    expect(action).toEqual(expected);
  });

  it.each([
    [{ uptimeSecs: 0, vodDurationSecs: 0, ramBackSecs: 0 }, 1],
    [{ uptimeSecs: 120, vodDurationSecs: 0, ramBackSecs: 30 }, 120],
    [{ uptimeSecs: 100, vodDurationSecs: 160, ramBackSecs: 0 }, 160],
    [{ uptimeSecs: 0, vodDurationSecs: 0, ramBackSecs: 45 }, 45],
  ])("the timeline spans %j -> %s s", (c, secs) => {
    expect(timelineSecs(c)).toBe(secs);
  });
});
