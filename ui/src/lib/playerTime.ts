// Time and quality helpers of the stream player, shared with the channel lists.

import { useEffect, useState } from "react";
import type { HlsVariant } from "./types";

const WEEK_SECS = 604_800;

// Seconds since the broadcast started. The start text wins when it parses to a
// time less than a week old; otherwise the fallback (the slot's own count) is
// used when it is a number of at least 0, else 0.
export function streamUptimeSeconds(
  start: string | null | undefined,
  fallback?: number | null,
  now: number = Date.now(),
): number {
  if (start) {
    const at = Date.parse(start);
    if (Number.isFinite(at) && at > 0) {
      const age = Math.floor((now - at) / 1000);
      if (age >= 0 && age < WEEK_SECS) return age;
    }
  }
  if (typeof fallback === "number" && Number.isFinite(fallback) && fallback >= 0) return Math.floor(fallback);
  return 0;
}

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
}

const two = (n: number) => String(n).padStart(2, "0");

// 75 -> "01:15", 3725 -> "01:02:05".
export function formatClock(seconds: number): string {
  const n = wholeSeconds(seconds);
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  const s = n % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

// Durations are written with the Turkish short units, sa (saat), dk (dakika)
// and sn (saniye), never "s", which could be either.
// 0 -> "<1dk", 300 -> "5dk", 7200 -> "2sa", 3720 -> "1sa 2dk".
export function formatUptimeShort(seconds: number): string {
  const minutes = Math.floor(wholeSeconds(seconds) / 60);
  if (minutes < 1) return "<1dk";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m}dk`;
  if (m === 0) return `${h}sa`;
  return `${h}sa ${m}dk`;
}

// One timer per interval, shared by every clock on the page and firing on the
// wall clock's whole multiples of it: the clocks shown in several places
// change in the same task, so the page is drawn once per tick, not once per clock.
const clockTicks = new Map<number, { listeners: Set<(now: number) => void>; timer: ReturnType<typeof setTimeout> }>();

function scheduleTick(intervalMs: number): ReturnType<typeof setTimeout> {
  return setTimeout(() => {
    const tick = clockTicks.get(intervalMs);
    if (!tick) return;
    tick.timer = scheduleTick(intervalMs);
    const now = Date.now();
    for (const listener of [...tick.listeners]) listener(now);
  }, intervalMs - (Date.now() % intervalMs));
}

// Calls `listener` with the time at every whole multiple of `intervalMs`
// until the returned function is called.
export function onClockTick(intervalMs: number, listener: (now: number) => void): () => void {
  let tick = clockTicks.get(intervalMs);
  if (!tick) {
    tick = { listeners: new Set(), timer: scheduleTick(intervalMs) };
    clockTicks.set(intervalMs, tick);
  }
  tick.listeners.add(listener);
  return () => {
    const current = clockTicks.get(intervalMs);
    if (!current || !current.listeners.delete(listener) || current.listeners.size > 0) return;
    clearTimeout(current.timer);
    clockTicks.delete(intervalMs);
  };
}

// The current time in milliseconds, refreshed every `intervalMs` while active;
// while inactive it keeps its last value.
export function useNowTicker(active: boolean, intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    return onClockTick(intervalMs, setNow);
  }, [active, intervalMs]);
  return now;
}

// The automatic choice: the first 1080 line, else the first 720 line, else the first.
export function pickDefaultVariant(variants: readonly HlsVariant[]): HlsVariant | null {
  if (variants.length === 0) return null;
  return variants.find((v) => v.height === 1080) ?? variants.find((v) => v.height === 720) ?? variants[0];
}

// The variant for a quality level: -1 is automatic; otherwise the variant with
// that index, else the one at that position, else none.
export function chooseVariant(variants: readonly HlsVariant[], level: number): HlsVariant | null {
  if (level < 0) return pickDefaultVariant(variants);
  return variants.find((v) => v.index === level) ?? variants[level] ?? null;
}
