// The video surfaces on a small test page (e2e/lab) against the fake native side.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { buildLab, launchBrowser, openPage, serveDist, type Browser, type FakeHandle } from "./harness";

interface Cell {
  slotId: string;
  visible: boolean;
  aboveParent?: boolean;
  width: number;
  height: number;
  hidden?: boolean;
}

let lab: Awaited<ReturnType<typeof buildLab>>;
let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Browser;
let page: Page;
let fake: FakeHandle;

beforeAll(async () => {
  lab = await buildLab();
  server = await serveDist(lab.dir);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  lab?.remove();
});

afterEach(async () => {
  await page?.close();
});

async function open(answers: Parameters<typeof openPage>[2]["answers"] = {}) {
  const opened = await openPage(browser, server.url, { answers });
  page = opened.page;
  fake = opened.fake;
  await page.waitForFunction(() => "__lab" in window);
}

const set = (cells: Cell[]) => page.evaluate((c) => window.__lab.set(c), cells);
const patch = (index: number, change: Partial<Cell>) =>
  page.evaluate(([i, c]) => window.__lab.patch(i as number, c as Partial<Cell>), [index, change] as const);
// Lets the page run a few animation frames.
const frames = (n = 3) =>
  page.evaluate(
    (count) =>
      new Promise<void>((resolve) => {
        let left = count;
        const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );
const calls = async (name: string) => (await fake.calls()).filter((c) => c.name === name).map((c) => c.args);
const transparent = () => page.evaluate(() => document.documentElement.classList.contains("mpv-transparent"));
const shown = (slot: string) => page.getByTestId(`cell-${slot}`).getByTestId("video-surface").getAttribute("data-shown");

async function settled(slots: string[]) {
  for (const slot of slots) await expect.poll(() => shown(slot)).toBe("true");
  await frames();
}

const cell = (slotId: string, patchCell: Partial<Cell> = {}): Cell => ({ slotId, visible: true, width: 320, height: 180, ...patchCell });

describe("video surface", () => {
  it("shows through bounds then visibility, and sends one rectangle per frame while resizing", async () => {
    await open();
    await set([cell("main")]);
    await settled(["main"]);
    const first = await calls("mpv_set_bounds");
    expect(first).toHaveLength(1);
    expect(first[0]).toEqual({ x: 10, y: 10, width: 320, height: 180, scaleFactor: 1, slotId: "main", aboveParent: false });
    expect(await calls("mpv_set_visible")).toEqual([{ visible: true, slotId: "main", aboveParent: false }]);
    expect(await transparent()).toBe(true);

    // Five frames, each with three size changes and a burst of resize and scroll events.
    for (let round = 1; round <= 5; round += 1) {
      await page.evaluate((r) => {
        const box = document.querySelector('[data-testid="cell-main"]') as HTMLElement;
        for (let i = 1; i <= 3; i += 1) {
          box.style.width = `${320 + r * 10 + i}.333px`;
          window.dispatchEvent(new Event("resize"));
          document.dispatchEvent(new Event("scroll"));
        }
      }, round);
      await frames(2);
    }
    const bounds = (await calls("mpv_set_bounds")).slice(1);
    expect(bounds.map((b) => b.width)).toEqual([333.33, 343.33, 353.33, 363.33, 373.33]);
    // Nothing changes: nothing is sent.
    await page.evaluate(() => window.dispatchEvent(new Event("resize")));
    await frames(3);
    expect(await calls("mpv_set_bounds")).toHaveLength(6);
    expect(await calls("mpv_set_visible")).toHaveLength(1);
    expect(await fake.violations()).toEqual([]);
  });

  it("a hidden container sends exactly one zero rectangle; shown again it goes through the show path", async () => {
    await open();
    await set([cell("main")]);
    await settled(["main"]);
    await patch(0, { hidden: true });
    await expect.poll(() => shown("main")).toBe("false");
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(() => window.dispatchEvent(new Event("resize")));
      await frames(2);
    }
    const zero = (await calls("mpv_set_bounds")).filter((b) => b.width === 0 || b.height === 0);
    expect(zero).toEqual([{ x: 0, y: 0, width: 0, height: 0, scaleFactor: 1, slotId: "main", aboveParent: false }]);
    expect(await transparent()).toBe(false);
    expect(await calls("mpv_set_visible")).toHaveLength(1);

    await patch(0, { hidden: false });
    await settled(["main"]);
    const last = (await calls("mpv_set_bounds")).at(-1)!;
    expect([last.width, last.height]).toEqual([320, 180]);
    expect((await calls("mpv_set_visible")).at(-1)).toEqual({ visible: true, slotId: "main", aboveParent: false });
    expect(await transparent()).toBe(true);
  });

  it("four surfaces behind the page: the page stays see-through until the last one lets go", async () => {
    await open();
    const slots = ["squad-0", "squad-1", "squad-2", "squad-3"];
    const cells = slots.map((s) => cell(s, { width: 200, height: 112 }));
    await set(cells);
    await settled(slots);
    const seen: boolean[] = [await transparent()];
    await patch(0, { visible: false });
    seen.push(await transparent());
    await set(cells.slice(2).map((c) => ({ ...c })));
    seen.push(await transparent());
    await patch(0, { hidden: true });
    await expect.poll(() => shown("squad-2")).toBe("false");
    seen.push(await transparent());
    await set([]);
    seen.push(await transparent());
    expect(seen).toEqual([true, true, true, true, false]);
    // The count did not go below zero: one new surface turns it on and off again.
    await set([cell("main")]);
    await settled(["main"]);
    expect(await transparent()).toBe(true);
    await patch(0, { visible: false });
    await expect.poll(transparent).toBe(false);
  });

  it("a held answer followed by visible=false never sends visible=true", async () => {
    await open({ mpv_set_bounds: { hold: true } });
    await set([cell("main")]);
    await expect.poll(async () => (await calls("mpv_set_bounds")).length).toBe(1);
    await patch(0, { visible: false });
    await fake.answer("mpv_set_bounds", { value: null });
    await fake.release("mpv_set_bounds", 0, { ok: true, value: null });
    await frames(4);
    const visible = await calls("mpv_set_visible");
    expect(visible.length).toBeGreaterThan(0);
    expect(visible.every((v) => v.visible === false && v.aboveParent === false)).toBe(true);
    expect(await shown("main")).toBe("false");
    expect(await transparent()).toBe(false);
  });

  it("a display-scale change sends the unchanged rectangle again, once", async () => {
    await open();
    await set([cell("main")]);
    await settled(["main"]);
    await fake.emit("window-dpi-changed", 1.5);
    await frames(3);
    await fake.emit("window-dpi-changed", 1.5);
    await frames(3);
    const bounds = await calls("mpv_set_bounds");
    expect(bounds).toHaveLength(3);
    expect(bounds[2]).toEqual(bounds[0]);
    expect(await calls("mpv_set_visible")).toHaveLength(1);
  });

  it("above the page: shown without making the page see-through; moving below shows it there", async () => {
    await open();
    await set([cell("main", { aboveParent: true })]);
    await expect.poll(async () => (await calls("mpv_set_visible")).length).toBe(1);
    await frames(3);
    expect(await calls("mpv_set_visible")).toEqual([{ visible: true, slotId: "main", aboveParent: true }]);
    expect((await calls("mpv_set_bounds"))[0].aboveParent).toBe(true);
    expect(await transparent()).toBe(false);
    await patch(0, { aboveParent: false });
    await settled(["main"]);
    expect((await calls("mpv_set_visible")).at(-1)).toEqual({ visible: true, slotId: "main", aboveParent: false });
    expect(await transparent()).toBe(true);
  });

  it("a box without a size sends nothing until it gets one; bounds follow a hidden surface", async () => {
    await open();
    await set([cell("main", { width: 0 })]);
    await frames(4);
    expect(await calls("mpv_set_visible")).toEqual([]);
    // The tracker's zero rectangle is the only call so far.
    expect((await calls("mpv_set_bounds")).map((b) => b.width)).toEqual([0]);
    await patch(0, { width: 300 });
    await settled(["main"]);
    expect(await calls("mpv_set_visible")).toEqual([{ visible: true, slotId: "main", aboveParent: false }]);

    await patch(0, { visible: false });
    await patch(0, { width: 280 });
    await frames(3);
    expect((await calls("mpv_set_bounds")).at(-1)).toMatchObject({ width: 280, aboveParent: false });
    expect((await calls("mpv_set_visible")).at(-1)).toEqual({ visible: false, slotId: "main", aboveParent: false });
    expect(await transparent()).toBe(false);
  });

  it("going away hides the slot's window, also when it was never shown", async () => {
    await open({ mpv_set_bounds: { hold: true } });
    await set([cell("squad-1"), cell("squad-2", { visible: false })]);
    await frames(3);
    await set([]);
    await frames(2);
    const hides = (await calls("mpv_set_visible")).filter((v) => v.visible === false);
    expect(hides).toContainEqual({ visible: false, slotId: "squad-1", aboveParent: false });
    expect(hides.filter((v) => v.slotId === "squad-2").length).toBeGreaterThanOrEqual(2);
    expect((await calls("mpv_set_visible")).filter((v) => v.visible === true)).toEqual([]);
    expect(fake.errors).toEqual([]);
  });
});
