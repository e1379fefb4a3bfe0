// Number and name helpers shared by the views.

// A viewer count with the digit grouping of the given locale (default: the system's).
export function groupedCount(value: number, locale?: string): string {
  return Math.max(0, Math.round(value || 0)).toLocaleString(locale);
}

// The first two letters of a name in capitals, for a tile without a picture.
export function initials(name: string): string {
  return name.slice(0, 2).toLocaleUpperCase("tr-TR");
}

// Live cards, most viewers first; a missing count is 0 and equal counts keep their order.
export function liveByViewers<T extends { is_live: boolean; viewers?: number | null }>(cards: T[]): T[] {
  return cards
    .map((card, index) => ({ card, index }))
    .filter(({ card }) => card.is_live)
    .sort((a, b) => (b.card.viewers ?? 0) - (a.card.viewers ?? 0) || a.index - b.index)
    .map(({ card }) => card);
}

export const sameName = (a: string | null | undefined, b: string | null | undefined) =>
  (a ?? "").trim().toLowerCase() === (b ?? "").trim().toLowerCase();

// The error text of a rejected call: the native side rejects with the text itself.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === null || reason === undefined) return "";
  return String(reason);
}
