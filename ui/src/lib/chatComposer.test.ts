import { describe, expect, it } from "vitest";
import { FakeNative } from "../testing/fakeBackend";
import {
  BUILTIN_EMOTES,
  NO_ROOM_TEXT,
  chatEmotes,
  combinedEmotes,
  cutTyped,
  insertEmote,
  parseRecent,
  pickerEntries,
  pushRecent,
  sendMessage,
  type PickerEmote,
  type PickerTab,
} from "./chatComposer";
import type { KickEmote } from "./types";

const line = (message: string) => ({ message });
const ids = (list: PickerEmote[]) => list.map((e) => `${e.id}:${e.name}`);

describe("inserting an emote", () => {
  it.each([
    ["", "[emote:37226:KEKW] "],
    ["selam", "selam [emote:37226:KEKW] "],
    ["selam ", "selam [emote:37226:KEKW] "],
    ["satır\n", "satır\n [emote:37226:KEKW] "],
  ])("%j", (typed, result) => {
    expect(insertEmote(typed, "37226", "KEKW")).toBe(result);
  });

  it("is not cut to 500 characters; typing is", () => {
    const full = "a".repeat(500);
    expect(insertEmote(full, "1", "x").length).toBe(500 + " [emote:1:x] ".length);
    expect(cutTyped("b".repeat(620))).toHaveLength(500);
    expect(cutTyped("kısa")).toBe("kısa");
  });
});

describe("recent emotes", () => {
  it("the same emote twice moves to the front once", () => {
    let recent = pushRecent([], "1");
    recent = pushRecent(recent, "2");
    recent = pushRecent(recent, "1");
    expect(recent).toEqual(["1", "2"]);
  });

  it("the 25th distinct emote pushes the oldest out", () => {
    let recent: string[] = [];
    for (let i = 1; i <= 25; i += 1) recent = pushRecent(recent, String(i));
    expect(recent).toHaveLength(24);
    expect(recent[0]).toBe("25");
    expect(recent).not.toContain("1");
  });

  it.each<[string, string | null, string[]]>([
    ["absent", null, []],
    ["not JSON", "[1,", []],
    ["an object", '{"a":"1"}', []],
    ["a text", '"123"', []],
    ["ids", '["5","37226"]', ["5", "37226"]],
    ["only decimal ids are kept", '["5","5a","../x","",7,null,"-3"," 4","9"]', ["5", "9"]],
    ["at most 24", JSON.stringify(Array.from({ length: 30 }, (_, i) => String(i))), Array.from({ length: 24 }, (_, i) => String(i))],
  ])("stored %s", (_, raw, expected) => {
    expect(parseRecent(raw)).toEqual(expected);
  });
});

describe("picker tabs", () => {
  const channel: KickEmote[] = [
    { id: "10", name: "kanalKedi", category: "Channel", subscribers_only: true },
    { id: "37226", name: "KEKW", category: "Global", subscribers_only: false },
    { id: "20", name: "aboneEmote", category: "Subscribed" },
    { id: 30, name: "kutu", category: "Collectibles" },
  ];
  const chat = chatEmotes([
    line("ilk [emote:10:kanalKedi] ve [emote:99:KanalKedi]"),
    line("[emote:55:sohbetEmote] [emote:88:kanalkedi]"),
    line("[emote:66:kekw] <img src=\"/emotes/4/x\" alt=\"img\">"),
  ]);
  const combined = combinedEmotes(channel, chat);

  it("chat emotes: first occurrence of each name, tokens only", () => {
    expect(ids(chat)).toEqual(["10:kanalKedi", "55:sohbetEmote", "66:kekw"]);
    expect(chat.every((e) => e.category === "Chat")).toBe(true);
  });

  it("the combined list drops later entries with the same id and name", () => {
    expect(ids(combined)).toEqual([
      "10:kanalKedi", "37226:KEKW", "20:aboneEmote", "30:kutu",
      "1730760:emojiCrave", "5354318:mavikedi", "5748113:collectiblesnt",
      "55:sohbetEmote", "66:kekw",
    ]);
  });

  it.each<[PickerTab, string[], string, string[]]>([
    ["channel", [], "", ["10:kanalKedi", "5354318:mavikedi"]],
    ["global", [], "", ["37226:KEKW", "20:aboneEmote", "30:kutu", "1730760:emojiCrave", "5748113:collectiblesnt"]],
    ["chat", [], "", ["10:kanalKedi", "55:sohbetEmote", "66:kekw"]],
    ["recent", ["66", "404", "37226", "10"], "", ["66:kekw", "37226:KEKW", "10:kanalKedi"]],
    ["global", [], "  KE ", ["37226:KEKW"]],
    ["chat", [], "KEDİ", []],
    ["channel", [], "zzz", []],
  ])("%s (recent %j, search %j)", (tab, recent, search, expected) => {
    expect(ids(pickerEntries(tab, combined, chat, recent, search))).toEqual(expected);
  });

  it("the channel tab always offers the built-in channel emote", () => {
    const none = combinedEmotes([], []);
    expect(ids(pickerEntries("channel", none, [], [], ""))).toEqual(["5354318:mavikedi"]);
    expect(none).toHaveLength(BUILTIN_EMOTES.length);
  });

  it("keeps the lock mark of subscriber-only emotes", () => {
    expect(combined[0].subscribers_only).toBe(true);
    expect(combined[1].subscribers_only).toBe(false);
  });
});

describe("sending", () => {
  const emotes: KickEmote[] = [{ id: "37226", name: "KEKW", category: "Global", subscribers_only: false }];

  it("formats with the channel's emotes, then sends the formatted text", async () => {
    const fake = new FakeNative()
      .on("kick_format_message", (a: Record<string, unknown>) => `F(${a.content})`)
      .on("kick_send_message", { ok: true, message: "Mesaj gönderildi" });
    const out = await sendMessage(fake.api, { typed: "  selam :kekw:  ", chatroomId: 7, emotes, reply: null });
    expect(out).toEqual({ sent: true, text: "F(selam :kekw:)" });
    expect(fake.calls.map((c) => [c.name, c.args])).toEqual([
      ["kick_format_message", { content: "selam :kekw:", emotes }],
      ["kick_send_message", { chatroomId: 7, content: "F(selam :kekw:)", reply: null }],
    ]);
  });

  it.each([
    ["with the author's id", 42, 42],
    ["without one", null, ""],
  ])("a reply names the answered line %s", async (_, userId, senderId) => {
    const fake = new FakeNative().on("kick_format_message", "cevap").on("kick_send_message", {});
    await sendMessage(fake.api, {
      typed: "cevap",
      chatroomId: 7,
      emotes: [],
      reply: { id: "local-1-abc", username: "ayse", content: "soru?", userId },
    });
    expect(fake.calls[1].args.reply).toEqual({ id: "local-1-abc", content: "soru?", senderId, senderUsername: "ayse" });
  });

  it.each<[string, number | null, (f: FakeNative) => void, string, string[]]>([
    ["no chat room", null, () => {}, NO_ROOM_TEXT, []],
    ["chat room 0", 0, () => {}, NO_ROOM_TEXT, []],
    ["the formatter fails", 7, (f) => f.fail("kick_format_message", "Geçersiz argüman: emotes"), "Geçersiz argüman: emotes", ["kick_format_message"]],
    [
      "the service refuses",
      7,
      (f) => f.on("kick_format_message", "x").fail("kick_send_message", "Genel hata: Yavaş mod açık: biraz bekleyip tekrar deneyin."),
      "Genel hata: Yavaş mod açık: biraz bekleyip tekrar deneyin.",
      ["kick_format_message", "kick_send_message"],
    ],
  ])("%s", async (_, room, arrange, error, calls) => {
    const fake = new FakeNative();
    arrange(fake);
    const out = await sendMessage(fake.api, { typed: "x", chatroomId: room, emotes, reply: null });
    expect(out).toEqual({ sent: false, error });
    expect(fake.calls.map((c) => c.name)).toEqual(calls);
  });
});
