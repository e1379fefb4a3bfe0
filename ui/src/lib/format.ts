// Number and name helpers shared by the views.

// Numbers are written the Turkish way wherever they appear, whatever the
// system's locale: a point between thousands and a decimal comma.
const TR = "tr-TR";
// One formatter per number of decimals, made on first use (cards and
// records are drawn often).
const formatters = new Map<number, Intl.NumberFormat>();
const fixed = (value: number, digits: number) => {
  let format = formatters.get(digits);
  if (!format) {
    format = new Intl.NumberFormat(TR, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    formatters.set(digits, format);
  }
  return format.format(value);
};
const count = (value: number) => (Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0);

// A full count (viewers, a list's total): 18432 -> "18.432".
export function formatCount(value: number): string {
  return fixed(count(value), 0);
}

// A compact viewer count in thousands ("B", bin): one decimal below 10,000,
// none from there up; a smaller count as it is. 1234 -> "1,2B", 15321 -> "15B".
export function formatViewersShort(value: number): string {
  const n = count(value);
  if (n >= 1000) return `${fixed(n / 1000, n < 10_000 ? 1 : 0)}B`;
  return String(n);
}

// A measured figure with a fixed number of decimals: 1.84 with 1 -> "1,8".
export function formatDecimal(value: number, digits: number): string {
  return fixed(Number.isFinite(value) ? value : 0, digits);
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
