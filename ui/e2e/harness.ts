// Test rig for the built page: serves ui/dist on loopback, drives Debian's
// Chromium through playwright-core, and installs a fake native side in the page
// before its script runs.

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";

export const UI_DIR = new URL("..", import.meta.url).pathname;
export const DIST_DIR = join(UI_DIR, "dist");
export const ARTEFACTS_DIR = join(UI_DIR, "test-results");
export const CONTRACT = JSON.parse(readFileSync(join(UI_DIR, "contract", "commands.json"), "utf8")) as {
  commands: Record<string, string[]>;
  shell: Record<string, string[]>;
};
export const CHROMIUM = process.env.VANTOREL_CHROMIUM ?? "/usr/bin/chromium";

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".svg": "image/svg+xml",
};

// Serves the built page (or another built folder) from 127.0.0.1 on a free port.
export async function serveDist(root: string = DIST_DIR): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0]));
    const file = join(root, path === "/" ? "index.html" : path);
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// Builds the surface test page (e2e/lab) into a temporary folder; returns the folder.
export async function buildLab(): Promise<{ dir: string; remove: () => void }> {
  const { build } = await import("vite");
  const react = (await import("@vitejs/plugin-react")).default;
  const dir = mkdtempSync(join(tmpdir(), "vantorel-lab-"));
  await build({
    root: join(UI_DIR, "e2e", "lab"),
    configFile: false,
    logLevel: "error",
    plugins: [react()],
    css: { postcss: UI_DIR },
    build: { outDir: dir, emptyOutDir: true, modulePreload: { polyfill: false } },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

// Chromium with a new empty profile, no network beyond loopback use, Turkish locale.
export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "vantorel-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: "tr-TR",
    viewport: { width: 1340, height: 820 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--lang=tr-TR",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// An answer of the fake native side: a value, an error text, or held until released.
export type Answer = { value: unknown } | { error: unknown } | { hold: true };

export interface FakeSetup {
  answers: Record<string, Answer>;
  maximized?: boolean;
}

// Runs in the page before its own script. Keeps a call log, answers from the
// table (window operations keep their own state), holds answers on request,
// checks every command call against the shared contract, and emits events
// through the page's entry point. Like the native side, it holds events until
// the page reports ready and then delivers the held ones at once, before the
// answer to "ready". It notes each "painted" report with the drawer rows then.
function installFakeNative(setup: {
  contract: Record<string, string[]>;
  shellContract: Record<string, string[]>;
  answers: Record<string, Answer>;
  maximized: boolean;
}) {
  type Reply = { ok: boolean; value?: unknown; error?: unknown };
  const token = "e2e-token";
  const fake = {
    ready: 0,
    // Each "painted" report: when, and how many drawer rows the document held then.
    painted: [] as { at: number; rows: number }[],
    queued: [] as [string, string][],
    calls: [] as { name: string; args: Record<string, unknown>; at: number }[],
    violations: [] as string[],
    answers: setup.answers,
    held: {} as Record<string, ((reply: Reply) => void)[]>,
    window: { maximized: setup.maximized, fullscreen: false, minimized: false, closed: false },
    emit(name: string, payload: unknown) {
      const json = JSON.stringify(payload);
      if (fake.ready === 0) {
        fake.queued.push([name, json]);
        return;
      }
      const entry = (window as unknown as { __vantorel_emit?: (n: string, p: string) => void }).__vantorel_emit;
      if (entry) entry(name, json);
    },
    release(name: string, index: number, reply: Reply) {
      const list = fake.held[name] ?? [];
      list[index]?.(reply);
    },
    names() {
      return fake.calls.map((c) => c.name);
    },
  };
  const windowOp = (op: string, args: Record<string, unknown>): Reply => {
    const w = fake.window;
    if (op === "isMaximized") return { ok: true, value: w.maximized };
    if (op === "maximize") w.maximized = true;
    else if (op === "unmaximize") w.maximized = false;
    else if (op === "minimize") w.minimized = true;
    else if (op === "close") w.closed = true;
    else if (op === "setFullscreen") w.fullscreen = args.fullscreen === true;
    return { ok: true, value: null };
  };
  const handler = {
    postMessage(text: string): Promise<Reply> {
      const m = JSON.parse(text) as { token: string; kind: string; cmd?: string; op?: string; args?: Record<string, unknown> };
      if (m.token !== token) return Promise.resolve({ ok: false, error: "refused" });
      if (m.kind === "ready") {
        fake.ready += 1;
        for (const [name, json] of fake.queued.splice(0)) {
          const entry = (window as unknown as { __vantorel_emit?: (n: string, p: string) => void }).__vantorel_emit;
          if (entry) entry(name, json);
        }
        return Promise.resolve({ ok: true, value: null });
      }
      if (m.kind === "painted") {
        fake.painted.push({ at: performance.now(), rows: document.querySelectorAll('[data-testid="drawer-row"]').length });
        return Promise.resolve({ ok: true, value: null });
      }
      const args = m.args ?? {};
      const name = m.kind === "invoke" ? (m.cmd as string) : `${m.kind}.${m.op}`;
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
      const keys = m.kind === "invoke" ? setup.contract[name] : setup.shellContract[name];
      if (!keys) fake.violations.push(`unknown ${m.kind === "invoke" ? "command" : "shell operation"} ${name}`);
      else if ([...keys].sort().join() !== Object.keys(args).sort().join())
        fake.violations.push(`${name} sent ${Object.keys(args).join()}`);
      const answer = fake.answers[name];
      if (answer && "hold" in answer) {
        return new Promise((resolve) => (fake.held[name] ??= []).push(resolve));
      }
      if (answer && "error" in answer) return Promise.resolve({ ok: false, error: answer.error });
      if (answer && "value" in answer) return Promise.resolve({ ok: true, value: answer.value });
      if (m.kind === "window") return Promise.resolve(windowOp(m.op as string, args));
      return Promise.resolve({ ok: true, value: null });
    },
  };
  Object.assign(window, {
    __fake: fake,
    __VANTOREL_IPC__: Object.freeze({ token }),
    webkit: { messageHandlers: { vantorel: handler } },
  });
}

export type FakeHandle = ReturnType<typeof fakeHandle>;

// Opens the page with the fake native side installed.
export async function openPage(
  browser: Browser,
  url: string,
  setup: FakeSetup,
  options: { viewport?: { width: number; height: number }; beforeLoad?: (page: Page) => Promise<void> } = {},
): Promise<{ page: Page; fake: FakeHandle }> {
  const page = await browser.context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installFakeNative, {
    contract: CONTRACT.commands,
    shellContract: CONTRACT.shell,
    answers: setup.answers,
    maximized: setup.maximized ?? false,
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(url);
  return { page, fake: fakeHandle(page, errors) };
}

function fakeHandle(page: Page, errors: string[]) {
  type W = Window & { __fake: any }; // eslint-disable-line @typescript-eslint/no-explicit-any
  return {
    errors,
    names: () => page.evaluate(() => (window as unknown as W).__fake.names() as string[]),
    calls: () =>
      page.evaluate(() => (window as unknown as W).__fake.calls as { name: string; args: Record<string, unknown>; at: number }[]),
    violations: () => page.evaluate(() => (window as unknown as W).__fake.violations as string[]),
    readyCount: () => page.evaluate(() => (window as unknown as W).__fake.ready as number),
    painted: () => page.evaluate(() => (window as unknown as W).__fake.painted as { at: number; rows: number }[]),
    windowState: () =>
      page.evaluate(
        () => (window as unknown as W).__fake.window as { maximized: boolean; fullscreen: boolean; closed: boolean },
      ),
    emit: (name: string, payload: unknown) =>
      page.evaluate(([n, p]) => (window as unknown as W).__fake.emit(n, p), [name, payload] as const),
    answer: (name: string, answer: Answer) =>
      page.evaluate(([n, a]) => ((window as unknown as W).__fake.answers[n as string] = a), [name, answer] as const),
    release: (name: string, index: number, reply: { ok: boolean; value?: unknown; error?: unknown }) =>
      page.evaluate(([n, i, r]) => (window as unknown as W).__fake.release(n, i, r), [name, index, reply] as const),
  };
}

// Polls `read` every 25 ms until `ok` holds, for at most 5 s.
export async function until<T>(read: () => Promise<T>, ok: (value: T) => boolean, what: string): Promise<T> {
  const deadline = Date.now() + 5000;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Stops the page's installed clock about where it stands: a jump of `ahead` ms
// at most, tried again from the new time if the page's clock passed the mark
// before the stop reached it (a busy machine).
export async function stopClock(page: Page, ahead = 200): Promise<void> {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(now + ahead));
      return;
    } catch (e) {
      if (!String(e).includes("past")) throw e;
    }
  }
}

// No call broke the contract and the page threw nothing.
export async function noFaults(fake: FakeHandle) {
  expect(await fake.violations()).toEqual([]);
  expect(fake.errors).toEqual([]);
}

// One served page and one browser for a whole test file; the screenshot folder exists.
export function pageSuite(): { readonly url: string; readonly browser: Browser } {
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    mkdirSync(ARTEFACTS_DIR, { recursive: true });
    server = await serveDist();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get url() {
      return server!.url;
    },
    get browser() {
      return browser!;
    },
  };
}

// The player header's quality menu, as the user works it.
export const quality = {
  // The level of the current choice (-1: the automatic one), as the button says.
  chosen: async (page: Page) => Number(await page.getByTestId("quality-select").getAttribute("data-value")),
  // The rows' names, top to bottom (the menu opened for it and closed again).
  rows: async (page: Page) => {
    await page.getByTestId("quality-select").click();
    const names = await page.getByTestId("quality-menu").locator("[data-testid=quality-option] > span:first-of-type").allTextContents();
    await page.keyboard.press("Escape");
    await page.getByTestId("quality-menu").waitFor({ state: "detached" });
    return names;
  },
  // Picks the row of `level` with the mouse.
  pick: async (page: Page, level: number) => {
    await page.getByTestId("quality-select").click();
    await page.locator(`[data-testid=quality-option][data-level="${level}"]`).click();
    await page.getByTestId("quality-menu").waitFor({ state: "detached" });
  },
};
