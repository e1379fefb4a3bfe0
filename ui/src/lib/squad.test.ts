import { describe, expect, it } from "vitest";
import { autoFillNames, cellMuted, squadPickerList, squadPickerSwitch } from "./squad";
import type { ChannelCard } from "./types";

const card = (name: string, is_live: boolean): ChannelCard => ({
  channel_name: name, is_live, title: "", category: "", viewers: 0, verified: false, avatar_url: "", is_playing: false,
});
const names = (cards: ChannelCard[]) => cards.map((c) => c.channel_name);

describe("squad picker", () => {
  const mixed = [card("a", false), card("b", true), card("c", false), card("d", true)];
  const allLive = [card("x", true), card("y", true)];
  const noneLive = [card("p", false), card("q", false)];

  it.each<[string, ChannelCard[], boolean, string[], string | null]>([
    ["mixed, live only", mixed, false, ["b", "d"], "Tüm kanalları göster (4)"],
    ["mixed, every channel", mixed, true, ["a", "b", "c", "d"], "Yalnızca canlıları göster (2)"],
    ["nothing live lists every channel without the switch", noneLive, false, ["p", "q"], null],
    ["only live channels: no switch", allLive, false, ["x", "y"], null],
    ["empty", [], false, [], null],
  ])("%s", (_, channels, showAll, listed, switchText) => {
    expect(names(squadPickerList(channels, showAll))).toEqual(listed);
    expect(squadPickerSwitch(channels, showAll)).toBe(switchText);
  });
});

describe("auto-fill", () => {
  it.each<[string, ChannelCard[], string[]]>([
    ["two live channels fill two cells", [card("a", false), card("b", true), card("c", true)], ["b", "c"]],
    ["at most four", ["1", "2", "3", "4", "5"].map((n) => card(n, true)), ["1", "2", "3", "4"]],
    ["none live", [card("a", false)], []],
  ])("%s", (_, channels, expected) => {
    expect(autoFillNames(channels)).toEqual(expected);
  });
});

describe("sound", () => {
  it.each([
    [0, 0, false, false],
    [1, 0, false, true],
    [0, 0, true, true],
    [2, 2, false, false],
  ])("cell %s with the sound on %s, all muted %s -> muted %s", (index, audio, muted, expected) => {
    expect(cellMuted(index, audio, muted)).toBe(expected);
  });
});
