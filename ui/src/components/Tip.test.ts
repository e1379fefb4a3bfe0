import { describe, expect, it } from "vitest";
import { placeTip, type TipSide } from "./Tip";

const VIEW = { width: 820, height: 560 };

describe("placeTip", () => {
  // [case, button, tip size, side, where the tip goes]
  const cases: [string, [number, number, number, number], [number, number], TipSide, { left: number; top: number }][] = [
    ["below, centred", [400, 100, 40, 40], [100, 20], "below", { left: 370, top: 146 }],
    ["above when no room below", [400, 520, 40, 32], [100, 20], "below", { left: 370, top: 494 }],
    ["shifted right at the left edge", [10, 300, 44, 44], [200, 20], "below", { left: 4, top: 350 }],
    ["shifted left at the right edge", [770, 10, 44, 40], [120, 20], "below", { left: 696, top: 56 }],
    ["right of a sidebar button, centred on it", [10, 300, 44, 44], [200, 20], "right", { left: 60, top: 312 }],
    ["right, shifted up at the bottom edge", [10, 520, 44, 36], [200, 40], "right", { left: 60, top: 516 }],
    ["right, shifted down at the top edge", [10, 0, 44, 10], [200, 40], "right", { left: 60, top: 4 }],
    ["right, kept inside a window too narrow", [700, 200, 44, 44], [200, 20], "right", { left: 616, top: 212 }],
  ];
  it.each(cases)("%s", (_, [left, top, width, height], [w, h], side, expected) => {
    expect(placeTip({ left, top, width, height }, { width: w, height: h }, VIEW, side)).toEqual(expected);
  });
});
