import { describe, expect, it, vi } from "vitest";
import type { DownloadEvent, NativeUpdate } from "./native";
import {
  createUpdater,
  DEFAULT_RELEASE_NOTES,
  formatBytes,
  NO_PENDING_UPDATE,
  type UpdateProgress,
  type UpdaterShell,
} from "./updater";

const update = (rid: number, patch: Partial<NativeUpdate> = {}): NativeUpdate => ({
  rid, version: "2.7.0", currentVersion: "2.6.12", date: "2025-03-01", body: "Notlar", ...patch,
});

// A shell whose download sends the given events, then resolves (or rejects).
function shell(events: DownloadEvent[] = [], fail?: unknown) {
  const s = {
    closed: [] as number[],
    restarts: 0,
    check: vi.fn(async (): Promise<NativeUpdate | null> => update(1)),
    downloadAndInstall: vi.fn(async (_rid: number, onEvent: (e: DownloadEvent) => void) => {
      for (const e of events) onEvent(e);
      if (fail !== undefined) throw fail;
    }),
    close: vi.fn(async (rid: number) => void s.closed.push(rid)),
    restart: vi.fn(async () => void (s.restarts += 1)),
  };
  return s satisfies UpdaterShell;
}

const started = (contentLength?: number | null): DownloadEvent => ({ event: "Started", data: { contentLength } });
const chunk = (chunkLength: number): DownloadEvent => ({ event: "Progress", data: { chunkLength } });
const finished: DownloadEvent = { event: "Finished" };

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1,0 B"],
    [512, "512,0 B"],
    [1023, "1.023,0 B"],
    [1024, "1,0 KB"],
    [1536, "1,5 KB"],
    [1_572_864, "1,5 MB"],
    [4_718_592, "4,5 MB"],
    [104_857_600, "100,0 MB"],
    [1024 ** 3 * 2.25, "2,3 GB"],
    [1024 ** 4 * 3, "3.072,0 GB"],
  ])("%s -> %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("installPendingUpdate progress", () => {
  // [what, events, progress records reported (status, received, total, percentage)]
  const table: [string, DownloadEvent[], [string, number, number, number][]][] = [
    ["a normal download", [started(1000), chunk(400), chunk(600), finished], [
      ["downloading", 0, 0, 0], ["downloading", 0, 1000, 0], ["downloading", 400, 1000, 40],
      ["downloading", 1000, 1000, 100], ["installing", 1000, 1000, 100], ["ready", 1000, 1000, 100],
    ]],
    ["progress before Started", [chunk(300), started(1000), chunk(200), finished], [
      ["downloading", 0, 0, 0], ["downloading", 300, 0, 0], ["downloading", 0, 1000, 0],
      ["downloading", 500, 1000, 50], ["installing", 1000, 1000, 100], ["ready", 1000, 1000, 100],
    ]],
    ["Started without a length", [started(null), chunk(300), finished], [
      ["downloading", 0, 0, 0], ["downloading", 0, 0, 0], ["downloading", 300, 0, 0],
      ["installing", 0, 0, 100], ["ready", 0, 0, 100],
    ]],
    ["Started with the length missing", [started(), chunk(10), finished], [
      ["downloading", 0, 0, 0], ["downloading", 0, 0, 0], ["downloading", 10, 0, 0],
      ["installing", 0, 0, 100], ["ready", 0, 0, 100],
    ]],
    ["overshoot past the announced length", [started(100), chunk(90), chunk(30), finished], [
      ["downloading", 0, 0, 0], ["downloading", 0, 100, 0], ["downloading", 90, 100, 90],
      ["downloading", 120, 100, 100], ["installing", 100, 100, 100], ["ready", 100, 100, 100],
    ]],
    ["rounding to the nearest", [started(3), chunk(1), chunk(1), finished], [
      ["downloading", 0, 0, 0], ["downloading", 0, 3, 0], ["downloading", 1, 3, 33],
      ["downloading", 2, 3, 67], ["installing", 3, 3, 100], ["ready", 3, 3, 100],
    ]],
  ];

  it.each(table)("%s", async (_what, events, expected) => {
    const s = shell(events);
    const updater = createUpdater(s);
    await updater.fetchAvailableUpdate();
    const seen: UpdateProgress[] = [];
    await updater.installPendingUpdate((p) => seen.push(p));
    expect(seen.map((p) => [p.status, p.downloadedBytes, p.totalBytes, p.percentage])).toEqual(expected);
    expect(s.downloadAndInstall).toHaveBeenCalledWith(1, expect.any(Function));
    expect(s.restarts).toBe(1);
  });

  it.each([
    ["an error with a message", new Error("İmza doğrulanamadı"), "İmza doğrulanamadı"],
    ["a bare text", "Ağ hatası: zaman aşımı", "Ağ hatası: zaman aşımı"],
    ["nothing useful", "", "Güncelleme indirilemedi."],
    ["undefined", undefined, "Güncelleme indirilemedi."],
  ])("a failure with %s ends in status error and rejects", async (_what, reason, message) => {
    const s = shell([started(100), chunk(40)], reason ?? null);
    const updater = createUpdater(s);
    await updater.fetchAvailableUpdate();
    const seen: UpdateProgress[] = [];
    await expect(updater.installPendingUpdate((p) => seen.push(p))).rejects.toBe(reason ?? null);
    expect(seen.at(-1)).toEqual({ status: "error", downloadedBytes: 40, totalBytes: 100, percentage: 0, errorMessage: message });
    expect(s.restarts).toBe(0);
  });

  it("with no held update it rejects at once and reports nothing", async () => {
    const updater = createUpdater(shell());
    const seen: UpdateProgress[] = [];
    await expect(updater.installPendingUpdate((p) => seen.push(p))).rejects.toThrow(NO_PENDING_UPDATE);
    expect(seen).toEqual([]);
  });
});

describe("the held update", () => {
  it("a check builds the record; missing notes get the default text, empty notes stay empty", async () => {
    const s = shell();
    const updater = createUpdater(s);
    s.check.mockResolvedValueOnce(update(1, { body: null, date: null }));
    expect(await updater.fetchAvailableUpdate()).toEqual({
      version: "2.7.0",
      currentVersion: "2.6.12",
      body: DEFAULT_RELEASE_NOTES,
      canInstall: true,
    });
    s.check.mockResolvedValueOnce(update(2, { body: "" }));
    expect((await updater.fetchAvailableUpdate())?.body).toBe("");
    // Only the native side's own "cannot" blocks an install.
    s.check.mockResolvedValueOnce(update(3, { canInstall: false }));
    expect((await updater.fetchAvailableUpdate())?.canInstall).toBe(false);
  });

  it("a new check releases the update held before; one that finds nothing too; closing twice releases once", async () => {
    const s = shell();
    const updater = createUpdater(s);
    s.check.mockResolvedValueOnce(update(1)).mockResolvedValueOnce(update(2)).mockResolvedValueOnce(null);
    await updater.fetchAvailableUpdate();
    expect(s.closed).toEqual([]);
    await updater.fetchAvailableUpdate();
    expect(s.closed).toEqual([1]);
    await updater.fetchAvailableUpdate();
    expect(s.closed).toEqual([1, 2]);
    expect(updater.hasPendingUpdate()).toBe(false);
    s.check.mockResolvedValueOnce(update(3));
    await updater.fetchAvailableUpdate();
    await updater.closePendingUpdate();
    await updater.closePendingUpdate();
    expect(s.closed).toEqual([1, 2, 3]);
  });

  it("a failed check keeps the held update and warns on the console", async () => {
    const s = shell();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const updater = createUpdater(s);
    await updater.fetchAvailableUpdate();
    s.check.mockRejectedValueOnce("sunucu yok");
    await expect(updater.fetchAvailableUpdate()).rejects.toBe("sunucu yok");
    expect(warn).toHaveBeenCalledWith("OTA Updater check error (offline or unreachable server):", "sunucu yok");
    expect(updater.hasPendingUpdate()).toBe(true);
    expect(s.closed).toEqual([]);
  });

  it("a release that fails is ignored", async () => {
    const s = shell();
    s.close.mockRejectedValue("kapanmadı");
    const updater = createUpdater(s);
    await updater.fetchAvailableUpdate();
    await expect(updater.closePendingUpdate()).resolves.toBeUndefined();
    expect(updater.hasPendingUpdate()).toBe(false);
  });
});
