import { describe, expect, it } from "vitest";
import { chatStatus } from "./chatStatus";

describe("chatStatus", () => {
  const retry = { reason: "sohbet sunucusu bağlantıyı reddetti", retryAt: 10_000 };
  it.each([
    ["connected", true, null, null, 0, "Pusher Canlı", true],
    ["connecting", false, null, null, 0, "Bağlantı Bekleniyor", false],
    ["waiting 4 s", false, retry, null, 6_000, "Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · 4 sn içinde yeniden denenecek", false],
    ["a part of a second left", false, retry, null, 9_900, "Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · 1 sn içinde yeniden denenecek", false],
    ["the wait is over", false, retry, null, 10_000, "Bağlanamadı: sohbet sunucusu bağlantıyı reddetti · yeniden deneniyor…", false],
    ["refused, no retry", false, null, "'abc' kanalına ait sohbet odası ID'si bulunamadı", 0, "Bağlanamadı: 'abc' kanalına ait sohbet odası ID'si bulunamadı", false],
  ] as const)("%s", (_what, connected, r, error, now, text, live) => {
    expect(chatStatus(connected, r, error, now)).toEqual({ text, live });
  });
});
