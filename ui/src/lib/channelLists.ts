// What the live drawer and the channels view show: the compact viewer count,
// the filtered and ordered lists, the places of the top list, the live
// duration of a card, and the name typed or pasted into the open field.

import { liveByViewers } from "./format";
import { formatUptimeShort, streamUptimeSeconds } from "./playerTime";
import type { ChannelCard, ChannelsHealth } from "./types";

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
  // Channels whose state is not known (never answered for, or their lookups
  // have failed for too long): neither live nor offline.
  unknown: ChannelCard[];
  offline: ChannelCard[];
  small: ChannelCard[];
  liveCount: number;
  // Unknown cards of the whole list, before the search.
  unknownCount: number;
}

const isUnknown = (card: ChannelCard) => card.status_unknown === true;
const isLive = (card: ChannelCard) => card.is_live && !isUnknown(card);
const byName = (a: ChannelCard, b: ChannelCard) => a.channel_name.localeCompare(b.channel_name, "tr");

// The drawer's lists for a search text. Live cards match on name, title or
// category and go most viewers first; unknown and offline cards match on the
// name only and go by name; small channels already in the user's list are
// left out.
export function drawerLists(channels: ChannelCard[], smallTr: ChannelCard[], search: string): DrawerLists {
  const q = searchKey(search);
  const live = liveByViewers(channels.filter((c) => isLive(c) && matchesAll(c, q)));
  const nameMatches = (c: ChannelCard) => lower(c.channel_name).includes(q);
  const unknown = channels.filter((c) => isUnknown(c) && nameMatches(c)).sort(byName);
  const offline = channels.filter((c) => !c.is_live && !isUnknown(c) && nameMatches(c)).sort(byName);
  const mine = new Set(channels.map((c) => lower(c.channel_name)));
  const small = smallTr.filter((c) => !mine.has(lower(c.channel_name)) && matchesAll(c, q));
  return {
    live,
    unknown,
    offline,
    small,
    liveCount: channels.filter(isLive).length,
    unknownCount: channels.filter(isUnknown).length,
  };
}

// Whether the last refresh of the user's list failed: none of it was
// refreshed ("all"), some channels were not ("some"), or it went well.
export type RefreshFailure = { kind: "all" } | { kind: "some"; failed: number; total: number } | null;

export function refreshFailure(health: ChannelsHealth | null): RefreshFailure {
  if (health === null) return null;
  if (health.listFailed === true || (health.total > 0 && health.failed >= health.total)) return { kind: "all" };
  if (health.failed > 0) return { kind: "some", failed: health.failed, total: health.total };
  return null;
}

// The note over the user's list after a failed refresh, or null.
export function refreshNote(failure: RefreshFailure): string | null {
  if (failure === null) return null;
  return failure.kind === "all" ? "Liste yenilenemedi" : `${failure.failed}/${failure.total} kanal yenilenemedi`;
}

export interface EmptyLiveText {
  title: string;
  text: string;
}

// What the drawer says when no card of the list is live (not searching): that
// nothing is live only when every channel's state is known; otherwise that
// the state is not known, for all of the list or for some of it.
export function emptyLiveText(lists: DrawerLists, channelCount: number, failure: RefreshFailure, topShown: boolean): EmptyLiveText {
  if ((channelCount > 0 && lists.unknownCount >= channelCount) || (channelCount === 0 && failure?.kind === "all")) {
    return {
      title: "Canlı durum bilinmiyor",
      text: "Kick'ten kanal durumu alınamadı; yanıt gelince canlı kanallar burada görünür.",
    };
  }
  if (lists.unknownCount > 0) {
    return {
      title: "Bilinen canlı yayın yok",
      text: `${lists.unknownCount} kanalın durumu bilinmiyor; yanıt gelince burada görünür.`,
    };
  }
  return {
    title: "Şu anda canlı yayın yok",
    text: topShown
      ? "Sağ taraftaki TR Top 12 vitrininden anlık popüler yayınları izleyebilirsiniz."
      : "Takip ettiğiniz kanallardan biri yayına başladığında burada görünür.",
  };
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
// news) renders and paints nothing again. The time of Kick's last answer is
// not compared: every refresh answers anew, and nothing on the page shows
// that time (a card whose answer grew too old comes marked unknown, and
// that mark is compared).
export function keepSameCards(held: ChannelCard[], next: ChannelCard[]): ChannelCard[] {
  if (held === next || held.length !== next.length) return next;
  for (let i = 0; i < next.length; i += 1) {
    if (!sameCard(held[i], next[i])) return next;
  }
  return held;
}

// Fields that say nothing the page shows.
const UNSHOWN_FIELDS: ReadonlySet<string> = new Set<keyof ChannelCard>(["checked_at"]);

function sameCard(a: ChannelCard, b: ChannelCard): boolean {
  const keys = Object.keys(a) as (keyof ChannelCard)[];
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (UNSHOWN_FIELDS.has(key)) {
      if (!(key in b)) return false;
      continue;
    }
    const x = a[key];
    const y = b[key];
    if (x === y) continue;
    // A field holding an object (none today) is compared by its text.
    if (x === null || y === null || typeof x !== "object" || typeof y !== "object") return false;
    if (JSON.stringify(x) !== JSON.stringify(y)) return false;
  }
  return true;
}
