// The chat composer's rules: the emotes the picker offers and how its tabs
// filter them, the recently used emotes, putting an emote into the typed text,
// and sending a message in its two native steps.

import { emoteToken, emoteTokens, isEmoteId } from "./chatMessage";
import type { BackendApiType } from "./backend";
import { errorText } from "./format";
import type { ChatMessage, KickEmote } from "./types";

export const MESSAGE_LIMIT = 500;
export const RECENT_LIMIT = 24;

export interface PickerEmote {
  id: string;
  name: string;
  category: string;
  subscribers_only?: boolean;
}

export type PickerTab = "channel" | "global" | "recent" | "chat";

// Offered in every channel, whatever the channel's own list holds.
export const BUILTIN_EMOTES: readonly PickerEmote[] = [
  { id: "37226", name: "KEKW", category: "Global" },
  { id: "1730760", name: "emojiCrave", category: "Emoji" },
  { id: "5354318", name: "mavikedi", category: "Channel" },
  { id: "5748113", name: "collectiblesnt", category: "Collectibles" },
];

export const IDENTITY_COLORS = [
  "#FF0000", "#0000FF", "#00FF00", "#B22222", "#FF7F50", "#9ACD32", "#FF4500",
  "#2E8B57", "#DAA520", "#D2691E", "#5F9EA0", "#1E90FF", "#FF69B4", "#8A2BE2",
] as const;

export const NO_ROOM_TEXT = "Sohbet odası henüz hazır değil, kanal açıldığında tekrar deneyin.";

// The emotes used in the chat lines, oldest line first; a name seen before
// (compared lower-cased) is not added again.
export function chatEmotes(lines: readonly Pick<ChatMessage, "message">[]): PickerEmote[] {
  const seen = new Set<string>();
  const out: PickerEmote[] = [];
  for (const line of lines) {
    for (const { id, name } of emoteTokens(line.message ?? "")) {
      const key = name.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ id, name, category: "Chat" });
    }
  }
  return out;
}

// The channel's emotes, the built-in ones and the chat's, without repeats of
// the same id and lower-cased name.
export function combinedEmotes(channel: readonly KickEmote[], chat: readonly PickerEmote[]): PickerEmote[] {
  const own: PickerEmote[] = channel.map((e) => ({
    id: String(e.id),
    name: e.name,
    category: e.category ?? "",
    subscribers_only: e.subscribers_only === true,
  }));
  const seen = new Set<string>();
  const out: PickerEmote[] = [];
  for (const e of [...own, ...BUILTIN_EMOTES, ...chat]) {
    const key = `${e.id}\u0000${e.name.toLowerCase()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

// What one tab of the picker shows for a search text.
export function pickerEntries(
  tab: PickerTab,
  combined: readonly PickerEmote[],
  chat: readonly PickerEmote[],
  recent: readonly string[],
  search: string,
): PickerEmote[] {
  let list: PickerEmote[];
  if (tab === "channel") list = combined.filter((e) => e.category === "Channel");
  else if (tab === "global") list = combined.filter((e) => e.category !== "Channel" && e.category !== "Chat");
  else if (tab === "chat") list = [...chat];
  else {
    list = [];
    for (const id of recent) {
      const entry = combined.find((e) => e.id === id);
      if (entry) list.push(entry);
    }
  }
  const q = search.trim().toLowerCase();
  return q ? list.filter((e) => e.name.toLowerCase().includes(q)) : list;
}

// The stored recent list: a JSON array of decimal id texts, newest first.
// Anything else in it is not used.
export function parseRecent(raw: string | null): string[] {
  if (raw === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((id): id is string => typeof id === "string" && isEmoteId(id)).slice(0, RECENT_LIMIT);
}

export function pushRecent(recent: readonly string[], id: string): string[] {
  return [id, ...recent.filter((r) => r !== id)].slice(0, RECENT_LIMIT);
}

// The typed text with an emote put at its end: a space before it unless the
// text is empty or already ends with one, and a space after it.
export function insertEmote(typed: string, id: string, name: string): string {
  const gap = typed !== "" && !typed.endsWith(" ") ? " " : "";
  return `${typed}${gap}${emoteToken(id, name)} `;
}

// Typing keeps at most 500 characters (as the page counts text length).
export const cutTyped = (text: string) => text.slice(0, MESSAGE_LIMIT);

export interface ReplyTarget {
  id: string;
  username: string;
  content: string;
  // The author's id when the line carries one.
  userId: number | null;
}

export type SendOutcome = { sent: true; text: string } | { sent: false; error: string };

export interface SendInput {
  typed: string;
  chatroomId: number | null;
  emotes: KickEmote[];
  reply: ReplyTarget | null;
}

// Sends one message: emote codes become tokens first, then the text goes to
// the chat room. The caller has checked that the trimmed text is not empty.
export async function sendMessage(
  api: Pick<BackendApiType, "kickFormatMessage" | "kickSendMessage">,
  input: SendInput,
): Promise<SendOutcome> {
  const text = input.typed.trim();
  if (input.chatroomId === null || input.chatroomId === 0) return { sent: false, error: NO_ROOM_TEXT };
  try {
    const formatted = await api.kickFormatMessage(text, input.emotes);
    const reply = input.reply
      ? {
          id: input.reply.id,
          content: input.reply.content,
          senderId: input.reply.userId ?? "",
          senderUsername: input.reply.username,
        }
      : null;
    await api.kickSendMessage(input.chatroomId, formatted, reply);
    return { sent: true, text: formatted };
  } catch (e) {
    return { sent: false, error: errorText(e) };
  }
}
