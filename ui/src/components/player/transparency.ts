// The page-wide see-through state: every video surface that shows behind the
// page holds one reference; the html class stays on until the last one lets go.

export const TRANSPARENT_CLASS = "mpv-transparent";

let count = 0;

export function acquireTransparency(doc: Document = document) {
  count += 1;
  doc.documentElement.classList.add(TRANSPARENT_CLASS);
}

export function releaseTransparency(doc: Document = document) {
  count = Math.max(0, count - 1);
  if (count === 0) doc.documentElement.classList.remove(TRANSPARENT_CLASS);
}

export function transparencyCount(): number {
  return count;
}
