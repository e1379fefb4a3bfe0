import { describe, expect, it } from "vitest";
import {
  cardForName,
  channelNameFromInput,
  drawerLists,
  emptyLiveText,
  formatViewersShort,
  keepSameCards,
  liveDuration,
  placeOf,
  refreshFailure,
  refreshNote,
  searchTop,
  totalViewers,
} from "./channelLists";
import type { ChannelCard } from "./types";

function card(name: string, patch: Partial<ChannelCard> = {}): ChannelCard {
  return {
    channel_name: name, is_live: true, title: "", category: "", viewers: 0, verified: false, avatar_url: "",
    is_playing: false, ...patch,
  };
}
const names = (cards: ChannelCard[]) => cards.map((c) => c.channel_name);

describe("formatViewersShort", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,0B"],
    [1234, "1,2B"],
    [9_999, "10,0B"],
    [10_000, "10B"],
    [15_321, "15B"],
    [15_500, "16B"],
    [1_234_567, "1.235B"],
    [-5, "0"],
    [Number.NaN, "0"],
  ])("%s -> %s", (count, text) => {
    expect(formatViewersShort(count)).toBe(text);
  });
});

describe("drawer lists", () => {
  const channels = [
    card("zeta", { viewers: 50, title: "Gece sohbeti" }),
    card("alfa", { viewers: 50, category: "Valorant" }),
    card("beta", { viewers: undefined as unknown as number }),
    card("Çaycı", { is_live: false }),
    card("ahmet", { is_live: false, title: "valorant turnuva" }),
    card("ömer", { is_live: false }),
    card("gamma", { viewers: 900 }),
  ];
  const small = [card("mini1", { category: "Sohbet" }), card("ALFA"), card("mini2", { title: "gece" })];

  it.each([
    // search, live, offline, small
    ["", ["gamma", "zeta", "alfa", "beta"], ["ahmet", "Çaycı", "ömer"], ["mini1", "mini2"]],
    ["  VALORANT ", ["alfa"], [], []],
    ["gece", ["zeta"], [], ["mini2"]],
    ["a", ["gamma", "zeta", "alfa", "beta"], ["ahmet", "Çaycı"], []],
    ["sohbet", ["zeta"], [], ["mini1"]],
  ])("search %j", (search, live, offline, smallNames) => {
    const lists = drawerLists(channels, small, search);
    expect(names(lists.live)).toEqual(live);
    expect(names(lists.offline)).toEqual(offline);
    expect(names(lists.small)).toEqual(smallNames);
    // The header pill counts the live cards before the search.
    expect(lists.liveCount).toBe(4);
  });

  it("a channel whose state is unknown is neither live nor offline", () => {
    const list = [
      card("canli", { viewers: 5 }),
      card("bilinmez", { is_live: false, status_unknown: true }),
      // A card that says both claims nothing live.
      card("eski", { is_live: true, viewers: 900, status_unknown: true }),
      card("kapali", { is_live: false }),
    ];
    const lists = drawerLists(list, [], "");
    expect(names(lists.live)).toEqual(["canli"]);
    expect(names(lists.unknown)).toEqual(["bilinmez", "eski"]);
    expect(names(lists.offline)).toEqual(["kapali"]);
    expect([lists.liveCount, lists.unknownCount]).toEqual([1, 2]);
    expect(names(drawerLists(list, [], "esk").unknown)).toEqual(["eski"]);
  });

  it("leaves the store's lists as they are", () => {
    const copy = channels.map((c) => ({ ...c }));
    drawerLists(channels, small, "");
    expect(channels).toEqual(copy);
  });
});

describe("channels view", () => {
  const top = ["a", "b", "c", "d", "e", "f", "yedinci", "h"].map((n, i) =>
    card(n, { viewers: 1000 - i, category: i === 2 ? "Minecraft" : "", title: i === 3 ? "minecraft survival" : "" }),
  );

  it.each([
    ["", ["a", "b", "c", "d", "e", "f", "yedinci", "h"]],
    ["YEDİ", []],
    ["yedi", ["yedinci"]],
    ["minecraft", ["c", "d"]],
  ])("search %j", (search, expected) => {
    expect(names(searchTop(top, search))).toEqual(expected);
  });

  it("a found card keeps its place in the whole list", () => {
    const found = searchTop(top, "yedinci");
    expect(placeOf(top, found[0].channel_name)).toBe(7);
    expect(placeOf(top, "YEDINCI")).toBe(7);
    expect(placeOf(top, "none")).toBe(0);
  });

  it("sums the viewers of every top card", () => {
    expect(totalViewers([card("a", { viewers: 12_000 }), card("b", { viewers: 345 })])).toBe(12_345);
    expect(totalViewers([])).toBe(0);
  });
});

describe("channel name from the open field", () => {
  it.each([
    ["  @ElRaenn/ ", "elraenn"],
    ["https://kick.com/Jahrein", "jahrein"],
    ["http://www.kick.com/jahrein///", "jahrein"],
    ["HTTPS://WWW.KICK.COM/Jahrein", "jahrein"],
    ["@https://kick.com/abc", "abc"],
    ["kick.com/abc", "kick.com/abc"],
    ["https://kick.com.evil/abc", "https://kick.com.evil/abc"],
    ["@@abc", "@abc"],
    ["   ", ""],
    ["/", ""],
  ])("%j -> %j", (input, name) => {
    expect(channelNameFromInput(input)).toBe(name);
  });

  it("plays the top card, else the user's card, else a new live card", () => {
    const top = [card("abc", { viewers: 5 })];
    const mine = [card("ABC", { viewers: 1 }), card("mine", { is_live: false, chatroom_id: 9 })];
    expect(cardForName("abc", top, mine)).toBe(top[0]);
    expect(cardForName("mine", top, mine)).toBe(mine[1]);
    expect(cardForName("yeni", top, mine)).toEqual({
      channel_name: "yeni", is_live: true, title: "", category: "", viewers: 0, verified: false, avatar_url: "",
      is_playing: false,
    });
  });
});

describe("live duration", () => {
  const now = Date.parse("2025-03-01T12:00:00Z");
  const ago = (secs: number) => new Date(now - secs * 1000).toISOString();
  it.each([
    [ago(59), "<1dk"],
    [ago(61 * 60), "1sa 1dk"],
    [ago(120 * 60), "2sa"],
    [ago(8 * 86400), null],
    [ago(-60), null],
    [ago(0), null],
    ["dün", null],
    [null, null],
  ])("%s -> %s", (start, text) => {
    expect(liveDuration(start, now)).toBe(text);
  });
});

describe("a new list of cards that says nothing new", () => {
  const held = [card("a", { viewers: 10, group_name: null }), card("b", { is_live: false })];
  const cases: [string, ChannelCard[], boolean][] = [
    ["the same cards as new objects", [card("a", { viewers: 10, group_name: null }), card("b", { is_live: false })], true],
    ["one viewer count changed", [card("a", { viewers: 11, group_name: null }), card("b", { is_live: false })], false],
    ["a channel went offline", [card("a", { viewers: 10, group_name: null, is_live: false }), card("b", { is_live: false })], false],
    ["the same cards in another order", [card("b", { is_live: false }), card("a", { viewers: 10, group_name: null })], false],
    ["one card fewer", [card("a", { viewers: 10, group_name: null })], false],
    ["a field given that was absent", [card("a", { viewers: 10, group_name: null }), card("b", { is_live: false, group_name: "x" })], false],
    ["a field absent that was given", [card("a", { viewers: 10 }), card("b", { is_live: false })], false],
  ];
  it.each(cases)("%s", (_, next, same) => {
    expect(keepSameCards(held, next)).toBe(same ? held : next);
  });

  it("an empty list stays the held empty list", () => {
    const empty: ChannelCard[] = [];
    expect(keepSameCards(empty, [])).toBe(empty);
  });
});

describe("a new list whose cards were only answered again", () => {
  // Every refresh stamps each answered card with the time of Kick's answer.
  const list = (checkedAt: string, patch: Partial<ChannelCard> = {}) => [
    card("a", { viewers: 10, checked_at: checkedAt, status_unknown: false, ...patch }),
    card("b", { is_live: false, checked_at: null, status_unknown: true }),
  ];
  const held = list("2026-12-16T12:00:00+00:00");
  const cases: [string, ChannelCard[], boolean][] = [
    ["answered a minute later, nothing else new", list("2026-12-16T12:01:00+00:00"), true],
    ["answered a minute later with one viewer more", list("2026-12-16T12:01:00+00:00", { viewers: 11 }), false],
    ["its answer outlived: now unknown", list("2026-12-16T12:00:00+00:00", { is_live: false, viewers: 0, status_unknown: true }), false],
    ["the answer time no longer given", [card("a", { viewers: 10, status_unknown: false }), held[1]], false],
  ];
  it.each(cases)("%s", (_, next, same) => {
    expect(keepSameCards(held, next)).toBe(same ? held : next);
  });
});

describe("a list whose refresh failed", () => {
  it.each([
    ["nothing reported yet", null, null],
    ["a full refresh", { failed: 0, total: 3 }, null],
    ["every lookup failed", { failed: 3, total: 3 }, "Liste yenilenemedi"],
    ["the list itself not read", { failed: 0, total: 0, listFailed: true }, "Liste yenilenemedi"],
    ["some lookups failed", { failed: 1, total: 3 }, "1/3 kanal yenilenemedi"],
  ])("%s", (_what, health, note) => {
    expect(refreshNote(refreshFailure(health))).toBe(note);
  });

  const known = [card("a", { is_live: false }), card("b", { is_live: false })];
  const unknown = [card("a", { is_live: false, status_unknown: true }), card("b", { is_live: false, status_unknown: true })];
  it.each([
    ["every state known", known, null, "Şu anda canlı yayın yok"],
    ["nothing learnt about any channel", unknown, { failed: 2, total: 2 }, "Canlı durum bilinmiyor"],
    ["no cards and the list not read", [], { failed: 0, total: 0, listFailed: true }, "Canlı durum bilinmiyor"],
    ["some states unknown", [known[0], unknown[1]], { failed: 1, total: 2 }, "Bilinen canlı yayın yok"],
    ["no cards, nothing failed", [], { failed: 0, total: 0 }, "Şu anda canlı yayın yok"],
  ])("with no live channel: %s", (_what, channels, health, title) => {
    const lists = drawerLists(channels, [], "");
    expect(emptyLiveText(lists, channels.length, refreshFailure(health), true).title).toBe(title);
  });
});
