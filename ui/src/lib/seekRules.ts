// Where a seek goes: inside the slot's memory buffer, to a past-stream load
// from the channel's recording, or back to the live edge. Pure functions; the
// player carries out the action they return.

export const SEEK_STEP_SECS = 10;
const RELATIVE_LIVE_SNAP = 1.5;
const RELATIVE_END_SNAP = 2.5;
const ABSOLUTE_LIVE_SNAP = 2.5;
const RELATIVE_BUFFER_MARGIN = 1.5;
const ABSOLUTE_BUFFER_MARGIN = 1;
const WHOLE_STREAM_ALLOWANCE = 3;
const TIMESHIFT_THRESHOLD = 2.5;

export interface SeekContext {
  slotId: string;
  status: string;
  dvrMode: string;
  uptimeSecs: number;
  behindLiveSecs: number;
  ramBackSecs: number;
  vodPositionSecs: number;
  vodDurationSecs: number;
}

export type SeekAction =
  | { kind: "none" }
  // Back to the live edge.
  | { kind: "live" }
  // Move by `delta` seconds inside what the slot holds; `timeshifted` is the look afterwards.
  | { kind: "relative"; delta: number; timeshifted: boolean }
  // Place the play position `behind` seconds before the live edge (or the recording's end).
  | { kind: "behind"; behind: number }
  // Load past stream time at `target` seconds from the broadcast's start.
  | { kind: "dvr"; target: number };

// The whole timeline: the broadcast so far, the recording, or the buffer, at least 1 s.
export function timelineSecs(c: Pick<SeekContext, "uptimeSecs" | "vodDurationSecs" | "ramBackSecs">): number {
  return Math.max(c.uptimeSecs, c.vodDurationSecs, c.ramBackSecs, 1);
}

const seekable = (c: SeekContext) => c.slotId === "main" && c.status === "playing";

// The 10-second buttons and the arrow keys.
export function relativeSeekAction(c: SeekContext, delta: number): SeekAction {
  if (!seekable(c)) return { kind: "none" };
  if (c.dvrMode === "vod") {
    const end = Math.max(c.vodDurationSecs, timelineSecs(c));
    if (delta > 0 && c.vodPositionSecs + delta >= end - RELATIVE_END_SNAP) return { kind: "live" };
    return { kind: "relative", delta, timeshifted: true };
  }
  if (delta > 0 && c.behindLiveSecs <= delta + RELATIVE_LIVE_SNAP) return { kind: "live" };
  const newBehind = Math.max(0, c.behindLiveSecs - delta);
  const inBuffer = newBehind <= Math.max(c.ramBackSecs - RELATIVE_BUFFER_MARGIN, 0);
  const wholeStreamInBuffer = c.uptimeSecs <= c.ramBackSecs + WHOLE_STREAM_ALLOWANCE;
  if (inBuffer || wholeStreamInBuffer) {
    return { kind: "relative", delta, timeshifted: newBehind > TIMESHIFT_THRESHOLD };
  }
  return { kind: "dvr", target: Math.max(0, c.uptimeSecs - newBehind) };
}

// Release of the scrubber at `position` seconds of the timeline.
export function absoluteSeekAction(c: SeekContext, position: number): SeekAction {
  if (!seekable(c)) return { kind: "none" };
  const total = timelineSecs(c);
  const p = Math.min(total, Math.max(0, Number.isFinite(position) ? position : total));
  const behind = Math.max(0, total - p);
  if (behind <= ABSOLUTE_LIVE_SNAP) return { kind: "live" };
  if (c.dvrMode === "vod") return { kind: "behind", behind };
  const inBuffer = behind <= Math.max(c.ramBackSecs - ABSOLUTE_BUFFER_MARGIN, 0);
  if (inBuffer || total <= c.ramBackSecs + WHOLE_STREAM_ALLOWANCE) return { kind: "behind", behind };
  return { kind: "dvr", target: p };
}
