import { describe, expect, it } from "vitest";
import { pictureBoxHeight, pictureRect } from "./pictureBox";

// libmpv's fit of a 16:9 picture into a window of w x h device pixels, as it
// works it out (single-precision floats, truncated): the picture's size.
function mpvFit(w: number, h: number, videoW: number, videoH: number): [number, number] {
  const f = Math.fround;
  let fitW = w;
  let fitH = Math.trunc(f(f(f(w) / videoW) * videoH));
  if (fitH > h || fitH < videoH) {
    const tmpW = Math.trunc(f(f(f(h) / videoH) * videoW));
    if (tmpW <= w) {
      fitH = h;
      fitW = tmpW;
    }
  }
  return [fitW, fitH];
}

// The native side's device rectangle: each of x, y, w, h times the scale, rounded.
const device = (v: number, scale: number) => Math.round(v * scale);

// The mini player: the shell's box (border 2 px), the player's header above
// its video box, the video 2 px inside that box. Header heights and places
// off the pixel grid included.
const MINI_WIDTHS = [340, 360];
const INSET = 2;

describe("the mini player's picture box", () => {
  it.each(MINI_WIDTHS)("at %i px the picture is 16:9 in whole pixels and fills the video box but the inset", (outer) => {
    const width = outer - 4;
    const height = pictureBoxHeight(width, INSET);
    for (const top of [300, 300.25, 300.5, 611.75]) {
      const box = { left: 964, top, right: 964 + width, bottom: top + height };
      const r = pictureRect(box, INSET);
      expect([r.x, r.y, r.w, r.h].every(Number.isInteger), JSON.stringify(r)).toBe(true);
      expect(r.w * 9).toBe(r.h * 16);
      // Inside the box less the inset, give or take the half pixel a box off the grid is moved by.
      expect(r.x).toBeGreaterThanOrEqual(box.left + INSET - 0.5);
      expect(r.y).toBeGreaterThanOrEqual(box.top + INSET - 0.5);
      expect(r.x + r.w).toBeLessThanOrEqual(box.right - INSET + 0.5);
      expect(r.y + r.h).toBeLessThanOrEqual(box.bottom - INSET + 0.5);
      // The height takes the picture's: nothing left above or below it.
      expect(r.y - Math.round(box.top)).toBe(INSET);
      expect(Math.round(box.bottom) - (r.y + r.h)).toBe(INSET);
      // No wider picture of whole 16:9 pixels fits in the width.
      expect(r.w + 16).toBeGreaterThan(width - 2 * INSET);
    }
  });

  it("the 360 px mini player's picture keeps 2 px to the frame all round", () => {
    expect(pictureBoxHeight(356, INSET)).toBe(202);
    expect(pictureRect({ left: 964, top: 600, right: 1320, bottom: 802 }, INSET)).toEqual({ x: 966, y: 602, w: 352, h: 198 });
  });

  it.each([1, 2, 3])("libmpv draws no bars at scale %i for the usual 16:9 streams", (scale) => {
    for (const outer of MINI_WIDTHS) {
      const width = outer - 4;
      const r = pictureRect({ left: 20, top: 41.5, right: 20 + width, bottom: 41.5 + pictureBoxHeight(width, INSET) }, INSET);
      const [w, h] = [device(r.w, scale), device(r.h, scale)];
      for (const [videoW, videoH] of [[1920, 1080], [1280, 720], [960, 540], [640, 360], [320, 180]]) {
        expect(mpvFit(w, h, videoW, videoH), `${outer} px, ${videoW}x${videoH} in ${w}x${h}`).toEqual([w, h]);
      }
    }
  });

  it("the old box (16:9 of the whole width, less the inset) left libmpv's bars at scale 2", () => {
    // The fit above finds them: a 704 x 395 window for a 1080p picture.
    expect(mpvFit(704, 395, 1920, 1080)).toEqual([702, 395]);
  });

  it("an empty or too small box gives an empty rectangle", () => {
    expect(pictureRect({ left: 0, top: 0, right: 0, bottom: 0 }, INSET)).toMatchObject({ w: 0, h: 0 });
    expect(pictureRect({ left: 0, top: 0, right: 19, bottom: 200 }, INSET)).toMatchObject({ w: 0, h: 0 });
    expect(pictureBoxHeight(3, INSET)).toBe(4);
  });
});
