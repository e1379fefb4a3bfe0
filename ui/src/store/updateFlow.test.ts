import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, NativeUpdate } from "../lib/native";
import type { AppConfig } from "../lib/types";
import { createUpdater } from "../lib/updater";
import { FakeNative, flush } from "../testing/fakeBackend";
import { createAppStore } from "./appStore";

const found = (rid: number): NativeUpdate => ({ rid, version: "2.7.0", currentVersion: "2.6.12", date: null, body: "Notlar" });

let fake: FakeNative;
let check: ReturnType<typeof vi.fn<() => Promise<NativeUpdate | null>>>;
let install: ReturnType<typeof vi.fn<(rid: number, onEvent: (e: DownloadEvent) => void) => Promise<void>>>;
let closed: number[];
let restarts: number;
let store: ReturnType<typeof createAppStore>;
const S = () => store.getState();
const toasts = () => S().toasts.map((t) => [t.type, t.title, t.message]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  fake = new FakeNative();
  closed = [];
  restarts = 0;
  check = vi.fn(async () => found(1));
  install = vi.fn(async (_rid, onEvent) => {
    onEvent({ event: "Started", data: { contentLength: 10 } });
    onEvent({ event: "Progress", data: { chunkLength: 10 } });
    onEvent({ event: "Finished" });
  });
  const updater = createUpdater({
    check,
    downloadAndInstall: install,
    close: async (rid) => void closed.push(rid),
    restart: async () => void (restarts += 1),
  });
  store = createAppStore({ api: fake.api, updater });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Outcome = "found" | "none" | "failed";
type Auto = "on" | "off" | "not loaded" | "missing";

function loadConfig(auto: Auto) {
  if (auto === "not loaded") return;
  const config = { auto_update_on_startup: auto === "on" } as Partial<AppConfig>;
  if (auto === "missing") delete config.auto_update_on_startup;
  store.setState({ config: config as AppConfig });
}

describe("checkForUpdates: manual/silent x found/none/failed x auto-update", () => {
  // [manual, outcome, auto, banner, dialog, installed, final status, toasts]
  const T = (
    manual: boolean, outcome: Outcome, auto: Auto, banner: boolean, dialog: boolean, installed: boolean,
    status: string, toastList: (string | undefined)[][],
  ) => [manual, outcome, auto, banner, dialog, installed, status, toastList] as const;
  const upToDate = ["info", "Sürümünüz Güncel", "Tebrikler! En güncel Vantorel sürümünü kullanıyorsunuz."];
  const failed = ["error", "Güncelleme Kontrolü Başarısız", "Güncelleme sunucusuna erişilemedi veya sunucu şu anda askıda."];
  const announced = ["info", "Yeni Sürüm (2.7.0) Yayınlandı!", "Sürüm notlarını görmek ve güncellemek için bildirime tıklayın."];
  const table = [];
  for (const auto of ["on", "off", "not loaded", "missing"] as Auto[]) {
    const autoInstalls = auto !== "off";
    table.push(
      T(true, "found", auto, true, true, false, "available", []),
      T(true, "none", auto, false, false, false, "idle", [upToDate]),
      T(true, "failed", auto, false, false, false, "idle", [failed]),
      autoInstalls
        ? T(false, "found", auto, false, true, true, "ready", [])
        : T(false, "found", auto, true, false, false, "available", [announced]),
      T(false, "none", auto, false, false, false, "idle", []),
      T(false, "failed", auto, false, false, false, "idle", []),
    );
  }

  it.each(table)(
    "manual=%s %s, auto-update %s -> banner %s, dialog %s, installed %s, %s",
    async (manual, outcome, auto, banner, dialog, installed, status, expectedToasts) => {
      loadConfig(auto);
      if (outcome === "none") check.mockResolvedValueOnce(null);
      if (outcome === "failed") check.mockRejectedValueOnce("bağlantı yok");
      const seen: string[] = [];
      const unsubscribe = store.subscribe((s) => {
        if (seen.at(-1) !== s.updateProgress.status) seen.push(s.updateProgress.status);
      });
      await S().checkForUpdates(manual);
      unsubscribe();
      expect(S().isUpdateBannerVisible).toBe(banner);
      expect(S().isUpdateModalOpen).toBe(dialog);
      expect(install.mock.calls.length).toBe(installed ? 1 : 0);
      expect(restarts).toBe(installed ? 1 : 0);
      expect(S().updateProgress.status).toBe(status);
      expect(toasts()).toEqual(expectedToasts);
      if (manual) expect(seen[0]).toBe("checking");
      else expect(seen).not.toContain("checking");
      expect(S().updateInfo === null).toBe(outcome !== "found");
    },
  );
});

describe("an installation that cannot replace itself", () => {
  // [manual, auto-update] -> the dialog opens only when asked for; nothing installs.
  it.each([
    [false, "on"],
    [false, "not loaded"],
    [false, "off"],
    [true, "on"],
    [true, "off"],
  ] as const)("manual=%s, auto-update %s: announced, never installed", async (manual, auto) => {
    loadConfig(auto);
    check.mockResolvedValue({ ...found(1), canInstall: false });
    await S().checkForUpdates(manual);
    expect(S().updateInfo).toMatchObject({ version: "2.7.0", canInstall: false });
    expect(S().isUpdateBannerVisible).toBe(true);
    expect(S().isUpdateModalOpen).toBe(manual);
    expect(S().updateProgress.status).toBe("available");
    await S().startUpdateInstall();
    expect(install).not.toHaveBeenCalled();
    expect(restarts).toBe(0);
    expect(S().updateProgress.status).toBe("available");
    expect(toasts()).toEqual([]);
  });
});

describe("the dialog and the banner", () => {
  it("'Daha Sonra' releases the update; the banner's install then checks again and installs", async () => {
    loadConfig("off");
    await S().checkForUpdates(true);
    S().dismissUpdateModal();
    await flush();
    expect(closed).toEqual([1]);
    expect(S().isUpdateModalOpen).toBe(false);
    expect(S().isUpdateBannerVisible).toBe(true);
    expect(S().updateProgress.status).toBe("available");

    S().setIsUpdateModalOpen(true);
    S().dismissUpdateBanner();
    check.mockResolvedValueOnce(found(2));
    await S().startUpdateInstall();
    expect(check).toHaveBeenCalledTimes(2);
    expect(install).toHaveBeenCalledWith(2, expect.any(Function));
    expect(S().updateProgress.status).toBe("ready");
    expect(toasts()).toEqual([]);
  });

  it("when the release has gone meanwhile the install fails with the fixed text and the status stays", async () => {
    loadConfig("off");
    await S().checkForUpdates(true);
    S().dismissUpdateModal();
    check.mockResolvedValueOnce(null);
    await S().startUpdateInstall();
    expect(install).not.toHaveBeenCalled();
    expect(S().updateProgress.status).toBe("available");
    expect(toasts()).toEqual([
      ["error", "Güncelleme Başarısız", "İndirilecek güncelleme bulunamadı veya güncelleme oturumu kapandı."],
    ]);
  });

  it("a failed install shows the error in the dialog and a toast; 'Tekrar Dene' uses the same update", async () => {
    loadConfig("off");
    await S().checkForUpdates(true);
    install.mockRejectedValueOnce("Güncelleme paketinin imzası doğrulanamadı");
    await S().startUpdateInstall();
    expect(S().updateProgress).toMatchObject({ status: "error", errorMessage: "Güncelleme paketinin imzası doğrulanamadı" });
    expect(toasts()).toEqual([["error", "Güncelleme Başarısız", "Güncelleme paketinin imzası doğrulanamadı"]]);
    await S().startUpdateInstall();
    expect(install.mock.calls.map((c) => c[0])).toEqual([1, 1]);
    expect(check).toHaveBeenCalledTimes(1);
    expect(S().updateProgress.status).toBe("ready");
  });

  it("a second check that finds an update releases the first one", async () => {
    loadConfig("off");
    await S().checkForUpdates(false);
    check.mockResolvedValueOnce(found(2));
    await S().checkForUpdates(false);
    expect(closed).toEqual([1]);
  });
});
