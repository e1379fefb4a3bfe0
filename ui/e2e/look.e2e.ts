// What the built page looks like in a real engine with the system's fonts:
// headings that fit their boxes at the default and the smallest window size,
// pictures that give way to their stand-ins, select boxes and focus in the
// page's own colours, and notices that cover neither the dialog nor the
// controls used while watching.

import { mkdirSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, launchBrowser, openPage, serveDist, type Answer, type Browser, type FakeHandle } from "./harness";
import { CHANNELS, CONFIG, TOP, playingStats, startupAnswers, liveStream, streamVariant } from "./fixtures";

const STREAM = liveStream("elraenn", {
  title: "Minecraft hardcore · gün 41 · bugün nether kalesine iniyoruz, sonra ender ejderi",
  viewers: 18432,
});
const VARIANTS = [streamVariant("elraenn", 0, 1080), streamVariant("elraenn", 1, 720)];
const SIZES = [
  { width: 1340, height: 820 },
  { width: 820, height: 560 },
];

let server: Awaited<ReturnType<typeof serveDist>>;
let missing: { server: Server; url: string };
let browser: Browser;
let page: Page | undefined;
let fake: FakeHandle;

beforeAll(async () => {
  mkdirSync(ARTEFACTS_DIR, { recursive: true });
  server = await serveDist();
  // A picture host that has none of the pictures asked for.
  const host = createServer((_req, res) => res.writeHead(404).end());
  await new Promise<void>((resolve) => host.listen(0, "127.0.0.1", resolve));
  const address = host.address();
  missing = { server: host, url: `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}` };
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((resolve) => missing?.server.close(resolve));
});

afterEach(async () => {
  await page?.close();
  page = undefined;
});

async function open(extra: Record<string, Answer> = {}, viewport = SIZES[0]) {
  const opened = await openPage(
    browser,
    server.url,
    {
      answers: startupAnswers({
        play_stream: { value: STREAM },
        stop_stream: { value: null },
        get_stream_info: { value: STREAM },
        get_hls_variants: { value: VARIANTS },
        ...extra,
      }),
    },
    { viewport },
  );
  page = opened.page;
  fake = opened.fake;
  await page.getByTestId("drawer-row").first().waitFor();
  return page;
}

// Starts "elraenn" from the live drawer and reports it playing.
async function startPlaying(p: Page) {
  await p.getByTestId("drawer-row").first().click();
  await expect.poll(async () => (await fake.names()).includes("mpv_load_stream")).toBe(true);
  await fake.emit("mpv:stats", playingStats("main"));
  await p.getByTestId("quality-select").waitFor();
  await p.getByTestId("chat-panel").waitFor();
}

// Every marked heading: its name, whether it is cut (its text wider than its box) and its width.
const headings = (p: Page) =>
  p.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("[data-heading]")].map((el) => ({
      name: el.dataset.heading as string,
      cut: el.scrollWidth > el.clientWidth,
      width: el.clientWidth,
      text: el.textContent,
    })),
  );

const rect = (p: Page, testId: string) => p.getByTestId(testId).first().boundingBox();
const overlaps = (a: { x: number; y: number; width: number; height: number }, b: { x: number; y: number; width: number; height: number }) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("headings", () => {
  it.each(SIZES)("at $width x $height nothing that names what plays is cut; the stream's title shows", async (size) => {
    const p = await open({}, size);
    await startPlaying(p);
    // With the drawer open beside the player (the narrowest its header gets), then closed.
    for (const drawer of [true, false]) {
      if ((await p.getByTestId("live-drawer").count()) !== Number(drawer)) await p.getByTestId("drawer-toggle").click();
      await expect.poll(() => p.getByTestId("live-drawer").count()).toBe(Number(drawer));
      await p.screenshot({ path: join(ARTEFACTS_DIR, `look-headings-${size.width}x${size.height}-drawer-${drawer}.png`) });
      const seen = await headings(p);
      const names = ["chat-status", "chat-title", "player-channel", "player-live", "player-title", "quality-select"];
      expect(seen.map((h) => h.name).sort()).toEqual((drawer ? [...names, "drawer-title"] : names).sort());
      expect(seen.filter((h) => h.name !== "player-title" && h.cut)).toEqual([]);
      // The stream's title may end in an ellipsis, but it does not vanish.
      expect(seen.find((h) => h.name === "player-title")!.width).toBeGreaterThan(40);
    }
    expect(await p.getByTestId("player-title").getAttribute("title")).toBe(STREAM.title);
  });
});

describe("pictures", () => {
  it("an avatar or thumbnail that fails to load shows the initials or the TV mark, not a broken picture", async () => {
    const pic = (name: string) => `${missing.url}/${name}.png`;
    const channels = CHANNELS.map((c) => ({ ...c, avatar_url: pic(c.channel_name) }));
    const top = TOP.map((c) => ({ ...c, avatar_url: pic(`top-${c.channel_name}`), thumbnail_url: pic(`thumb-${c.channel_name}`) }));
    const p = await open({ get_channels: { value: channels }, refresh_channels: { value: { cards: channels, failed: 0, total: channels.length } }, get_top_tr_channels: { value: top } });
    await p.getByTestId("top-card").first().waitFor();
    // No picture is left on the page but the program's own logo (the title bar's is in the page itself).
    await expect
      .poll(() =>
        p.evaluate(
          () =>
            [...document.images].filter((img) => !img.src.endsWith("/logo.png") && !img.closest('[data-testid="title-bar"]'))
              .length,
        ),
      )
      .toBe(0);
    const drawerRow = await p.getByTestId("drawer-row").first().textContent();
    expect(drawerRow).toContain("EL");
    expect(await p.getByTestId("thumbnail-missing").count()).toBe(top.length);
    await p.screenshot({ path: join(ARTEFACTS_DIR, "look-missing-pictures.png") });
  });
});

describe("controls", () => {
  it("the active tab's icon is accent, the others grey", async () => {
    const p = await open();
    await p.getByTestId("tab-settings").click();
    await expect.poll(() => p.getByTestId("tab-settings").getAttribute("aria-pressed")).toBe("true");
    const colour = (id: string) => p.getByTestId(id).evaluate((el) => getComputedStyle(el.querySelector("svg")!).color);
    // (The colour eases over 150 ms: each is read once it settled.)
    await expect.poll(() => colour("tab-settings")).toBe("rgb(96, 224, 177)");
    await expect.poll(() => colour("tab-channels")).toBe("rgb(148, 163, 184)");
    await p.getByTestId("tab-channels").click();
    await expect.poll(() => colour("tab-channels")).toBe("rgb(96, 224, 177)");
    await expect.poll(() => colour("tab-settings")).toBe("rgb(148, 163, 184)");
  });

  it("select boxes draw the page's colours, the interval figure is accent, and focus is never the browser's blue ring", async () => {
    const p = await open();
    await p.getByTestId("tab-settings").click();
    const select = p.getByTestId("player-select");
    await select.waitFor();
    const look = await select.evaluate((el) => {
      const cs = getComputedStyle(el);
      return { appearance: cs.appearance, background: cs.backgroundColor, color: cs.color, border: cs.borderTopColor };
    });
    expect(look).toEqual({ appearance: "none", background: "rgb(27, 32, 42)", color: "rgb(226, 232, 240)", border: "rgb(46, 53, 66)" });
    expect(await p.getByTestId("refresh-interval").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(96, 224, 177)");
    // The placeholder is a line the page draws over the empty field.
    expect(await p.getByTestId("vlc-path").getAttribute("aria-placeholder")).toBe("/usr/bin/vlc");
    const placeholder = await p.getByTestId("vlc-path").evaluate((el) => {
      const line = el.parentElement!.querySelector("[data-field-placeholder]")!;
      return [line.textContent, getComputedStyle(line).color];
    });
    expect(placeholder).toEqual(["/usr/bin/vlc", "rgb(71, 85, 105)"]);

    // A key press makes focus visible: the ring is the accent, on a button and on the select alike.
    await p.getByTestId("settings-save").focus();
    await p.keyboard.press("Shift");
    const ring = await p.getByTestId("settings-save").evaluate((el) => {
      const cs = getComputedStyle(el);
      return { matches: el.matches(":focus-visible"), style: cs.outlineStyle, color: cs.outlineColor };
    });
    expect(ring).toEqual({ matches: true, style: "solid", color: "rgba(96, 224, 177, 0.7)" });
    await select.focus();
    await p.keyboard.press("Shift");
    expect(await select.evaluate((el) => getComputedStyle(el).outlineStyle)).toBe("none");
  });

  it("the empty composer shows no scroll bar; a long text gets one", async () => {
    const profile = { id: 9, username: "izleyici", avatar_url: "" };
    const p = await open({ kick_auth_profile: { value: profile } });
    await startPlaying(p);
    const input = p.getByTestId("composer-input");
    // The width a scroll bar takes: the box's width less its inner width and its borders.
    const bar = () =>
      input.evaluate((el) => {
        const cs = getComputedStyle(el);
        const borders = parseFloat(cs.borderLeftWidth) + parseFloat(cs.borderRightWidth);
        return { overflow: cs.overflowY, bar: (el as HTMLElement).offsetWidth - el.clientWidth - borders };
      });
    expect(await bar()).toEqual({ overflow: "hidden", bar: 0 });
    await input.fill(Array.from({ length: 12 }, (_, i) => `satır ${i}`).join("\n"));
    await expect.poll(bar).toEqual({ overflow: "auto", bar: expect.any(Number) });
  });
});

describe("notices", () => {
  const follow = () => fake.emit("kick-follow-changed", { channel_slug: "wtcn", following: false });

  it("a notice stands above the update dialog's backdrop", async () => {
    const UPDATE = { rid: 4, version: "2.7.0", currentVersion: "2.6.12", date: "2025-03-01", body: "- notlar" };
    const p = await open({ get_config: { value: { ...CONFIG, auto_update_on_startup: false } }, "updater.check": { value: UPDATE } });
    await p.getByTestId("update-banner-open").click();
    await p.getByTestId("update-modal").waitFor();
    await follow();
    const toast = p.getByTestId("toast").last();
    await toast.waitFor();
    const box = (await toast.boundingBox())!;
    const onTop = await p.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest("[data-testid=toast]") !== null,
      [box.x + box.width / 2, box.y + box.height / 2] as const,
    );
    expect(onTop).toBe(true);
  });

  it.each(SIZES)("at $width x $height, while watching, a notice covers neither the chat's input nor the control bar", async (size) => {
    const p = await open({}, size);
    await startPlaying(p);
    const player = (await rect(p, "player-video-area"))!;
    await p.mouse.move(player.x + player.width / 2, player.y + player.height / 2);
    await p.mouse.move(player.x + player.width / 2 + 4, player.y + player.height / 2);
    await p.getByTestId("control-bar").waitFor();
    await follow();
    await p.getByTestId("toast").last().waitFor();
    const toasts = (await rect(p, "toasts"))!;
    const login = (await rect(p, "chat-login"))!;
    const controls = await p.getByTestId("control-bar").locator("button").evaluateAll((buttons) =>
      buttons.map((b) => {
        const r = b.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }),
    );
    await p.screenshot({ path: join(ARTEFACTS_DIR, `look-notice-watching-${size.width}x${size.height}.png`) });
    expect(overlaps(toasts, login)).toBe(false);
    expect(controls.filter((c) => overlaps(toasts, c))).toEqual([]);
  });
});

describe("mini player", () => {
  it("its native video keeps inside the 2 px accent frame", async () => {
    const p = await open();
    await startPlaying(p);
    await p.getByTestId("tab-settings").click();
    await expect.poll(() => p.getByTestId("player-view").getAttribute("data-mini")).toBe("true");
    const area = (await rect(p, "video-surface"))!;
    const r2 = (v: number) => Math.round(v * 100) / 100;
    await expect
      .poll(async () => {
        const sent = (await fake.calls()).filter((c) => c.name === "mpv_set_bounds" && c.args.aboveParent === true).at(-1)?.args;
        return sent && [sent.x, sent.y, sent.width, sent.height];
      })
      .toEqual([r2(area.x + 2), r2(area.y + 2), r2(area.width - 4), r2(area.height - 4)]);
  });

  // libmpv keeps the picture's 16:9: a window one device pixel off that shape
  // gets a black bar of that pixel beside the picture. At both of the mini
  // player's widths (360 px, and 340 in a window under 640 px) and at scale 1
  // and 2 the window it is given is 16:9 in whole pixels, inside the frame,
  // and as wide as the frame allows.
  it.each([
    [1340, 1],
    [1340, 2],
    [600, 1],
    [600, 2],
  ])("a %i px wide page at scale %i gives its native video a whole 16:9 rectangle inside the frame", async (width, scale) => {
    const p = await open({}, { width, height: 820 });
    const cdp = await p.context().newCDPSession(p);
    await cdp.send("Emulation.setDeviceMetricsOverride", { width, height: 820, deviceScaleFactor: scale, mobile: false });
    await startPlaying(p);
    await p.getByTestId("tab-settings").click();
    await expect.poll(() => p.getByTestId("player-view").getAttribute("data-mini")).toBe("true");
    const box = (await rect(p, "player-box"))!;
    expect(box.width).toBe(width >= 640 ? 360 : 340);
    const inner = { left: box.x + 2 + 2, top: box.y + 2 + 2, right: box.x + box.width - 2 - 2, bottom: box.y + box.height - 2 - 2 };
    const area = (await rect(p, "player-video-area"))!;
    const sentOf = async () =>
      (await fake.calls()).filter((c) => c.name === "mpv_set_bounds" && c.args.aboveParent === true).at(-1)?.args as
        | { x: number; y: number; width: number; height: number; scaleFactor: number }
        | undefined;
    await expect.poll(async () => (await sentOf())?.y).toBe(Math.round(area.y) + 2);
    const sent = (await sentOf())!;
    const device = [sent.x, sent.y, sent.width, sent.height].map((v) => v * scale);
    expect(device.every(Number.isInteger), JSON.stringify(sent)).toBe(true);
    expect(sent.scaleFactor).toBe(scale);
    expect(device[2] * 9).toBe(device[3] * 16);
    expect(sent.x).toBeGreaterThanOrEqual(inner.left);
    expect(sent.y).toBeGreaterThanOrEqual(inner.top);
    expect(sent.x + sent.width).toBeLessThanOrEqual(inner.right);
    expect(sent.y + sent.height).toBeLessThanOrEqual(inner.bottom);
    // As wide as 16:9 in whole pixels allows, and the video box no taller than the picture needs.
    expect(sent.width + 16).toBeGreaterThan(inner.right - inner.left);
    expect(area.height).toBe(sent.height + 4);
    await cdp.detach();
  });
});
