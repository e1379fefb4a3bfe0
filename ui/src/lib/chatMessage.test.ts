import { describe, expect, it } from "vitest";
import { badgeLook, emoteImageUrl, messagePieces, type MessagePiece } from "./chatMessage";

const t = (text: string): MessagePiece => ({ kind: "text", text });
const e = (id: string, name: string): MessagePiece => ({ kind: "emote", id, name });

describe("message renderer", () => {
  it.each<[string, string, MessagePiece[]]>([
    ["plain text", "merhaba dünya", [t("merhaba dünya")]],
    ["an emote token and a word", "[emote:37226:KEKW] selam", [e("37226", "KEKW"), t(" selam")]],
    ["tokens around text", "a[emote:1:x]b[emote:2:y y]", [t("a"), e("1", "x"), t("b"), e("2", "y y")]],
    ["an id with a letter stays text", "[emote:3722a6:KEKW] x", [t("[emote:3722a6:KEKW] x")]],
    ["an empty name stays text", "[emote:5:]", [t("[emote:5:]")]],
    [
      "an image tag with an emote address",
      'hey <img src="https://files.kick.com/emotes/4148074/fullsize" alt="HYPERCLAP" class="x"> !',
      [t("hey "), e("4148074", "HYPERCLAP"), t(" !")],
    ],
    ["an emote image without alt text", '<img src="/emotes/12/fullsize" alt="">', [e("12", "emote")]],
    ["a foreign image tag is dropped", 'a<img src="https://evil.example/track.gif" alt="x">b', [t("a"), t("b")]],
    [
      "an image with a handler and no emote address is dropped",
      'x<img src="nope" onerror="alert(1)" alt="">y',
      [t("x"), t("y")],
    ],
    [
      "an emote image with a handler becomes only the emote",
      '<img src="https://files.kick.com/emotes/77/fullsize" onerror="alert(1)" alt="kedi">',
      [e("77", "kedi")],
    ],
    ["an unquoted image tag stays text", "<img src=x onerror=alert(1)>", [t("<img src=x onerror=alert(1)>")]],
    ["alt before src stays text", '<img alt="a" src="/emotes/1/x">', [t('<img alt="a" src="/emotes/1/x">')]],
    ["a script tag is literal text", "<script>alert('x')</script>", [t("<script>alert('x')</script>")]],
    ["other markup is literal text", "<b>kalın</b> &amp; <a href=\"javascript:1\">", [t("<b>kalın</b> &amp; <a href=\"javascript:1\">")]],
    ["an emote path without digits is dropped", '<img src="/emotes/abc/" alt="q">z', [t("z")]],
    ["empty", "", []],
  ])("%s", (_, text, pieces) => {
    expect(messagePieces(text)).toEqual(pieces);
  });

  it("an emote address is built from the digits only", () => {
    expect(emoteImageUrl("37226")).toBe("https://files.kick.com/emotes/37226/fullsize");
    expect(emoteImageUrl("1/../../x")).toBeNull();
    expect(emoteImageUrl("")).toBeNull();
  });
});

describe("badges", () => {
  it.each([
    // badge, tooltip, label, icon, background
    [{ type: "subscriber", text: "Abone", count: 0 }, "Abone", "SUB", null, "#1f6f4a"],
    [{ type: "subscriber", text: "Abone", count: 5 }, "Abone · 5 ay", "5M", null, "#1f6f4a"],
    [{ type: "Subscriber", text: "" }, "Abone", "SUB", null, "#1f6f4a"],
    [{ type: "subscriber", count: -2 }, "Abone · -2 ay", "SUB", null, "#1f6f4a"],
    [{ type: "sub_gifter", text: "Gifter", count: 12 }, "Hediye abone · 12", null, "gift", "#6b3fa0"],
    [{ type: "sub_gifter", count: 0 }, "Hediye abone", null, "gift", "#6b3fa0"],
    [{ type: "MODERATOR", text: "Moderatör" }, "Moderatör", null, "moderator", "#1d4ed8"],
    [{ type: "moderator", text: "" }, "moderator", null, "moderator", "#1d4ed8"],
    [{ type: "broadcaster", text: "Yayıncı" }, "Yayıncı", null, "broadcaster", "#b91c1c"],
    [{ type: "vip", text: "VIP" }, "VIP", null, "vip", "#7c3aed"],
    [{ type: "founder", text: "Kurucu" }, "Kurucu", null, "founder", "#a16207"],
    [{ type: "og", text: "OG" }, "OG", null, "og", "#0f766e"],
    [{ type: "verified", text: "Onaylı" }, "Onaylı", null, "verified", "#1d9bf0"],
    [{ type: "staff", text: "Ekip" }, "Ekip", null, "staff", "#374151"],
    [{ type: "bot", text: "Bot" }, "Bot", null, "bot", "#4b5563"],
    [{ type: "sidekick", text: "Yardımcı" }, "Yardımcı", null, null, "#374151"],
    [{ type: "constructor", text: "" }, "constructor", null, null, "#374151"],
    [{ text: "adsız" }, "adsız", null, null, "#374151"],
  ])("%j", (badge, tooltip, label, icon, background) => {
    const look = badgeLook(badge);
    expect([look.tooltip, look.label, look.icon, look.background]).toEqual([tooltip, label, icon, background]);
  });

  it("an unknown type is a grey pill with light text and no border", () => {
    expect(badgeLook({ type: "x", text: "y" })).toMatchObject({ color: "#e5e7eb", border: null });
  });
});
