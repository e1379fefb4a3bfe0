// How one chat line is drawn: its text split into plain text pieces and emote
// pictures, and the look of its sender badges.
//
// Chat text comes from other people. It is only ever shown as text; the only
// pictures a line can make are emote pictures, built by the page itself from
// a numeric emote id. An HTML image tag in a message counts as an emote only
// when its address names "/emotes/{digits}/"; every other tag, attribute or
// script stays literal text or, for a foreign image tag, is left out.

import type { ChatBadge } from "./types";

export type MessagePiece = { kind: "text"; text: string } | { kind: "emote"; id: string; name: string };

// An emote token, or an image tag with `src` before `alt`.
const PIECE_PATTERN = /\[emote:(\d+):([^\]]+)\]|<img[^>]+src="([^"]+)"[^>]*alt="([^"]*)"[^>]*>/g;
const EMOTE_PATH = /\/emotes\/(\d+)\//;

export function messagePieces(text: string): MessagePiece[] {
  const pieces: MessagePiece[] = [];
  let last = 0;
  for (const match of text.matchAll(PIECE_PATTERN)) {
    const at = match.index ?? 0;
    if (at > last) pieces.push({ kind: "text", text: text.slice(last, at) });
    last = at + match[0].length;
    if (match[1] !== undefined) {
      pieces.push({ kind: "emote", id: match[1], name: match[2] });
      continue;
    }
    const id = EMOTE_PATH.exec(match[3])?.[1];
    if (id !== undefined) pieces.push({ kind: "emote", id, name: match[4] || "emote" });
  }
  if (last < text.length) pieces.push({ kind: "text", text: text.slice(last) });
  return pieces;
}

// Every emote token in a text, left to right.
export function emoteTokens(text: string): { id: string; name: string }[] {
  const found: { id: string; name: string }[] = [];
  for (const match of text.matchAll(PIECE_PATTERN)) {
    if (match[1] !== undefined) found.push({ id: match[1], name: match[2] });
  }
  return found;
}

export const emoteToken = (id: string, name: string) => `[emote:${id}:${name}]`;

// The service's host of emote pictures.
export const EMOTE_IMAGE_HOST = "https://files.kick.com";

// Only a decimal id ever becomes an address.
export const isEmoteId = (id: string) => /^\d+$/.test(id);

export function emoteImageUrl(id: string): string | null {
  return isEmoteId(id) ? `${EMOTE_IMAGE_HOST}/emotes/${id}/fullsize` : null;
}

export type BadgeIcon = "broadcaster" | "moderator" | "vip" | "founder" | "og" | "verified" | "staff" | "bot" | "gift";

export interface BadgeLook {
  type: string;
  tooltip: string;
  // Text inside the pill ("5M", "SUB"), or none.
  label: string | null;
  icon: BadgeIcon | null;
  background: string;
  color: string;
  border: string | null;
}

const ICON_BADGES = new Map<string, string>([
  ["broadcaster", "#b91c1c"],
  ["moderator", "#1d4ed8"],
  ["vip", "#7c3aed"],
  ["founder", "#a16207"],
  ["og", "#0f766e"],
  ["verified", "#1d9bf0"],
  ["staff", "#374151"],
  ["bot", "#4b5563"],
]);

export function badgeLook(badge: Partial<ChatBadge>): BadgeLook {
  const type = (badge.type ?? "").toLowerCase();
  const tip = badge.text || type;
  const count = typeof badge.count === "number" ? badge.count : null;
  if (type === "subscriber") {
    return {
      type,
      tooltip: count ? `Abone · ${count} ay` : "Abone",
      label: count !== null && count > 0 ? `${count}M` : "SUB",
      icon: null,
      background: "#1f6f4a",
      color: "#b8ffd9",
      border: "rgba(96,224,177,0.5)",
    };
  }
  if (type === "sub_gifter") {
    return {
      type,
      tooltip: count ? `Hediye abone · ${count}` : "Hediye abone",
      label: null,
      icon: "gift",
      background: "#6b3fa0",
      color: "#ffffff",
      border: "rgba(185,140,255,0.5)",
    };
  }
  const background = ICON_BADGES.get(type);
  if (background !== undefined) {
    return {
      type,
      tooltip: tip,
      label: null,
      icon: type as BadgeIcon,
      background,
      color: "#ffffff",
      border: "rgba(255,255,255,0.18)",
    };
  }
  return { type, tooltip: tip, label: null, icon: null, background: "#374151", color: "#e5e7eb", border: null };
}
