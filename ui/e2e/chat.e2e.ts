// The chat panel, its renderer and its composer in the built page against the
// fake native side. Emote pictures never leave the machine: the emote host is
// answered inside the browser.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, stopClock, type Answer, type FakeHandle } from "./harness";
import { CONFIG, card, startupAnswers, liveStream, streamVariant } from "./fixtures";

const STREAM = liveStream("elraenn", { title: "Minecraft", viewers: 18432 });
const VARIANTS = [streamVariant("elraenn", 0, 1080)];
const PROFILE = { id: 9, username: "vantorel_izleyici", avatar_url: "" };
const EMOTES = [
  { id: "37226", name: "KEKW", category: "Global", subscribers_only: false },
  { id: "4148074", name: "HYPERCLAP", category: "Channel", subscribers_only: true },
];
// A 2 x 2 green PNG.
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;
let emoteRequests: string[] = [];

afterEach(async () => {
  // Local storage belongs to the browser profile: every test starts without stored sizes.
  await page?.evaluate(() => localStorage.clear()).catch(() => {});
  // So does a stopped clock: let time run again for the next page.
  await page?.clock.resume().catch(() => {});
  await page?.close();
});

function answers(extra: Record<string, Answer> = {}) {
  return startupAnswers({
    play_stream: { value: STREAM },
    stop_stream: { value: null },
    get_stream_info: { value: STREAM },
    get_hls_variants: { value: VARIANTS },
    kick_channel_emotes: { value: EMOTES },
    // The emote host answers 404 (below): the native side has every picture.
    fetch_emote_image: { value: PNG },
    ...extra,
  });
}

// Opens the page, answers the emote host with 404, and starts "elraenn" (chat room 1000).
async function openPlaying(
  extra: Record<string, Answer> = {},
  viewport?: { width: number; height: number },
  { clock = false }: { clock?: boolean } = {},
) {
  emoteRequests = [];
  const opened = await openPage(suite.browser, suite.url, { answers: answers(extra) }, {
    viewport,
    beforeLoad: async (p) => {
      if (clock) await p.clock.install();
      await p.route("https://files.kick.com/**", (route) => {
        emoteRequests.push(route.request().url());
        return route.fulfill({ status: 404, body: "yok" });
      });
    },
  });
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().click();
  await page.getByTestId("chat-panel").waitFor();
  await expect.poll(() => calls("connect_chat")).toHaveLength(1);
}

const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const lines = () => page.getByTestId("chat-line");

let nextId = 1;
function message(text: string, patch: Record<string, unknown> = {}) {
  const id = `m${nextId++}`;
  return {
    id, username: "ayse", color_hex: "#FF69B4", message: text, raw_message: text, timestamp: "21:04",
    badges: [], user_id: 77, chatroom_id: 1000, channel_slug: "elraenn", ...patch,
  };
}
const emitLines = async (count: number, prefix = "satır") => {
  for (let i = 0; i < count; i += 1) await fake.emit("chat-message", message(`${prefix} ${i}`));
};
const scrollState = () =>
  page.getByTestId("chat-list").evaluate((el) => ({ top: el.scrollTop, height: el.scrollHeight, view: el.clientHeight }));
// The user turns the wheel over the list (up for a negative `dy`).
const wheelOverList = async (dy: number) => {
  const box = await page.getByTestId("chat-list").boundingBox();
  if (!box) throw new Error("no chat list");
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, dy);
};

describe("the list", () => {
  it("scrolled up, new lines stay put and are counted; back at the end it follows again", async () => {
    await openPlaying();
    await emitLines(60);
    await expect.poll(() => lines().count()).toBe(60);
    let s = await scrollState();
    expect(s.height - s.top - s.view).toBeLessThan(60);
    expect(await page.getByTestId("chat-jump").count()).toBe(0);

    await wheelOverList(-400);
    await page.getByTestId("chat-jump").waitFor();
    await expect.poll(async () => (await scrollState()).top).toBeLessThan(s.top - 300);
    const read = (await scrollState()).top;
    await emitLines(3, "yeni");
    await expect.poll(() => page.getByTestId("chat-jump").textContent()).toBe("Yeni mesajlar (3) · Aşağı İn");
    expect((await scrollState()).top).toBe(read);

    await page.getByTestId("chat-list").evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 30));
    await page.getByTestId("chat-jump").waitFor({ state: "detached" });
    await emitLines(1, "sonra");
    await expect.poll(async () => {
      const st = await scrollState();
      return st.height - st.top - st.view;
    }).toBeLessThan(2);
    await noFaults(fake);
  });

  it("a scroll the user did not make keeps following: the list goes back to its end", async () => {
    await openPlaying();
    await emitLines(60);
    await expect.poll(() => lines().count()).toBe(60);
    // As when lines grow after the list went to its end, or the engine
    // delivers a scroll event with an older layout's figures.
    await page.getByTestId("chat-list").evaluate((el) => (el.scrollTop = 200));
    await expect.poll(async () => {
      const st = await scrollState();
      return st.height - st.top - st.view;
    }).toBeLessThan(2);
    expect(await page.getByTestId("chat-jump").count()).toBe(0);
    await emitLines(3, "yeni");
    await expect.poll(() => lines().last().textContent()).toContain("yeni 2");
    const st = await scrollState();
    expect(st.height - st.top - st.view).toBeLessThan(2);
    expect(await page.getByTestId("chat-jump").count()).toBe(0);
    await noFaults(fake);
  });

  // The page's clock stands still from the user's input to the engine's
  // scroll, so the scroll falls in the second after the input, where a scroll
  // the user made would still be counted as theirs.
  const stopPageClock = () => stopClock(page);
  const fromEnd = async () => {
    const st = await scrollState();
    return st.height - st.top - st.view;
  };
  const lineCentre = async () => {
    const box = (await lines().nth(55).boundingBox())!;
    return { x: box.x + 40, y: box.y + box.height / 2 };
  };

  it.each<[string, () => Promise<unknown>]>([
    ["ArrowUp outside the list", () => page.keyboard.press("ArrowUp")],
    ["PageUp outside the list", () => page.keyboard.press("PageUp")],
    ["Home outside the list", () => page.keyboard.press("Home")],
    ["Shift+Space outside the list (it pauses the player)", () => page.keyboard.press("Shift+Space")],
    ["a click on a line", async () => {
      const at = await lineCentre();
      await page.mouse.click(at.x, at.y);
    }],
    ["a press held on a line", async () => {
      const at = await lineCentre();
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
    }],
  ])("%s, then an engine scroll: the list keeps following", async (_, input) => {
    await openPlaying({}, undefined, { clock: true });
    await emitLines(60);
    await expect.poll(() => lines().count()).toBe(60);
    await expect.poll(fromEnd).toBeLessThan(2);
    // The focus rests where the channel was opened, outside the list.
    expect(await page.evaluate(() => document.activeElement?.closest("[data-testid=chat-list]") == null)).toBe(true);
    await stopPageClock();
    await input();
    await page.getByTestId("chat-list").evaluate((el) => (el.scrollTop = 200));
    await expect.poll(fromEnd).toBeLessThan(2);
    expect(await page.getByTestId("chat-jump").count()).toBe(0);
    await page.mouse.up();
    await emitLines(3, "hızlı");
    await expect.poll(() => lines().last().textContent()).toContain("hızlı 2");
    await expect.poll(fromEnd).toBeLessThan(2);
    expect(await page.getByTestId("chat-jump").count()).toBe(0);
  });

  it.each<[string, () => Promise<unknown>]>([
    ["PageUp with the list focused", async () => {
      const at = await lineCentre();
      await page.mouse.click(at.x, at.y);
      await page.keyboard.press("PageUp");
    }],
  ])("%s: the list stays where the user took it", async (_, input) => {
    await openPlaying({}, undefined, { clock: true });
    await emitLines(60);
    await expect.poll(() => lines().count()).toBe(60);
    await expect.poll(fromEnd).toBeLessThan(2);
    await stopPageClock();
    await input();
    await page.getByTestId("chat-jump").waitFor();
    // The key's smooth scroll ends where the user reads: wait until it rests.
    let last = -1;
    await expect
      .poll(async () => {
        const top = (await scrollState()).top;
        const resting = top === last;
        last = top;
        return resting;
      }, { interval: 150 })
      .toBe(true);
    expect(await fromEnd()).toBeGreaterThan(100);
    const read = (await scrollState()).top;
    await emitLines(2, "yeni");
    await expect.poll(() => page.getByTestId("chat-jump").textContent()).toBe("Yeni mesajlar (2) · Aşağı İn");
    expect((await scrollState()).top).toBe(read);
  });

  it("a full list keeps counting: the oldest line goes for each new one", async () => {
    await openPlaying({ get_config: { value: { ...CONFIG, chat_max_messages: 50 } } });
    await emitLines(50);
    await expect.poll(() => lines().count()).toBe(50);
    await wheelOverList(-100_000);
    await expect.poll(async () => (await scrollState()).top).toBe(0);
    await page.getByTestId("chat-jump").waitFor();
    await emitLines(4, "dolu");
    await expect.poll(() => page.getByTestId("chat-jump").textContent()).toBe("Yeni mesajlar (4) · Aşağı İn");
    expect(await lines().count()).toBe(50);
    await page.getByTestId("chat-jump").click();
    await page.getByTestId("chat-jump").waitFor({ state: "detached" });
  });

  it("shows other people's markup as text and makes pictures only of emotes", async () => {
    await openPlaying();
    await fake.emit("chat-message", message('<img src="x" onerror="window.__pwned=1" alt="">merhaba <script>window.__pwned=2</script>'));
    await fake.emit("chat-message", message("<img src=x onerror=window.__pwned=3> <b>kalın</b> [emote:12a:KEKW]"));
    await fake.emit("chat-message", message('[emote:37226:KEKW] ve <img src="https://files.kick.com/emotes/4148074/fullsize" onerror="window.__pwned=4" alt="HYPERCLAP">'));
    await expect.poll(() => lines().count()).toBe(3);
    const texts = await lines().allTextContents();
    expect(texts[0]).toContain("merhaba <script>window.__pwned=2</script>");
    expect(texts[0]).not.toContain("<img");
    expect(texts[1]).toContain("<img src=x onerror=window.__pwned=3> <b>kalın</b> [emote:12a:KEKW]");
    const pictures = await page.locator("[data-testid=chat-list] img").evaluateAll((els) =>
      els.map((el) => [el.getAttribute("data-emote-id"), el.getAttribute("onerror"), el.getAttribute("alt")]),
    );
    expect(pictures).toEqual([
      ["37226", null, "KEKW"],
      ["4148074", null, "HYPERCLAP"],
    ]);
    expect(await page.locator("[data-testid=chat-list] script, [data-testid=chat-list] b").count()).toBe(0);
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await noFaults(fake);
  });

  it("an emote the host does not serve is asked of the native side once", async () => {
    await openPlaying({ fetch_emote_image: { hold: true } });
    await fake.emit("chat-message", message("[emote:37226:KEKW] selam"));
    await expect.poll(() => calls("fetch_emote_image")).toEqual([{ emoteId: "37226" }]);
    expect(emoteRequests).toContain("https://files.kick.com/emotes/37226/fullsize");
    expect(await page.getByTestId("emote").first().evaluate((el) => (el as HTMLImageElement).referrerPolicy)).toBe("no-referrer");
    await fake.release("fetch_emote_image", 0, { ok: true, value: PNG });
    await expect.poll(() => page.getByTestId("emote").first().getAttribute("src")).toBe(PNG);
    await expect.poll(() => page.getByTestId("emote").first().evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBe(2);

    // A data URL that fails as well is not asked for again.
    await fake.answer("fetch_emote_image", { value: "data:image/png;base64,AAAA" });
    await fake.emit("chat-message", message("[emote:555:bozuk]"));
    await expect.poll(async () => (await calls("fetch_emote_image")).length).toBe(2);
    await page.waitForTimeout(400);
    expect(await calls("fetch_emote_image")).toEqual([{ emoteId: "37226" }, { emoteId: "555" }]);
    // Neither way gave a picture: the line shows the emote's name, not a broken image.
    await expect.poll(() => page.getByTestId("emote-missing").allTextContents()).toEqual(["bozuk"]);
    expect(await page.locator("[data-testid=emote][data-emote-id='555']").count()).toBe(0);
    await noFaults(fake);
  });

  it("a picture the native side gave is drawn at once on new lines after another view, while the native side is busy", async () => {
    await openPlaying();
    const both = "[emote:37226:KEKW] [emote:4148074:HYPERCLAP]";
    // Drawn for every emote of the line: loaded with a size, no name in its place.
    const drawn = (line: ReturnType<typeof lines>) =>
      line.evaluate((el) =>
        [...el.querySelectorAll("img[data-testid=emote]")].map((img) => {
          const picture = img as HTMLImageElement;
          return `${picture.alt}:${picture.complete && picture.naturalWidth > 0 ? "drawn" : "not drawn"}`;
        }).join(" ") + (el.querySelector("[data-testid=emote-missing]") ? " name-only" : ""),
      );
    await fake.emit("chat-message", message(`${both} önce`));
    await expect.poll(() => drawn(lines().last())).toBe("KEKW:drawn HYPERCLAP:drawn");
    const asked = async () => (await calls("fetch_emote_image")).map((c) => c.emoteId).sort();
    expect(await asked()).toEqual(["37226", "4148074"]);

    await page.getByTestId("tab-about").click();
    await page.getByTestId("about-view").waitFor();
    await page.getByTestId("tab-player").click();
    await page.getByTestId("chat-panel").waitFor();
    // From here on the native side answers nothing.
    await fake.answer("fetch_emote_image", { hold: true });
    await fake.emit("chat-message", message(`${both} sonra`));
    await expect.poll(() => lines().count()).toBe(2);
    await expect.poll(() => drawn(lines().last())).toBe("KEKW:drawn HYPERCLAP:drawn");
    expect(await drawn(lines().first())).toBe("KEKW:drawn HYPERCLAP:drawn");
    expect(await asked()).toEqual(["37226", "4148074"]);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-emotes-after-about.png") });
    await noFaults(fake);
  });
});

describe("stored sizes", () => {
  it("a stored width of 700 and font of 25 load as 620 and 20; the buttons stop at the limit and store", async () => {
    const opened = await openPage(suite.browser, suite.url, { answers: answers() }, {
      beforeLoad: async (p) => {
        await p.addInitScript(() => {
          localStorage.setItem("vntr_chat_width", "700");
          localStorage.setItem("vntr_chat_font_size", "25");
        });
      },
    });
    page = opened.page;
    fake = opened.fake;
    await page.getByTestId("drawer-row").first().click();
    await page.getByTestId("chat-panel").waitFor();
    expect(Math.round((await page.getByTestId("chat-panel").boundingBox())!.width)).toBe(620);
    expect(await page.getByTestId("font-size").textContent()).toBe("20");
    expect(await page.getByTestId("font-larger").isDisabled()).toBe(true);
    await page.getByTestId("font-smaller").click();
    expect(await page.evaluate(() => localStorage.getItem("vntr_chat_font_size"))).toBe("19");

    // Dragging the handle 100 px to the right narrows the panel to 520 and stores it on release.
    const handle = (await page.getByTestId("chat-width-handle").boundingBox())!;
    await page.mouse.move(handle.x + 3, handle.y + 200);
    await page.mouse.down();
    await page.mouse.move(handle.x + 53, handle.y + 200);
    await page.mouse.move(handle.x + 103, handle.y + 200);
    await page.mouse.up();
    await expect.poll(async () => Math.round((await page.getByTestId("chat-panel").boundingBox())!.width)).toBe(520);
    expect(await page.evaluate(() => localStorage.getItem("vntr_chat_width"))).toBe("520");
    await noFaults(fake);
  });
});

describe("the floating box", () => {
  it("entering full screen in a window shrunk since the chat opened, the box lies inside the window from its first frame", async () => {
    // Opened at 1340x820 the box's place is taken near that window's right edge (x 964).
    await openPlaying();
    await page.setViewportSize({ width: 820, height: 560 });
    // Every DOM change is looked at before the page can paint it: where the
    // floating box stands then, against the window.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __floatSeen: string[] }).__floatSeen = seen;
      new MutationObserver(() => {
        const box = document.querySelector<HTMLElement>("[data-testid=chat-panel][data-floating=true]");
        if (!box) return;
        const r = box.getBoundingClientRect();
        seen.push(`${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)}x${Math.round(r.bottom)} in ${innerWidth}x${innerHeight}`);
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await page.locator("body").click({ position: { x: 5, y: 400 } });
    await page.keyboard.press("f");
    await page.getByTestId("chat-move").waitFor();
    const seen = await page.evaluate(() => (window as unknown as { __floatSeen: string[] }).__floatSeen);
    expect(seen.length).toBeGreaterThan(0);
    const outside = seen.filter((s) => {
      const [, right, bottom, width, height] = s.match(/^-?\d+,-?\d+ (-?\d+)x(-?\d+) in (\d+)x(\d+)$/)!.map(Number);
      return right > width || bottom > height;
    });
    expect(outside).toEqual([]);
    const box = (await page.getByTestId("chat-panel").boundingBox())!;
    expect([Math.round(box.x), Math.round(box.width)]).toEqual([820 - 356 - 8, 356]);
    await noFaults(fake);
  });
});

describe("composer", () => {
  const signedIn = (extra: Record<string, Answer> = {}) =>
    answers({
      kick_auth_profile: { value: PROFILE },
      kick_format_message: { value: "selam [emote:37226:KEKW]" },
      kick_send_message: { value: { ok: true, message: "Mesaj gönderildi" } },
      ...extra,
    });

  it("send -> local echo -> the service's copy is dropped", async () => {
    await openPlaying(signedIn());
    await page.getByTestId("composer-input").fill("  selam :kekw:  ");
    expect(await page.getByTestId("composer-count").textContent()).toBe("16/500");
    await page.getByTestId("composer-input").press("Enter");
    await expect.poll(() => calls("kick_send_message")).toHaveLength(1);
    expect(await calls("kick_format_message")).toEqual([{ content: "selam :kekw:", emotes: EMOTES }]);
    expect(await calls("kick_send_message")).toEqual([{ chatroomId: 1000, content: "selam [emote:37226:KEKW]", reply: null }]);
    await expect.poll(() => lines().count()).toBe(1);
    expect(await page.getByTestId("composer-input").inputValue()).toBe("");
    expect(await lines().first().textContent()).toContain("vantorel_izleyici:selam");
    expect(await lines().first().locator("[data-emote-id='37226']").count()).toBe(1);

    // The service sends the same line back, in other letter case and with spaces: dropped.
    await fake.emit("chat-message", message(" SELAM [emote:37226:KEKW] ", { username: "Vantorel_Izleyici" }));
    await fake.emit("chat-message", message("başka biri"));
    await expect.poll(() => lines().count()).toBe(2);
    expect((await lines().allTextContents())[1]).toContain("başka biri");
    await noFaults(fake);
  });

  it("a refused send shows the error line and keeps the text and the reply", async () => {
    const refusal = "Genel hata: Yavaş mod açık: biraz bekleyip tekrar deneyin.";
    await openPlaying(signedIn({ kick_send_message: { error: refusal } }));
    await fake.emit("chat-message", message("soru?", { user_id: 77 }));
    await lines().first().hover();
    await page.getByTestId("chat-reply").click();
    await expect.poll(() => page.getByTestId("reply-banner").textContent()).toBe("@ayse yanıtlanıyor");
    await page.getByTestId("composer-input").fill("cevap");
    await page.getByTestId("composer-send").click();
    await expect.poll(() => page.getByTestId("composer-error").textContent()).toBe(refusal);
    expect((await calls("kick_send_message"))[0].reply).toEqual({ id: "m" + (nextId - 1), content: "soru?", senderId: 77, senderUsername: "ayse" });
    expect(await page.getByTestId("composer-input").inputValue()).toBe("cevap");
    expect(await page.getByTestId("reply-banner").count()).toBe(1);
    expect(await lines().count()).toBe(1);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-error.png") });
    await noFaults(fake);
  });

  it("Shift+Enter breaks the line, blank Enter sends nothing, and the picker inserts tokens and remembers them", async () => {
    await openPlaying(signedIn());
    const input = page.getByTestId("composer-input");
    await input.press("Enter");
    await input.fill("a");
    await input.press("Shift+Enter");
    expect(await input.inputValue()).toBe("a\n");
    await input.fill("selam");
    await page.getByTestId("picker-toggle").click();
    await page.getByTestId("emote-picker").waitFor();
    expect(await page.getByTestId("emote-cell").evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([
      "HYPERCLAP (abonelere özel)",
      "mavikedi",
    ]);
    await page.getByTestId("emote-cell").first().click();
    expect(await input.inputValue()).toBe("selam [emote:4148074:HYPERCLAP] ");
    await page.getByTestId("emote-tab-global").click();
    await page.getByTestId("emote-search").fill("kek");
    await page.getByTestId("emote-cell").first().click();
    expect(await input.inputValue()).toBe("selam [emote:4148074:HYPERCLAP] [emote:37226:KEKW] ");
    expect(await page.evaluate(() => localStorage.getItem("vntr_recent_emotes"))).toBe('["37226","4148074"]');
    await page.getByTestId("emote-search").fill("");
    await page.getByTestId("emote-tab-recent").click();
    expect(await page.getByTestId("emote-cell").count()).toBe(2);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-picker.png") });
    expect(await calls("kick_send_message")).toEqual([]);
    await noFaults(fake);
  });

  it("recent emotes from storage are used only when they are decimal ids", async () => {
    const opened = await openPage(suite.browser, suite.url, { answers: signedIn() }, {
      beforeLoad: async (p) => {
        await p.addInitScript(() =>
          localStorage.setItem("vntr_recent_emotes", JSON.stringify(["37226", "1/../../x", "5354318", 42])),
        );
      },
    });
    page = opened.page;
    fake = opened.fake;
    await page.getByTestId("drawer-row").first().click();
    await page.getByTestId("picker-toggle").click();
    await page.getByTestId("emote-tab-recent").click();
    expect(await page.getByTestId("emote-cell").evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([
      "KEKW",
      "mavikedi",
    ]);
    await noFaults(fake);
  });

  // [window, channel]: the narrowest docked chat, and a 20-character name in the default one.
  const PLACEHOLDERS: [number, number, string][] = [
    [820, 560, "elraenn"],
    [820, 560, "anadolu_yayincisi_tr"],
    [1340, 820, "anadolu_yayincisi_tr"],
  ];
  it.each(PLACEHOLDERS)("at %s x %s the placeholder for %s stays on the box's one line", async (width, height, channel) => {
    const stream = liveStream(channel, { title: "Sohbet", viewers: 120 });
    await openPlaying(
      signedIn({
        get_channels: { value: [card(channel, true, 120)] },
        refresh_channels: { value: { cards: [card(channel, true, 120)], failed: 0, total: 1 } },
        play_stream: { value: stream },
        get_stream_info: { value: stream },
      }),
      { width, height },
    );
    const input = page.getByTestId("composer-input");
    const text = `${channel} sohbetine yaz…`;
    // The whole line where the box has room for it and a few of the name's
    // letters; else only what the field is for.
    const shown = await page.evaluate(() => {
      const box = document.querySelector("[data-testid=composer-input]")!;
      const style = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const probe = document.createElement("span");
      probe.style.cssText = `position:absolute;white-space:pre;font:${style.font}`;
      probe.textContent = " sohbetine yaz…";
      document.body.append(probe);
      const need = probe.getBoundingClientRect().width + 3 * parseFloat(style.fontSize);
      probe.remove();
      return room >= need ? "whole" : "narrow";
    });
    await expect.poll(() => page.getByTestId("composer-placeholder").textContent()).toBe(shown === "whole" ? text : "Sohbete yaz…");
    expect(await input.getAttribute("aria-placeholder")).toBe(text);
    await page.screenshot({ path: join(ARTEFACTS_DIR, `chat-placeholder-${channel}-${width}x${height}.png`) });
    const measure = () =>
      page.evaluate(() => {
        const box = document.querySelector("[data-testid=composer-input]")!;
        const hint = document.querySelector("[data-testid=composer-placeholder]");
        const lines = hint ? [...hint.getClientRects()].length && Math.round(hint.getBoundingClientRect().height) : 0;
        const outer = box.getBoundingClientRect();
        const inner = hint?.getBoundingClientRect();
        return {
          box: { height: box.clientHeight, content: box.scrollHeight },
          hint: hint && inner
            ? { height: lines, inside: inner.top >= outer.top && inner.bottom <= outer.bottom + 0.5 }
            : null,
        };
      });
    const empty = await measure();
    // The box as tall as with one letter typed, nothing of its text below its edge.
    await input.fill("a");
    const typed = await measure();
    expect(typed.hint).toBeNull();
    await input.fill("");
    expect(empty.box).toEqual(typed.box);
    expect(empty.box.content).toBeLessThanOrEqual(empty.box.height);
    // The placeholder: one line inside the box, as tall as the box with one
    // line of text (its borders included); what does not fit is cut with an ellipsis.
    expect(empty.hint!.inside).toBe(true);
    expect(empty.hint!.height).toBe(typed.box.height + 2);
    // What the field is for stays whole inside the box; only the name gives way.
    const purpose = await page.evaluate(() => {
      const hint = document.querySelector("[data-testid=composer-placeholder]")!;
      const box = document.querySelector("[data-testid=composer-input]")!;
      const part = [...hint.querySelectorAll("span")].find((s) => /sohbet/i.test(s.textContent ?? ""));
      if (!part) return null;
      const r = part.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return { whole: part.scrollWidth <= part.clientWidth, inside: r.left >= b.left && r.right <= b.right - 10 };
    });
    expect(purpose).toEqual({ whole: true, inside: true });
    await noFaults(fake);
  });

  it("a guest gets the sign-in button", async () => {
    await openPlaying();
    await page.getByTestId("chat-login").click();
    await expect.poll(() => fake.names()).toContain("kick_open_login");
  });
});

describe("screenshots", () => {
  it("docked with badges and emotes, and floating over the video in full screen", async () => {
    await openPlaying(answers({ kick_auth_profile: { value: PROFILE }, fetch_emote_image: { value: PNG } }));
    const badges = [
      [{ type: "broadcaster", text: "Yayıncı", active: true }],
      [{ type: "moderator", text: "Moderatör", active: true }, { type: "subscriber", text: "Abone", count: 12, active: true }],
      [{ type: "vip", text: "VIP", active: true }, { type: "sub_gifter", text: "Hediye", count: 5, active: true }],
      [{ type: "og", text: "OG", active: true }, { type: "verified", text: "Onaylı", active: true }],
      [{ type: "subscriber", text: "Abone", count: 0, active: true }],
      [],
    ];
    const users = ["elraenn", "modbey", "vipkiz", "eskitoprak", "yeniabone", "sessiz"];
    for (let i = 0; i < 18; i += 1) {
      await fake.emit("chat-message", message(i % 3 === 0 ? "[emote:37226:KEKW] bu oyun efsane" : `mesaj numarası ${i} <b>kalın değil</b>`, {
        username: users[i % users.length],
        badges: badges[i % badges.length],
        color_hex: ["#FF4500", "#1E90FF", "#9ACD32", "#DAA520", "#FF69B4", ""][i % 6],
      }));
    }
    await expect.poll(() => lines().count()).toBe(18);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-docked-1340x820.png") });

    await page.locator("body").click({ position: { x: 5, y: 400 } });
    await page.keyboard.press("f");
    await page.getByTestId("chat-move").waitFor();
    const box = (await page.getByTestId("chat-panel").boundingBox())!;
    expect([Math.round(box.width), Math.round(box.height)]).toEqual([356, 460]);
    await page.addStyleTag({ content: "html.mpv-transparent{background:radial-gradient(circle at 30% 40%,#3a6b8f,#1d2a38 45%,#0b0d11) !important}" });
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-floating.png") });

    // The west edge dragged far right stops at 220 px with the right edge in place.
    const west = (await page.getByTestId("chat-handle-w").boundingBox())!;
    await page.mouse.move(west.x + 4, west.y + 40);
    await page.mouse.down();
    await page.mouse.move(west.x + 200, west.y + 40);
    await page.mouse.move(west.x + 400, west.y + 40);
    await page.mouse.up();
    await expect.poll(async () => Math.round((await page.getByTestId("chat-panel").boundingBox())!.width)).toBe(220);
    const after = (await page.getByTestId("chat-panel").boundingBox())!;
    expect(Math.round(after.x + after.width)).toBe(Math.round(box.x + box.width));
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("vntr_fs_chat_rect")))!);
    expect(stored.width).toBe(220);

    await page.getByTestId("chat-lock").click();
    await page.getByTestId("chat-unlock").waitFor();
    expect(await page.getByTestId("chat-panel").evaluate((el) => getComputedStyle(el).pointerEvents)).toBe("none");
    await page.screenshot({ path: join(ARTEFACTS_DIR, "chat-floating-locked.png") });
    await noFaults(fake);
  });
});
