// What the live drawer and the channels view show: the compact viewer count,
// the filtered and ordered lists, the places of the top list, the live
// duration of a card, and the name typed or pasted into the open field.

import { liveByViewers } from "./format";
import { formatUptimeShort, streamUptimeSeconds } from "./playerTime";
import type { ChannelCard } from "./types";

const lower = (text: string | null | undefined) => (text ?? "").toLowerCase();

// The search text as the lists compare it.
export const searchKey = (search: string) => search.trim().toLowerCase();

export { formatViewersShort } from "./format";

// A card matches a search when its name, title or category contains it.
function matchesAll(card: ChannelCard, q: string): boolean {
  return q === "" || lower(card.channel_name).includes(q) || lower(card.title).includes(q) || lower(card.category).includes(q);
}

export interface DrawerLists {
  live: ChannelCard[];
  offline: ChannelCard[];
  small: ChannelCard[];
  liveCount: number;
}

// The drawer's three lists for a search text. Live cards match on name, title
// or category and go most viewers first; offline cards match on the name only
// and go by name; small channels already in the user's list are left out.
export function drawerLists(channels: ChannelCard[], smallTr: ChannelCard[], search: string): DrawerLists {
  const q = searchKey(search);
  const live = liveByViewers(channels.filter((c) => matchesAll(c, q)));
  const offline = channels
    .filter((c) => !c.is_live && lower(c.channel_name).includes(q))
    .sort((a, b) => a.channel_name.localeCompare(b.channel_name, "tr"));
  const mine = new Set(channels.map((c) => lower(c.channel_name)));
  const small = smallTr.filter((c) => !mine.has(lower(c.channel_name)) && matchesAll(c, q));
  return { live, offline, small, liveCount: channels.filter((c) => c.is_live).length };
}

// The top cards that match a search, in the list's order.
export function searchTop(top: ChannelCard[], search: string): ChannelCard[] {
  const q = searchKey(search);
  return top.filter((c) => matchesAll(c, q));
}

// A card's place (from 1) in the whole top list, found by name; 0 when absent.
export function placeOf(top: ChannelCard[], name: string): number {
  const key = lower(name);
  return top.findIndex((c) => lower(c.channel_name) === key) + 1;
}

export function totalViewers(cards: ChannelCard[]): number {
  return cards.reduce((sum, c) => sum + (Number.isFinite(c.viewers) ? c.viewers : 0), 0);
}

// The short live duration of a card at `now`, or null when there is none to show.
export function liveDuration(startedAt: string | null | undefined, now: number): string | null {
  const secs = streamUptimeSeconds(startedAt, null, now);
  return secs > 0 ? formatUptimeShort(secs) : null;
}

const WEB_ROOT_PREFIX = /^https?:\/\/(www\.)?kick\.com\//i;

// The channel name in what the user typed or pasted: one leading "@" and one
// leading address of the service's web root go, then every trailing "/"; the
// result is lower-cased. A bare host without a scheme is left as it is.
export function channelNameFromInput(input: string): string {
  let name = input.trim();
  if (name.startsWith("@")) name = name.slice(1);
  name = name.replace(WEB_ROOT_PREFIX, "");
  name = name.replace(/\/+$/, "");
  return name.toLowerCase();
}

// The card to play for a name: the top card, else the user's card, else a new
// live card that only carries the name (its chat room is looked up later).
export function cardForName(name: string, top: ChannelCard[], channels: ChannelCard[]): ChannelCard {
  const key = lower(name);
  const found =
    top.find((c) => lower(c.channel_name) === key) ?? channels.find((c) => lower(c.channel_name) === key);
  if (found) return found;
  return {
    channel_name: name,
    is_live: true,
    title: "",
    category: "",
    viewers: 0,
    verified: false,
    avatar_url: "",
    is_playing: false,
  };
}

// The list to keep when a new list of cards arrives: the one already held
// when every card says the same thing in the same order, so that an answer or
// an event that changes nothing (the held events at start, a refresh with no
// news) renders and paints nothing again.
export function keepSameCards(held: ChannelCard[], next: ChannelCard[]): ChannelCard[] {
  if (held === next || held.length !== next.length) return next;
  for (let i = 0; i < next.length; i += 1) {
    if (!sameCard(held[i], next[i])) return next;
  }
  return held;
}

function sameCard(a: ChannelCard, b: ChannelCard): boolean {
  const keys = Object.keys(a) as (keyof ChannelCard)[];
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    const x = a[key];
    const y = b[key];
    if (x === y) continue;
    // A field holding an object (none today) is compared by its text.
    if (x === null || y === null || typeof x !== "object" || typeof y !== "object") return false;
    if (JSON.stringify(x) !== JSON.stringify(y)) return false;
  }
  return true;
}
