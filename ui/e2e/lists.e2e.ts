// The live drawer and the channels view in the built page against the fake native side.

import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, noFaults, openPage, pageSuite, type Answer, type FakeHandle } from "./harness";
import { CHANNELS, card, startupAnswers } from "./fixtures";

const SMALL = [
  card("minikedi", true, 12, { category: "Sohbet", title: "çay saati" }),
  card("elraenn", true, 18432),
  card("ufaktefek", true, 7, { category: "" }),
];
const TOP = [
  card("elraenn", true, 18432, { title: "Minecraft hardcore" }),
  card("unlostv", true, 15321),
  card("pqueen", true, 1234, { category: "Valorant" }),
  card("birinci", true, 900),
];

const suite = pageSuite();
let page: Page;
let fake: FakeHandle;

afterEach(async () => {
  await page?.clock.resume().catch(() => {});
  await page?.close();
});

async function open(extra: Record<string, Answer> = {}, options: Parameters<typeof openPage>[3] = {}) {
  const opened = await openPage(
    suite.browser,
    suite.url,
    { answers: startupAnswers({ get_small_tr_channels: { value: SMALL }, get_top_tr_channels: { value: TOP }, ...extra }) },
    options,
  );
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().waitFor();
}

const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const rowNames = (id: string) =>
  page.getByTestId(id).evaluateAll((els) => els.map((e) => e.querySelector(".truncate")?.textContent ?? ""));

describe("live drawer", () => {
  it("lists, searches and plays; small channels already in the list are left out", async () => {
    await open();
    expect(await rowNames("drawer-row")).toEqual(["elraenn", "jahrein", "pqueen"]);
    expect(await page.getByTestId("card-viewers").allTextContents()).toEqual(["18B", "9,1B", "1,2B"]);
    expect(await page.getByTestId("drawer-live-count").textContent()).toBe("3");
    expect(await rowNames("drawer-small-row")).toEqual(["minikedi", "ufaktefek"]);
    expect(await page.getByTestId("drawer-small-count").textContent()).toBe("2");
    expect(await page.getByTestId("drawer-offline-row").count()).toBe(0);
    await page.getByTestId("drawer-offline-toggle").click();
    expect(await rowNames("drawer-offline-row")).toEqual(["hype", "kendinemuzisyen", "wtcn"]);

    // A word only in a category finds live cards but no offline ones.
    await page.getByTestId("drawer-search").fill("VALORANT");
    expect(await rowNames("drawer-row")).toEqual(["pqueen"]);
    expect(await page.getByTestId("drawer-offline-toggle").count()).toBe(0);
    expect(await page.getByTestId("drawer-live-count").textContent()).toBe("3");
    await page.getByTestId("drawer-search").fill("yok-böyle");
    expect(await page.getByTestId("drawer-live-empty").textContent()).toBe(
      "Eşleşen canlı kanal yokArama terimini temizleyip tekrar deneyin.",
    );
    await page.getByTestId("drawer-search").fill("");

    // Enter on a small channel plays it.
    await page.getByTestId("drawer-small-row").first().focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => calls("play_stream")).toEqual([{ channelName: "minikedi", quality: null, forceExternal: null }]);
    await noFaults(fake);
  });

  it("a guest adds a channel; a failed add keeps the form; the small-channel heart adds with the category as group", async () => {
    await open({ add_channel: { error: "Kanal bulunamadı" } });
    await page.getByTestId("drawer-add-toggle").click();
    const input = page.getByTestId("drawer-add-input");
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.getByTestId("drawer-add-submit").isDisabled()).toBe(true);
    await input.fill("  yokkanal ");
    await page.getByTestId("drawer-add-submit").click();
    await expect.poll(() => page.getByTestId("toast-title").allTextContents()).toContain("Kanal Eklenemedi");
    expect(await input.inputValue()).toBe("  yokkanal ");
    await fake.answer("add_channel", { value: [...CHANNELS, card("yenikanal", false)] });
    await input.fill("yenikanal");
    await input.press("Enter");
    await page.getByTestId("drawer-add-input").waitFor({ state: "detached" });
    expect(await calls("add_channel")).toEqual([
      { channelName: "yokkanal", groupName: null },
      { channelName: "yenikanal", groupName: null },
    ]);

    await page.getByTestId("drawer-small-row").first().hover();
    await page.getByTestId("small-follow").first().click();
    await expect.poll(() => calls("add_channel")).toHaveLength(3);
    expect((await calls("add_channel"))[2]).toEqual({ channelName: "minikedi", groupName: "Sohbet" });
    expect(await calls("play_stream")).toEqual([]);
    await noFaults(fake);
  });

  it("keeps its search, add form and section toggles when closed and opened again", async () => {
    await open();
    await page.getByTestId("drawer-search").fill("e");
    await page.getByTestId("drawer-offline-toggle").click();
    await page.getByTestId("drawer-small-toggle").click();
    await page.getByTestId("drawer-add-toggle").click();
    await page.getByTestId("drawer-add-input").fill("yeni");
    // What the drawer shows, read at once (an absent field reads as null).
    const shown = () =>
      page.evaluate(() => {
        const one = (id: string) => document.querySelector<HTMLInputElement>(`[data-testid=${id}]`);
        const all = (id: string) => [...document.querySelectorAll(`[data-testid=${id}]`)];
        return {
          search: one("drawer-search")?.value ?? null,
          add: one("drawer-add-input")?.value ?? null,
          offline: all("drawer-offline-row").map((e) => e.querySelector(".truncate")?.textContent ?? ""),
          small: all("drawer-small-row").length,
          smallCount: one("drawer-small-count")?.textContent ?? null,
        };
      });
    const before = await shown();
    expect(before).toEqual({ search: "e", add: "yeni", offline: ["hype", "kendinemuzisyen"], small: 0, smallCount: "2" });

    await page.getByTitle("Paneli Gizle").click();
    await page.getByTestId("live-drawer").waitFor({ state: "detached" });
    await page.getByTestId("drawer-toggle").click();
    await page.getByTestId("live-drawer").waitFor();
    expect(await shown()).toEqual(before);
    await noFaults(fake);
  });

  it("shows live durations; signed in it offers the follow-list sync", async () => {
    const now = new Date("2025-03-01T12:00:00Z");
    const ago = (mins: number) => new Date(now.getTime() - mins * 60_000).toISOString();
    const live = [
      card("a", true, 30, { started_at: ago(61) }),
      card("b", true, 20, { started_at: ago(120) }),
      card("c", true, 10, { started_at: ago(60 * 24 * 8) }),
    ];
    await open(
      {
        get_channels: { value: live },
        refresh_channels: { value: { cards: live, failed: 0, total: live.length } },
        kick_auth_profile: { value: { id: 1, username: "mehmet", avatar_url: "" } },
        kick_sync_followed: { value: 2 },
      },
      { beforeLoad: (p) => p.clock.install({ time: now }) },
    );
    await expect.poll(() => page.getByTestId("drawer-row").count()).toBe(3);
    expect(await page.getByTestId("card-duration").allTextContents()).toEqual(["1sa 1dk", "2sa"]);
    await page.getByTestId("drawer-sync").click();
    await expect.poll(() => fake.names()).toContain("kick_sync_followed");
    await page.getByTestId("drawer-offline-toggle").waitFor({ state: "detached" });
    await page.screenshot({ path: join(ARTEFACTS_DIR, "drawer-signed-in.png") });
    await noFaults(fake);
  });
});

describe("live drawer when Kick does not answer", () => {
  // What the native side sends for favourites nothing was learnt about.
  const unknown = CHANNELS.map((c) => ({ ...c, is_live: false, viewers: 0, title: "", category: "", status_unknown: true }));

  it.each([
    [1340, 820],
    [820, 560],
  ])("at %dx%d: channels never answered for are not offline, and failed refreshes say so", async (width, height) => {
    const opened = await openPage(
      suite.browser,
      suite.url,
      {
        answers: startupAnswers({
          get_channels: { value: unknown },
          refresh_channels: { value: { cards: unknown, failed: unknown.length, total: unknown.length } },
          get_small_tr_channels: { value: SMALL },
          get_top_tr_channels: { value: TOP },
        }),
      },
      { viewport: { width, height } },
    );
    page = opened.page;
    fake = opened.fake;
    await page.getByTestId("drawer-list-failed").waitFor();

    expect(await page.getByTestId("drawer-list-failed").textContent()).toBe("Liste yenilenemedi");
    expect(await page.getByTestId("drawer-live-empty").textContent()).toBe(
      "Canlı durum bilinmiyorKick'ten kanal durumu alınamadı; yanıt gelince canlı kanallar burada görünür.",
    );
    expect(await page.getByTestId("drawer-live-count").textContent()).toBe("0");
    expect(await page.getByTestId("drawer-offline-toggle").count()).toBe(0);
    const toggle = page.getByTestId("drawer-unknown-toggle");
    expect(await toggle.textContent()).toBe(`Durumu Bilinmeyenler${unknown.length}`);
    expect(await toggle.evaluate((el) => getComputedStyle(el).textTransform)).toBe("uppercase");
    await toggle.click();
    expect(await rowNames("drawer-unknown-row")).toEqual(["elraenn", "hype", "jahrein", "kendinemuzisyen", "pqueen", "wtcn"]);
    expect(await page.getByTestId("drawer-unknown-row").first().getAttribute("title")).toBe("elraenn (durum bilinmiyor)");
    expect(await page.getByTestId("drawer-unknown-row").first().textContent()).toContain("Bilinmiyor");

    // A failed refresh of the small streamers over the old entries says so and keeps them.
    expect(await page.getByTestId("drawer-small-failed").count()).toBe(0);
    await fake.answer("get_small_tr_channels", { error: "Kick yanıt vermedi" });
    await page.getByTitle("Ufak yayıncıları yenile (rastgele 15)").click();
    await page.getByTestId("drawer-small-failed").waitFor();
    expect(await page.getByTestId("drawer-small-failed").textContent()).toBe("Liste yenilenemedi");
    expect(await rowNames("drawer-small-row")).toEqual(["minikedi", "ufaktefek"]);
    await page.getByTestId("drawer-small-failed").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTEFACTS_DIR, `drawer-unknown-${width}x${height}.png`) });

    // Kick answers again: the list is normal, the notes go.
    await fake.emit("channels-updated", CHANNELS);
    await fake.emit("channels:health", { failed: 0, total: CHANNELS.length, listFailed: false });
    await page.getByTestId("drawer-list-failed").waitFor({ state: "detached" });
    expect(await rowNames("drawer-row")).toEqual(["elraenn", "jahrein", "pqueen"]);
    expect(await page.getByTestId("drawer-unknown-toggle").count()).toBe(0);
    await fake.answer("get_small_tr_channels", { value: SMALL });
    await page.getByTitle("Ufak yayıncıları yenile (rastgele 15)").click();
    await page.getByTestId("drawer-small-failed").waitFor({ state: "detached" });
    await noFaults(fake);
  });
});

describe("channels view", () => {
  it("places survive a search; grouped viewers; the open field plays a pasted address", async () => {
    await open();
    await page.getByTestId("channels-view").waitFor();
    expect(await page.getByTestId("top-total").textContent()).toBe("35.887 izleyici");
    expect(await page.getByTestId("top-viewers").nth(2).textContent()).toBe("1.234");
    await page.getByTestId("top-search").fill("valorant");
    expect(await page.getByTestId("top-place").allTextContents()).toEqual(["#3"]);
    await page.getByTestId("top-search").fill("zzz");
    expect(await page.getByTestId("top-empty").textContent()).toContain('"zzz" aramasıyla eşleşen bir yayın bulunamadı.');
    await page.getByRole("button", { name: "Filtreyi Temizle" }).click();
    expect(await page.getByTestId("top-card").count()).toBe(4);
    await page.screenshot({ path: join(ARTEFACTS_DIR, "channels-1340x820.png") });

    await fake.answer("play_stream", { hold: true });
    await page.getByTestId("open-channel").fill(" https://www.Kick.com/YeniKanal/ ");
    await page.getByTestId("open-channel").press("Enter");
    await expect.poll(() => calls("play_stream")).toEqual([{ channelName: "yenikanal", quality: null, forceExternal: null }]);
    expect((await calls("connect_chat"))[0]).toEqual({ channelName: "yenikanal", chatroomId: null });
    await noFaults(fake);
  });

  it("the external button plays outside without opening the card; a listed card shows the tick", async () => {
    await open({ play_stream: { value: { channel_name: "unlostv", is_live: true, player_mode: "external", viewers: 1 } } });
    await page.getByTestId("channels-view").waitFor();
    const second = page.getByTestId("top-card").nth(1);
    await second.hover();
    await second.getByTestId("top-external").click();
    await expect.poll(() => calls("play_stream")).toEqual([{ channelName: "unlostv", quality: null, forceExternal: true }]);
    await page.getByTestId("top-card").first().hover();
    expect(await page.getByTestId("top-card").first().getByTitle("Listende kayıtlı").count()).toBe(1);
    expect(await page.getByTestId("top-card").first().getByTestId("top-follow").count()).toBe(0);
    await noFaults(fake);
  });

  it("twelve placeholders while the first load runs; a failed load shows the empty state", async () => {
    await open({ get_top_tr_channels: { hold: true } });
    await page.getByTestId("channels-view").waitFor();
    expect(await page.getByTestId("top-placeholder").count()).toBe(12);
    await fake.release("get_top_tr_channels", 0, { ok: false, error: "zaman aşımı" });
    await page.getByText("Türkiye Canlı Listesi Alınamadı").waitFor();
    await fake.answer("get_top_tr_channels", { value: TOP });
    await page.getByRole("button", { name: "Tekrar Yükle" }).click();
    await expect.poll(() => page.getByTestId("top-card").count()).toBe(4);
    await noFaults(fake);
  });

  it("an empty top list is not called a failure, and the drawer points to the top list only while it shows channels", async () => {
    const opened = await openPage(suite.browser, suite.url, {
      answers: startupAnswers({
        get_channels: { value: [] },
        refresh_channels: { value: { cards: [], failed: 0, total: 0 } },
        get_small_tr_channels: { value: SMALL },
        get_top_tr_channels: { value: [] },
      }),
    });
    page = opened.page;
    fake = opened.fake;
    await page.getByTestId("channels-view").waitFor();
    await expect.poll(() => page.getByTestId("top-empty").textContent()).toContain("Şu An Türkçe Canlı Yayın Yok");
    expect(await page.getByTestId("top-empty").textContent()).not.toContain("Alınamadı");
    const hint = () => page.getByTestId("drawer-live-empty").textContent();
    await expect.poll(hint).toContain("Takip ettiğiniz kanallardan biri yayına başladığında burada görünür.");
    expect(await hint()).not.toContain("TR Top 12");

    // Failed: the panel says so, and the drawer still does not send the user there.
    await fake.answer("get_top_tr_channels", { error: "zaman aşımı" });
    await page.getByTestId("top-empty").getByRole("button", { name: "Yenile" }).click();
    await page.getByText("Türkiye Canlı Listesi Alınamadı").waitFor();
    expect(await hint()).not.toContain("TR Top 12");

    // Answered with channels: now the drawer points there.
    await fake.answer("get_top_tr_channels", { value: TOP });
    await page.getByTestId("top-empty").getByRole("button", { name: "Tekrar Yükle" }).click();
    await expect.poll(hint).toContain("TR Top 12");
    await noFaults(fake);
  });
});
