import { describe, expect, it } from "vitest";
import { formatCount, formatDecimal, formatViewersShort } from "./format";

// Every number kind is written the Turkish way, whatever locale the process runs in.
describe("number formats", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234, "1.234"],
    [18_432, "18.432"],
    [1_234_567, "1.234.567"],
    [18_431.6, "18.432"],
    [-3, "0"],
    [Number.NaN, "0"],
  ])("formatCount(%s) -> %s", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  it.each([
    [1.84, 1, "1,8"],
    [0.05, 1, "0,1"],
    [1.5, 2, "1,50"],
    [1234.5, 1, "1.234,5"],
    [Number.POSITIVE_INFINITY, 1, "0,0"],
  ])("formatDecimal(%s, %s) -> %s", (value, digits, text) => {
    expect(formatDecimal(value, digits)).toBe(text);
  });

  it("a compact count and a full count of the same viewers agree on the separators", () => {
    expect(formatViewersShort(1234)).toBe("1,2B");
    expect(formatCount(1234)).toBe("1.234");
  });
});
