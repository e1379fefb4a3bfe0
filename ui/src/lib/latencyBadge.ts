// The "behind live" look of the live button. It turns on at once while the
// slot is paused, timeshifted or playing a recording; from latency alone only
// after it has stayed above 4 s for 3.5 s, and it turns off again at 2.2 s or
// less (in between it keeps its state).

export const BADGE_LATENCY_SECS = 4;
export const BADGE_HOLD_MS = 3500;
export const BADGE_CLEAR_SECS = 2.2;

export interface BadgeState {
  badgeOn: boolean;
  // Monotonic time (ms) since which latency has been above the threshold.
  highLatencySince: number | null;
}

export interface BadgeInput {
  isPaused: boolean;
  isTimeshifted: boolean;
  dvrMode: string;
  latencySec: number;
}

export function nextBadge(prev: BadgeState, input: BadgeInput, now: number): BadgeState {
  if (input.isPaused || input.isTimeshifted || input.dvrMode === "vod") {
    return { badgeOn: true, highLatencySince: null };
  }
  if (input.latencySec > BADGE_LATENCY_SECS) {
    if (prev.highLatencySince === null) return { badgeOn: prev.badgeOn, highLatencySince: now };
    const held = now - prev.highLatencySince >= BADGE_HOLD_MS;
    return { badgeOn: prev.badgeOn || held, highLatencySince: prev.highLatencySince };
  }
  return { badgeOn: input.latencySec <= BADGE_CLEAR_SECS ? false : prev.badgeOn, highLatencySince: null };
}
