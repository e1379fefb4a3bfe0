// Where a native video window goes inside a page box when the picture must
// fill it exactly. libmpv keeps the picture's shape: a window one device
// pixel wider or taller than the picture's 16:9 gets a black bar of that
// pixel at its sides (its sizes are worked out in single-precision floats
// and truncated, so even a fraction of a pixel costs a whole one). A window
// of whole CSS pixels, 16k x 9k of them, is exactly 16:9 in device pixels at
// every whole scale factor (the toolkit's scales are whole numbers), and its
// edges fall on whole units of the toolkit's layout, so the native side
// neither rounds it nor leaves a row of it out.

export const PICTURE_SHAPE = { w: 16, h: 9 } as const;

export interface Shape {
  w: number;
  h: number;
}

export interface PictureRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The largest rectangle of whole CSS pixels with exactly `shape` inside the
// box (a DOMRect's edges, CSS pixels) less `inset` on every side, centred
// (an odd pixel left over goes right and down). The box's edges are taken
// to the nearest whole pixel first: a box that lies half a pixel off the
// grid keeps its size.
export function pictureRect(
  box: { left: number; top: number; right: number; bottom: number },
  inset: number,
  shape: Shape = PICTURE_SHAPE,
): PictureRect {
  const left = Math.round(box.left) + inset;
  const top = Math.round(box.top) + inset;
  const width = Math.round(box.right) - inset - left;
  const height = Math.round(box.bottom) - inset - top;
  const k = Math.max(0, Math.min(Math.floor(width / shape.w), Math.floor(height / shape.h)));
  const w = k * shape.w;
  const h = k * shape.h;
  return { x: left + Math.floor((width - w) / 2), y: top + Math.floor((height - h) / 2), w, h };
}

// The height of a box `width` CSS pixels wide whose picture (the box less
// `inset` on every side) is as wide as pictureRect() allows: the picture's
// height plus the inset above and below.
export function pictureBoxHeight(width: number, inset: number, shape: Shape = PICTURE_SHAPE): number {
  const k = Math.max(0, Math.floor((Math.round(width) - 2 * inset) / shape.w));
  return k * shape.h + 2 * inset;
}
