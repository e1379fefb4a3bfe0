import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, UI_DIR, launchBrowser, openPage, serveDist, type Answer, type Browser, type FakeHandle, noFaults, until } from "./harness";
import { CONFIG, startupAnswers } from "./fixtures";

// The program's version, as the repository's VERSION file writes it.
const VERSION = readFileSync(join(UI_DIR, "..", "VERSION"), "utf8").split("\n")[0];

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Browser;
let page: Page | undefined;

beforeAll(async () => {
  mkdirSync(ARTEFACTS_DIR, { recursive: true });
  server = await serveDist();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

afterEach(async () => {
  // A paused clock belongs to the browser context: left so, it would hold the
  // next pages' timers and animation frames too.
  await page?.clock.resume().catch(() => {});
  await page?.close();
  page = undefined;
});

const DEFAULTS = {
  ...CONFIG,
  player_type: "internal",
  player_choice: "internal",
  default_quality: "best",
  stream_quality: "best",
  refresh_interval_seconds: 60,
  vlc_path: "",
  alert_keywords: "",
};

async function open(extra: Record<string, Answer> = {}, options: Parameters<typeof openPage>[3] = {}) {
  const opened = await openPage(browser, server.url, { answers: startupAnswers(extra) }, options);
  page = opened.page;
  await page.getByTestId("title-bar").waitFor();
  return opened;
}

async function openSettings(extra: Record<string, Answer> = {}, options: Parameters<typeof openPage>[3] = {}) {
  const opened = await open(extra, options);
  await page!.getByTestId("tab-settings").click();
  await page!.getByTestId("section-player").waitFor();
  return opened;
}

const named = async (fake: FakeHandle, name: string) => (await fake.calls()).filter((c) => c.name === name);

describe("settings view", () => {
  it("shows its five sections in order, with the version pill", async () => {
    const { fake } = await openSettings();
    const headings = await page!.locator("[data-testid^=section-] h2").allTextContents();
    expect(headings).toEqual([
      "Yayın Oynatıcı Seçimi & Kalite",
      "Arka Plan Yoklama & Yenileme",
      "Canlı Bildirimleri & Ses Uyarıları",
      "Otomatik Güncelleme (OTA) & Sürüm",
      "Sistem Entegrasyonu, Günlükler & Araçlar",
    ]);
    await expect(page!.getByTestId("section-updates").textContent()).resolves.toContain(`Mevcut Sürüm: v${VERSION}`);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "settings-1340x820.png"), fullPage: false });
    await page!.setViewportSize({ width: 820, height: 560 });
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "settings-820x560.png") });
    await page!.getByTestId("section-system").scrollIntoViewIfNeeded();
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "settings-820x560-bottom.png") });
    await noFaults(fake);
  });

  it("saves the working copy: paired keys, the interval's floor, untrimmed text, the store's volume", async () => {
    const { fake } = await openSettings();
    await page!.getByTestId("player-select").selectOption("vlc");
    await page!.getByTestId("quality-select").selectOption("720p");
    await page!.getByTestId("vlc-path").fill("  /opt/vlc/vlc  ");
    await page!.getByTestId("refresh-interval").fill("5");
    await page!.getByTestId("alert-keywords").fill("çekiliş, drop");
    await page!.getByTestId("switch-sound").click();
    await page!.getByTestId("switch-tray").click();
    await page!.getByTestId("switch-auto-update").click();
    await page!.getByTestId("settings-save").click();
    const saved = await until(() => named(fake, "update_config"), (c) => c.length === 1, "the save");
    const sent = saved[0].args.newConfig as Record<string, unknown>;
    expect(sent).toMatchObject({
      player_type: "vlc",
      player_choice: "vlc",
      default_quality: "720p",
      stream_quality: "720p",
      vlc_path: "  /opt/vlc/vlc  ",
      refresh_interval_seconds: 15,
      alert_keywords: "çekiliş, drop",
      sound_notifications_enabled: false,
      sound_enabled: false,
      minimize_to_tray: true,
      auto_update_on_startup: false,
      volume: CONFIG.volume,
      muted: CONFIG.muted,
      favorites: CONFIG.favorites,
      kick_chat_color: CONFIG.kick_chat_color,
    });
    await page!.getByTestId("toast").first().waitFor();
    expect(await page!.getByTestId("toast-title").first().textContent()).toBe("Ayarlar Kaydedildi");
    await noFaults(fake);
  });

  it("Enter in a text field saves nothing; only the button saves, with what was typed", async () => {
    const { fake } = await openSettings({ update_config: { value: CONFIG } });
    // [field, text typed before Enter, the key it is saved under]
    const fields: [string, string, string][] = [
      ["vlc-path", "/opt/vlc", "vlc_path"],
      ["mpv-path", "/opt/mpv", "mpv_path"],
      ["streamlink-path", "/opt/sl", "streamlink_path"],
      ["player-args", "--hwdec=auto", "custom_player_args"],
      ["refresh-interval", "90", "refresh_interval_seconds"],
      ["alert-keywords", "drop", "alert_keywords"],
    ];
    for (const [id, text] of fields) {
      await page!.getByTestId(id).fill(text);
      await page!.getByTestId(id).press("Enter");
    }
    // A save from any Enter would have gone out before the button's.
    await page!.getByTestId("settings-save").click();
    const saved = await until(() => named(fake, "update_config"), (c) => c.length > 0, "the save");
    expect(saved).toHaveLength(1);
    const sent = saved[0].args.newConfig as Record<string, unknown>;
    expect(Object.fromEntries(fields.map(([, , key]) => [key, sent[key]]))).toEqual({
      vlc_path: "/opt/vlc",
      mpv_path: "/opt/mpv",
      streamlink_path: "/opt/sl",
      custom_player_args: "--hwdec=auto",
      refresh_interval_seconds: 90,
      alert_keywords: "drop",
    });
    await page!.getByTestId("toast").first().waitFor();
    expect(await named(fake, "update_config")).toHaveLength(1);
    await noFaults(fake);
  });

  it("typing 0 or clearing the interval stores 60, 400 stays 400", async () => {
    const { fake } = await openSettings();
    const field = page!.getByTestId("refresh-interval");
    for (const [typed, stored] of [["0", "60"], ["", "60"], ["400", "400"]]) {
      await field.fill(typed);
      await expect.poll(() => field.inputValue()).toBe(stored);
    }
    await noFaults(fake);
  });

  it("reset: Cancel calls nothing; OK calls reset_config once and shows the defaults", async () => {
    const edited = { ...CONFIG, player_type: "mpv", player_choice: "mpv", refresh_interval_seconds: 120 };
    const { fake } = await openSettings({
      get_config: { value: edited },
      "dialog.message": { value: false },
      reset_config: { value: DEFAULTS },
    });
    await expect.poll(() => page!.getByTestId("player-select").inputValue()).toBe("mpv");
    await page!.getByTestId("reset-config").click();
    const asked = await until(() => named(fake, "dialog.message"), (c) => c.length === 1, "the question");
    expect(asked[0].args).toMatchObject({
      message: "Tüm ayarları varsayılan fabrika ayarlarına sıfırlamak istediğinize emin misiniz?",
      buttons: "OkCancel",
    });
    await new Promise((r) => setTimeout(r, 200));
    expect(await named(fake, "reset_config")).toEqual([]);
    expect(await page!.getByTestId("player-select").inputValue()).toBe("mpv");

    await fake.answer("dialog.message", { value: true });
    await page!.getByTestId("reset-config").click();
    await until(() => named(fake, "reset_config"), (c) => c.length === 1, "the reset");
    await expect.poll(() => page!.getByTestId("player-select").inputValue()).toBe("internal");
    expect(await page!.getByTestId("refresh-interval").inputValue()).toBe("60");
    await expect.poll(() => page!.getByTestId("toast-title").allTextContents()).toContain("Sıfırlandı");
    await new Promise((r) => setTimeout(r, 200));
    expect(await named(fake, "reset_config")).toHaveLength(1);
    expect(await named(fake, "dialog.message")).toHaveLength(2);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "settings-after-reset.png") });
    await noFaults(fake);
  });

  // [log lines, what the clipboard receives, the toast's message]
  const reports: [string[], string, string][] = [
    [["[a] bir\n", "[b] iki\n"], "[a] bir\n\n[b] iki\n", "2 satırlık teşhis günlüğü panoya kopyalandı"],
    [[], "Henüz kaydedilmiş günlük verisi bulunmuyor.", "0 satırlık teşhis günlüğü panoya kopyalandı"],
  ];
  it.each(reports)("the log report of %j goes to the clipboard natively", async (lines, text, message) => {
    const { fake } = await openSettings({ get_recent_logs: { value: lines } });
    await page!.getByTestId("copy-logs").click();
    const copied = await until(() => named(fake, "clipboard.writeText"), (c) => c.length === 1, "the copy");
    expect(copied[0].args).toEqual({ text });
    await expect.poll(() => page!.getByTestId("toast-message").allTextContents()).toContain(message);
    expect(await page!.getByTestId("toast-title").allTextContents()).toContain("Hata Raporu Kopyalandı");
    await noFaults(fake);
  });

  it("a failed log fetch shows 'Kopyalanamadı' with the error and copies nothing", async () => {
    const { fake } = await openSettings({ get_recent_logs: { error: "Günlük okunamadı" } });
    await page!.getByTestId("copy-logs").click();
    await expect.poll(() => page!.getByTestId("toast-title").allTextContents()).toContain("Kopyalanamadı");
    expect(await page!.getByTestId("toast-message").allTextContents()).toContain("Günlük okunamadı");
    expect(await named(fake, "clipboard.writeText")).toEqual([]);
    await expect.poll(() => page!.getByTestId("copy-logs").isEnabled()).toBe(true);
  });

  // [button, command, answer, toast title, toast message, arguments]
  const actions: [string, string, Answer, string | null, string | null, Record<string, unknown>][] = [
    ["create-shortcut", "create_desktop_shortcut", { value: "Masaüstü kısayolu oluşturuldu" }, "Kısayol Oluşturuldu", "Masaüstü kısayolu oluşturuldu", {}],
    ["create-shortcut", "create_desktop_shortcut", { error: "Genel hata: yok" }, "Kısayol Hatası", "Genel hata: yok", {}],
    ["open-logs", "open_logs_dir", { value: "/x" }, null, null, {}],
    ["open-logs", "open_logs_dir", { error: "açılamadı" }, "Klasör Açılamadı", "açılamadı", {}],
    ["test-sound", "play_test_sound", { error: "Ses hatası: cihaz yok" }, "Ses Çalınamadı", "Ses hatası: cihaz yok", { customSoundPath: null, isAlert: false }],
  ];
  it.each(actions)("%s calls %s and answers with the right toast", async (button, command, answer, title, message, args) => {
    const { fake } = await openSettings({ [command]: answer });
    await page!.getByTestId(button).click();
    const calls = await until(() => named(fake, command), (c) => c.length === 1, command);
    expect(calls[0].args).toEqual(args);
    if (title === null) {
      await new Promise((r) => setTimeout(r, 200));
      expect(await page!.getByTestId("toast").count()).toBe(0);
    } else {
      await expect.poll(() => page!.getByTestId("toast-title").allTextContents()).toEqual([title]);
      expect(await page!.getByTestId("toast-message").allTextContents()).toEqual([message]);
    }
    await noFaults(fake);
  });

  it("the test sound sends the custom path and stays disabled for 800 ms after the answer", async () => {
    const { fake } = await openSettings(
      { get_config: { value: { ...CONFIG, custom_sound_path: "/home/u/alert.wav" } }, play_test_sound: { hold: true } },
      {
        beforeLoad: async (p) => {
          await p.clock.install({ time: new Date("2025-01-01T12:00:00Z") });
        },
      },
    );
    const button = page!.getByTestId("test-sound");
    await button.click();
    await until(() => named(fake, "play_test_sound"), (c) => c.length === 1, "the test sound");
    expect((await named(fake, "play_test_sound"))[0].args).toEqual({ customSoundPath: "/home/u/alert.wav", isAlert: false });
    expect(await button.isDisabled()).toBe(true);
    await fake.release("play_test_sound", 0, { ok: true, value: null });
    await page!.clock.runFor(700);
    expect(await button.isDisabled()).toBe(true);
    await page!.clock.runFor(150);
    await expect.poll(() => button.isDisabled()).toBe(false);
  });

  it("a configuration replaced by the tray's mute drops unsaved edits", async () => {
    const { fake } = await openSettings();
    await page!.getByTestId("vlc-path").fill("/yeni/yol");
    await fake.emit("notifications-changed", false);
    await expect.poll(() => page!.getByTestId("vlc-path").inputValue()).toBe("");
    expect(await page!.getByTestId("switch-notifications").locator("input").isChecked()).toBe(false);
  });
});

describe("about view", () => {
  it("shows the card and opens links through the shell, or a new browsing context when refused", async () => {
    const { fake } = await open({ "shell.open": { error: "reddedildi" } });
    // The new browsing context gets a stand-in page: nothing leaves the machine.
    await page!.context().route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<title>dış bağlantı</title>" }),
    );
    await page!.getByTestId("tab-about").click();
    await page!.getByTestId("about-view").waitFor();
    expect(await page!.getByTestId("about-tile").count()).toBe(4);
    expect(await page!.getByTestId("about-version").textContent()).toBe(`v${VERSION}`);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "about-1340x820.png") });
    const popup = page!.context().waitForEvent("page");
    await page!.getByTestId("about-site").click();
    const opened = await popup;
    expect(opened.url()).toMatch(/^https:\/\/kick\.com\/?$/);
    await opened.close();
    const calls = await named(fake, "shell.open");
    expect(calls.map((c) => c.args)).toEqual([{ url: "https://kick.com" }]);
  });
});

describe("update flow", () => {
  const UPDATE = { rid: 4, version: "2.7.0", currentVersion: "2.6.12", date: "2025-03-01", body: "- Daha hızlı açılış\n- Sohbet düzeltmeleri" };

  // What the user can press (outside the banner) whose box the banner's box
  // overlaps, and which of the banner's own controls a press at their middle
  // would miss (hidden or cut off).
  const coverage = () =>
    page!.evaluate(() => {
      const banner = document.querySelector("[data-testid=update-banner]")!;
      const b = banner.getBoundingClientRect();
      const name = (e: Element) =>
        `${e.tagName.toLowerCase()} ${e.getAttribute("data-testid") ?? e.getAttribute("title") ?? e.getAttribute("aria-label") ?? e.textContent?.trim().slice(0, 20)}`;
      const controls = [
        ...document.querySelectorAll("button, a[href], input, textarea, select, [role=button], [tabindex]:not([tabindex='-1'])"),
      ].filter((e) => e.getClientRects().length > 0);
      const covered = controls
        .filter((e) => !banner.contains(e))
        .filter((e) => {
          const r = e.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
        })
        .map(name);
      const unreachable = controls
        .filter((e) => banner.contains(e))
        .filter((e) => {
          const r = e.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.right > window.innerWidth || hit === null || !e.contains(hit);
        })
        .map(name);
      // What the title bar draws beside it (its mark with the playing channel, the window buttons),
      // each as far as it shows (cut off where a box around it clips it).
      const shown = (e: Element) => {
        let { left, top, right, bottom } = e.getBoundingClientRect();
        for (let a = e.parentElement; a !== null; a = a.parentElement) {
          const style = getComputedStyle(a);
          const r = a.getBoundingClientRect();
          if (style.overflowX !== "visible") [left, right] = [Math.max(left, r.left), Math.min(right, r.right)];
          if (style.overflowY !== "visible") [top, bottom] = [Math.max(top, r.top), Math.min(bottom, r.bottom)];
        }
        return { left, top, right, bottom };
      };
      const overlapped = [
        ...document.querySelectorAll("[data-testid=title-mark] *, [data-testid=title-buttons] *"),
      ]
        .filter((e) => {
          const r = shown(e);
          return r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
        })
        .map(name);
      return { covered, unreachable, overlapped };
    });

  it.each([
    [1340, 820],
    [820, 560],
  ])("at %s x %s the banner comes in the title bar's empty middle: nothing drawn moves, it covers no control, and it takes no press at first", async (width, height) => {
    const { fake } = await open(
      { get_config: { value: { ...CONFIG, auto_update_on_startup: false } }, "updater.check": { hold: true } },
      { viewport: { width, height } },
    );
    await page!.getByTestId("top-card").first().waitFor();
    await page!.getByTestId("drawer-row").first().waitFor();
    await until(fake.names, (n) => n.includes("updater.check"), "the silent update check");
    // Everything drawn: the title bar's parts, the rows, the cards, the views' frames and the sidebar's
    // buttons (the title bar's empty drag area, which the banner takes part of, draws nothing).
    const boxes = () =>
      page!.evaluate(() =>
        [...document.querySelectorAll("[data-testid]")]
          .filter((e) => !e.closest("[data-testid=update-banner-place]") && e.getAttribute("data-testid") !== "title-drag")
          .filter((e) => e.getClientRects().length > 0)
          .map((e) => {
            const r = e.getBoundingClientRect();
            return `${e.getAttribute("data-testid")} ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
          }),
      );
    const before = await boxes();
    expect(before.filter((b) => b.startsWith("top-card ")).length).toBeGreaterThan(0);

    // How the banner stands the moment it comes (seen from inside the page, whatever the load).
    await page!.evaluate(() => {
      const w = window as unknown as { __bannerAtFirst?: string[] };
      const observer = new MutationObserver(() => {
        const e = document.querySelector("[data-testid=update-banner]");
        if (!e) return;
        w.__bannerAtFirst = [e.getAttribute("data-armed") ?? "", getComputedStyle(e).pointerEvents];
        observer.disconnect();
      });
      observer.observe(document.body, { childList: true, subtree: true });
    });
    await fake.release("updater.check", 0, { ok: true, value: UPDATE });
    const banner = page!.getByTestId("update-banner");
    await banner.waitFor();
    // Its first moments take no press: one already on its way goes to what lay there.
    expect(await page!.evaluate(() => (window as unknown as { __bannerAtFirst?: string[] }).__bannerAtFirst)).toEqual(["false", "none"]);
    await expect.poll(() => banner.getAttribute("data-armed")).toBe("true");
    expect(await banner.evaluate((e) => getComputedStyle(e).pointerEvents)).toBe("auto");
    await page!.waitForTimeout(300);
    // Every box drawn before is still drawn where it was (what came since, the toast, is new).
    const moved = async () => {
      const now = await boxes();
      return before.filter((b) => !now.includes(b));
    };
    expect(await moved()).toEqual([]);
    // It lies over no button, link or field of the page, its own controls are whole and take presses,
    // and it stays inside the title bar.
    expect(await coverage()).toEqual({ covered: [], unreachable: [], overlapped: [] });
    const bar = (await page!.getByTestId("title-bar").boundingBox())!;
    const box = (await banner.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(bar.y);
    expect(box.y + box.height).toBeLessThanOrEqual(bar.y + bar.height);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, `update-banner-in-title-bar-${width}x${height}.png`) });

    // Watching a channel with a long name: the title bar's left part grows, the banner makes room.
    await fake.emit("stream-playback-changed", {
      channel_name: "upuzun_bir_kanal_adi_olan_yayinci",
      is_live: true,
      player_mode: "internal",
      viewers: 1234567,
    });
    await page!.getByTestId("title-live").waitFor();
    expect(await coverage()).toEqual({ covered: [], unreachable: [], overlapped: [] });
    await page!.screenshot({ path: join(ARTEFACTS_DIR, `update-banner-in-title-bar-watching-${width}x${height}.png`) });

    // Closed, it leaves everything where it was.
    await page!.getByTestId("update-banner-close").click();
    await banner.waitFor({ state: "detached" });
    await fake.emit("stream-stopped", null);
    await page!.getByTestId("title-live").waitFor({ state: "detached" });
    expect(await moved()).toEqual([]);
  });

  it("a silent check with auto-update off shows the banner; the dialog installs with progress from the channel", async () => {
    // Real time: the enter animations run on the page's own frame clock.
    const { fake } = await open({
      get_config: { value: { ...CONFIG, auto_update_on_startup: false } },
      "updater.check": { value: UPDATE },
      "updater.downloadAndInstall": { hold: true },
    });
    await page!.getByTestId("update-banner").waitFor();
    await page!.waitForTimeout(400);
    await expect.poll(() => page!.getByTestId("toast-title").allTextContents()).toContain("Yeni Sürüm (2.7.0) Yayınlandı!");
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-banner.png") });

    await page!.getByTestId("update-banner-open").click();
    await page!.getByTestId("update-modal").waitFor();
    expect(await page!.getByTestId("update-banner").count()).toBe(0);
    expect(await page!.getByTestId("update-notes").textContent()).toBe(UPDATE.body);
    await page!.waitForTimeout(400);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-modal-available.png") });

    await page!.getByTestId("update-now").click();
    const calls = await until(() => named(fake, "updater.downloadAndInstall"), (c) => c.length === 1, "the install");
    const channel = calls[0].args.channel as number;
    expect(calls[0].args.rid).toBe(4);
    const send = (payload: unknown) =>
      page!.evaluate(
        ([c, p]) => (window as unknown as { __vantorel_channel: (c: number, p: string) => void }).__vantorel_channel(c as number, p as string),
        [channel, JSON.stringify(payload)] as const,
      );
    await send({ event: "Started", data: { contentLength: 4_194_304 } });
    await send({ event: "Progress", data: { chunkLength: 1_572_864 } });
    await expect.poll(() => page!.getByTestId("update-progress-text").textContent()).toBe("1,5 MB / 4,0 MB (38%)");
    // The bar's fill eases to the percentage of its track.
    const fill = () =>
      page!.getByTestId("update-progress-bar").evaluate((bar) => bar.getBoundingClientRect().width / bar.parentElement!.clientWidth);
    await expect.poll(fill).toBeCloseTo(0.38, 2);
    expect(await page!.getByTestId("update-later").count()).toBe(0);
    await page!.waitForTimeout(400);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-modal-downloading.png") });
    await send({ event: "Progress", data: { chunkLength: 2_621_440 } });
    await send({ event: "Finished" });
    await expect.poll(() => page!.getByTestId("update-modal").getAttribute("data-status")).toBe("installing");
    await fake.release("updater.downloadAndInstall", 0, { ok: false, error: "Genel hata: Güncelleme paketinin imzası doğrulanamadı" });
    await page!.getByTestId("update-error").waitFor();
    expect(await page!.getByTestId("update-error").textContent()).toBe("Genel hata: Güncelleme paketinin imzası doğrulanamadı");
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-modal-error.png") });
    expect(await named(fake, "process.restart")).toEqual([]);
    await noFaults(fake);
  });

  it("an installation that cannot replace itself: no dialog at start, the dialog says how it is updated and links the release page", async () => {
    const { fake } = await open({
      get_config: { value: { ...CONFIG, auto_update_on_startup: true } },
      "updater.check": { value: { ...UPDATE, canInstall: false } },
      "shell.open": { value: null },
    });
    await page!.getByTestId("update-banner").waitFor();
    await until(() => named(fake, "updater.check"), (c) => c.length === 1, "the silent check");
    await page!.waitForTimeout(400);
    expect(await page!.getByTestId("update-modal").count()).toBe(0);
    expect(await page!.getByTestId("update-banner-open").textContent()).toBe("Nasıl Güncellenir");

    await page!.getByTestId("update-banner-open").click();
    await page!.getByTestId("update-modal").waitFor();
    expect(await page!.getByTestId("update-self-blocked").textContent()).toContain("paket yöneticinizle ya da yeni sürümü indirip");
    expect(await page!.getByTestId("update-now").count()).toBe(0);
    expect(await page!.getByTestId("update-retry").count()).toBe(0);
    await page!.waitForTimeout(400);
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-modal-cannot-self-update.png") });
    await page!.getByTestId("update-open-release-page").click();
    const opened = await until(() => named(fake, "shell.open"), (c) => c.length === 1, "the release page");
    expect(opened[0].args).toEqual({ url: "https://updates.vantorel.app/static/vantorel-landing/" });
    expect(await named(fake, "updater.downloadAndInstall")).toEqual([]);
    await noFaults(fake);
  });

  it.each([
    ["Escape", () => page!.keyboard.press("Escape")],
    ["a press beside it", () => page!.mouse.click(12, page!.viewportSize()!.height - 12)],
  ])("%s closes the update dialog as 'Daha Sonra' does, but not while it installs", async (_, leave) => {
    const { fake } = await open(
      {
        get_config: { value: { ...CONFIG, auto_update_on_startup: false } },
        "updater.check": { value: UPDATE },
        "updater.downloadAndInstall": { hold: true },
      },
      {
        // The page's clock stands still from the start: the release's notice
        // stays above the backdrop until the test puts it away.
        beforeLoad: async (p) => {
          const start = new Date("2025-03-01T12:00:00Z");
          await p.clock.install({ time: start });
          await p.clock.pauseAt(new Date(start.getTime() + 60_000));
        },
      },
    );
    // The silent check 1.2 s after the start.
    await page!.clock.runFor(1500);
    await page!.getByTestId("update-banner").waitFor();
    const notice = page!.getByTestId("toast").first();
    await notice.waitFor();
    // The banner's entrance runs on the page's frames.
    await page!.clock.runFor(400);
    const press = async (target: ReturnType<Page["getByTestId"]>) => {
      const box = (await target.boundingBox())!;
      await page!.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    await press(page!.getByTestId("update-banner-open"));
    await page!.getByTestId("update-modal").waitFor();
    await page!.clock.runFor(400);
    await press(notice.locator("button"));
    await notice.waitFor({ state: "detached" });
    expect(await page!.getByTestId("update-modal").count()).toBe(1);

    await leave();
    await page!.getByTestId("update-modal").waitFor({ state: "detached", timeout: 15_000 });
    await until(() => named(fake, "resources.close"), (c) => c.length === 1, "the release");
    expect((await named(fake, "resources.close"))[0].args).toEqual({ rid: 4 });

    // Opened again by the settings view's check and installing: it stays.
    await page!.clock.resume();
    await page!.getByTestId("tab-settings").click();
    await page!.getByTestId("check-updates").click();
    await page!.getByTestId("update-modal").waitFor();
    await page!.getByTestId("update-now").click();
    await expect.poll(() => page!.getByTestId("update-modal").getAttribute("data-status")).toBe("downloading");
    await leave();
    await page!.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page!.getByTestId("update-modal").getAttribute("data-status")).toBe("downloading");
    await page!.screenshot({ path: join(ARTEFACTS_DIR, "update-modal-busy-after-leave.png") });
    await noFaults(fake);
  });

  it("'Daha Sonra' releases the handle; the banner's install checks again and restarts once installed", async () => {
    const { fake } = await open({
      get_config: { value: { ...CONFIG, auto_update_on_startup: false } },
      "updater.check": { value: UPDATE },
      "updater.downloadAndInstall": { value: null },
    });
    // The silent check at start-up first, then the settings view's button.
    await page!.getByTestId("update-banner").waitFor();
    await page!.getByTestId("tab-settings").click();
    await page!.getByTestId("check-updates").click();
    await page!.getByTestId("update-modal").waitFor();
    await page!.getByTestId("update-later").click();
    await until(() => named(fake, "resources.close"), (c) => c.length === 1, "the release");
    expect((await named(fake, "resources.close"))[0].args).toEqual({ rid: 4 });
    await page!.getByTestId("update-banner-open").click();
    await fake.answer("updater.check", { value: { ...UPDATE, rid: 5 } });
    await page!.getByTestId("update-now").click();
    await until(fake.names, (n) => n.includes("process.restart"), "the restart");
    expect((await named(fake, "updater.check")).length).toBe(3);
    expect((await named(fake, "updater.downloadAndInstall"))[0].args.rid).toBe(5);
    await expect.poll(() => page!.getByTestId("update-modal").getAttribute("data-status")).toBe("ready");
    await noFaults(fake);
  });
});
