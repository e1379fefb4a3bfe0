// The document draws the window's frame before its script runs: the title bar
// and the sidebar stand in the document itself, where and as the page's first
// render draws them, and that render replaces them in place.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { ARTEFACTS_DIR, openPage, pageSuite } from "./harness";
import { startupAnswers } from "./fixtures";

const suite = pageSuite();
const pages: Page[] = [];

afterEach(async () => {
  for (const p of pages.splice(0)) await p.close();
});

const VIEWPORT = { width: 1340, height: 820 };

// Each part of the frame: its name in the document, and where the page's render draws it.
const PARTS: [string, string][] = [
  ["app-root", '[data-testid="app-root"]'],
  ["title-bar", '[data-testid="title-bar"]'],
  ["logo", '[data-testid="title-bar"] img'],
  ["wordmark", '[data-testid="title-bar"] img + span'],
  ["version", '[data-testid="title-bar"] img + span + span'],
  ["minimize-button", '[data-testid="title-bar"] button[aria-label="Küçült"]'],
  ["maximize-button", '[data-testid="maximize-button"]'],
  ["close-button", '[data-testid="title-bar"] button[aria-label="Kapat"]'],
  ["sidebar", '[data-testid="sidebar"]'],
  ["drawer-toggle", '[data-testid="drawer-toggle"]'],
  ["tab-channels", '[data-testid="tab-channels"]'],
  ["tab-player", '[data-testid="tab-player"]'],
  ["tab-squad", '[data-testid="tab-squad"]'],
  ["login-button", '[data-testid="login-button"]'],
  ["refresh-button", '[data-testid="refresh-button"]'],
  ["tab-settings", '[data-testid="tab-settings"]'],
  ["tab-about", '[data-testid="tab-about"]'],
];

type Look = { box: number[]; icon: number[] | null; iconColor: string; text: string; style: Record<string, string> };

// Box, icon box, text and the look of each part, found by the selectors given.
const looks = (p: Page, selectors: [string, string][]) =>
  p.evaluate((list) => {
    const box = (el: Element | null) => {
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10);
    };
    // Shadows without the transparent ones the utility classes add.
    const shadow = (s: string) =>
      s
        .split(/,(?![^(]*\))/)
        .map((part) => part.trim())
        .filter((part) => part !== "none" && !part.startsWith("rgba(0, 0, 0, 0)"))
        .join(", ") || "none";
    const out: Record<string, unknown> = {};
    for (const [name, selector] of list) {
      const el = document.querySelector(selector);
      if (!el) {
        out[name] = null;
        continue;
      }
      const cs = getComputedStyle(el);
      out[name] = {
        box: box(el),
        icon: box(el.querySelector("svg")),
        iconColor: el.querySelector("svg") ? getComputedStyle(el.querySelector("svg")!).color : "",
        text: el.children.length === 0 ? (el.textContent ?? "") : "",
        style: {
          color: cs.color,
          background: `${cs.backgroundColor} ${cs.backgroundImage}`,
          border: [cs.borderTopWidth, cs.borderRightWidth, cs.borderBottomWidth, cs.borderLeftWidth].join(" ") + " " +
            [cs.borderTopColor, cs.borderRightColor, cs.borderBottomColor, cs.borderLeftColor]
              .filter((_, i) => [cs.borderTopWidth, cs.borderRightWidth, cs.borderBottomWidth, cs.borderLeftWidth][i] !== "0px")
              .join(" "),
          radius: cs.borderRadius,
          shadow: shadow(cs.boxShadow),
          font: `${cs.fontSize}/${cs.lineHeight} ${cs.fontWeight} ${cs.letterSpacing} ${cs.fontFamily}`,
        },
      };
    }
    return out as Record<string, Look | null>;
  }, selectors);

// The title bar and the sidebar as pictures.
const CLIPS = {
  "title-bar": { x: 0, y: 0, width: VIEWPORT.width, height: 40 },
  sidebar: { x: 0, y: 40, width: 64, height: VIEWPORT.height - 40 },
};

// Pixels that differ by more than a rounding step in any channel.
async function differingPixels(a: Buffer, b: Buffer): Promise<number> {
  const scratch = await suite.browser.context.newPage();
  pages.push(scratch);
  return scratch.evaluate(
    async ([x, y]) => {
      const pixels = async (base64: string) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext("2d")!;
        ctx.drawImage(bitmap, 0, 0);
        return ctx.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [pa, pb] = [await pixels(x), await pixels(y)];
      if (pa.width !== pb.width || pa.height !== pb.height) return -1;
      let count = 0;
      for (let i = 0; i < pa.data.length; i += 4) {
        for (let c = 0; c < 4; c++) {
          if (Math.abs(pa.data[i + c] - pb.data[i + c]) > 2) {
            count++;
            break;
          }
        }
      }
      return count;
    },
    [a.toString("base64"), b.toString("base64")] as const,
  );
}

describe("first paint", () => {
  it("without its script the document shows the title bar and sidebar where the page's first render draws them", async () => {
    // The document alone: the script never arrives.
    const bare = await openPage(suite.browser, suite.url, { answers: startupAnswers() }, {
      viewport: VIEWPORT,
      beforeLoad: async (p) => {
        await p.route(/\/assets\/[^/]+\.js$/, (route) => route.abort());
      },
    });
    pages.push(bare.page);
    await bare.page.waitForLoadState("load");
    expect(await bare.page.locator("[data-testid]").count()).toBe(0);
    const shell = await looks(bare.page, PARTS.map(([name]) => [name, `[data-static="${name}"]`]));
    const staticShots = {
      "title-bar": await bare.page.screenshot({ clip: CLIPS["title-bar"] }),
      sidebar: await bare.page.screenshot({ clip: CLIPS.sidebar }),
    };
    await bare.page.screenshot({ path: join(ARTEFACTS_DIR, "firstpaint-document.png") });

    // The page's first render: every start-up load still unanswered.
    const held = { hold: true } as const;
    const live = await openPage(
      suite.browser,
      suite.url,
      {
        answers: startupAnswers({
          get_config: held,
          get_channels: held,
          get_top_tr_channels: held,
          get_small_tr_channels: held,
          kick_auth_profile: held,
        }),
      },
      { viewport: VIEWPORT },
    );
    pages.push(live.page);
    await live.page.getByTestId("title-bar").waitFor();
    // The render took the frame's place.
    expect(await live.page.locator("[data-static]").count()).toBe(0);
    const rendered = await looks(live.page, PARTS);
    const renderedShots = {
      "title-bar": await live.page.screenshot({ clip: CLIPS["title-bar"] }),
      sidebar: await live.page.screenshot({ clip: CLIPS.sidebar }),
    };
    await live.page.screenshot({ path: join(ARTEFACTS_DIR, "firstpaint-rendered.png") });

    for (const [name] of PARTS) {
      expect(rendered[name], `${name} in the render`).not.toBeNull();
      expect(shell[name], `${name} in the document`).toEqual(rendered[name]);
    }
    // The title bar's own figures: 40 px high across the window; the sidebar 64 px wide below it.
    expect(shell["title-bar"]!.box).toEqual([0, 0, VIEWPORT.width, 40]);
    expect(shell.sidebar!.box).toEqual([0, 40, 64, VIEWPORT.height - 40]);

    for (const part of ["title-bar", "sidebar"] as const) {
      const differ = await differingPixels(staticShots[part], renderedShots[part]);
      if (differ !== 0) {
        writeFileSync(join(ARTEFACTS_DIR, `firstpaint-${part}-document.png`), staticShots[part]);
        writeFileSync(join(ARTEFACTS_DIR, `firstpaint-${part}-rendered.png`), renderedShots[part]);
      }
      expect(differ, `${part}: pixels that differ between the document and the render`).toBe(0);
    }
    expect(bare.fake.errors).toEqual([]);
    expect(live.fake.errors).toEqual([]);
  });

  it("the logo needs no request: with /logo.png never answered, the document and the render show it", async () => {
    const logoState = (p: Page, selector: string) =>
      p.evaluate((s) => {
        const img = document.querySelector<HTMLImageElement>(s);
        return img ? { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight } : null;
      }, selector);
    // Asked for, it never comes (as while the native side is busy with something else).
    const holdLogo = (p: Page) => p.route(/\/logo\.png$/, () => {});
    // The document alone, its script never arriving; then the page's render.
    const bare = await openPage(suite.browser, suite.url, { answers: startupAnswers() }, {
      viewport: VIEWPORT,
      beforeLoad: async (p) => {
        await holdLogo(p);
        await p.route(/\/assets\/[^/]+\.js$/, (route) => route.abort());
      },
    });
    pages.push(bare.page);
    expect(await logoState(bare.page, '[data-static="logo"]')).toEqual({ complete: true, width: 512, height: 512 });
    const opened = await openPage(suite.browser, suite.url, { answers: startupAnswers() }, {
      viewport: VIEWPORT,
      beforeLoad: async (p) => {
        await holdLogo(p);
      },
    });
    pages.push(opened.page);
    await opened.page.getByTestId("title-bar").waitFor();
    expect(await logoState(opened.page, '[data-testid="title-bar"] img')).toEqual({ complete: true, width: 512, height: 512 });
    await opened.page.screenshot({ path: join(ARTEFACTS_DIR, "firstpaint-logo-held.png"), clip: CLIPS["title-bar"] });
    expect(opened.fake.errors).toEqual([]);
  });
});
