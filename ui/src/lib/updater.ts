// The page's side of updating: the checks and installs it asks of the
// native updater, the one update it holds between a check and an install,
// and how a download's progress is counted.

import { formatDecimal } from "./format";
import * as native from "./native";
import type { DownloadEvent, NativeUpdate } from "./native";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string;
  date?: string;
  // Whether the program can install it itself (see NativeUpdate).
  canInstall: boolean;
}

export interface UpdateProgress {
  status: "idle" | "checking" | "available" | "downloading" | "installing" | "ready" | "error";
  downloadedBytes: number;
  totalBytes: number;
  percentage: number;
  errorMessage?: string;
}

export const DEFAULT_RELEASE_NOTES = "Yeni sürüm iyileştirmeleri ve hata düzeltmeleri içerir.";
export const NO_PENDING_UPDATE = "İndirilecek güncelleme bulunamadı veya güncelleme oturumu kapandı.";
export const DOWNLOAD_FAILED = "Güncelleme indirilemedi.";
export const CANNOT_SELF_UPDATE =
  "Bu kurulum kendini güncelleyemez: program klasörü ona ait değil ya da yazılamıyor. " +
  "Bu kurulumu paket yöneticinizle ya da yeni sürümü indirip kurarak güncelleyin.";

// What the updater needs of the shell; the real one is the native module.
export interface UpdaterShell {
  check(): Promise<NativeUpdate | null>;
  downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void>;
  close(rid: number): Promise<void>;
  restart(): Promise<void>;
}

// "0 B" for nothing; otherwise one decimal in the largest unit of 1024 that
// fits, written the Turkish way like every number of the page ("4,5 MB").
export function formatBytes(n: number): string {
  if (!(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  return `${formatDecimal(n / 1024 ** i, 1)} ${units[i]}`;
}

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  if (reason === null || reason === undefined) return "";
  return String(reason);
}

export function toUpdateInfo(update: NativeUpdate): UpdateInfo {
  const info: UpdateInfo = {
    version: update.version,
    currentVersion: update.currentVersion,
    body: typeof update.body === "string" ? update.body : DEFAULT_RELEASE_NOTES,
    canInstall: update.canInstall !== false,
  };
  if (typeof update.date === "string") info.date = update.date;
  return info;
}

export function createUpdater(shell: UpdaterShell) {
  let pendingUpdate: NativeUpdate | null = null;

  const release = (update: NativeUpdate | null) => {
    if (update !== null) shell.close(update.rid).catch(() => {});
  };

  return {
    hasPendingUpdate: () => pendingUpdate !== null,

    // The newer release, or null; rejects when the check fails. A new check
    // releases the update held before, whatever it finds.
    fetchAvailableUpdate: async (): Promise<UpdateInfo | null> => {
      let update: NativeUpdate | null;
      try {
        update = await shell.check();
      } catch (e) {
        console.warn("OTA Updater check error (offline or unreachable server):", e);
        throw e;
      }
      const previous = pendingUpdate;
      pendingUpdate = update;
      if (previous !== null && previous.rid !== update?.rid) release(previous);
      return update === null ? null : toUpdateInfo(update);
    },

    installPendingUpdate: async (report: (progress: UpdateProgress) => void): Promise<void> => {
      const update = pendingUpdate;
      if (update === null) throw new Error(NO_PENDING_UPDATE);
      let total = 0;
      let received = 0;
      let percentage = 0;
      report({ status: "downloading", downloadedBytes: 0, totalBytes: 0, percentage: 0 });
      try {
        await shell.downloadAndInstall(update.rid, (event) => {
          if (event.event === "Started") {
            total = event.data?.contentLength ?? 0;
            report({ status: "downloading", downloadedBytes: 0, totalBytes: total, percentage: 0 });
          } else if (event.event === "Progress") {
            received += event.data.chunkLength;
            percentage = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : 0;
            report({ status: "downloading", downloadedBytes: received, totalBytes: total, percentage });
          } else if (event.event === "Finished") {
            report({ status: "installing", downloadedBytes: total, totalBytes: total, percentage: 100 });
          }
        });
        report({ status: "ready", downloadedBytes: total, totalBytes: total, percentage: 100 });
        await shell.restart();
      } catch (e) {
        report({
          status: "error",
          downloadedBytes: received,
          totalBytes: total,
          percentage: 0,
          errorMessage: messageOf(e) || DOWNLOAD_FAILED,
        });
        throw e;
      }
    },

    closePendingUpdate: async (): Promise<void> => {
      const update = pendingUpdate;
      if (update === null) return;
      pendingUpdate = null;
      try {
        await shell.close(update.rid);
      } catch {
        // Nothing to do about a handle that would not close.
      }
    },

    relaunchApp: () => shell.restart(),
  };
}

export type Updater = ReturnType<typeof createUpdater>;

export const nativeUpdaterShell: UpdaterShell = {
  check: () => native.updaterCheck(),
  downloadAndInstall: (rid, onEvent) => native.updaterDownloadAndInstall(rid, onEvent),
  close: (rid) => native.closeResource(rid),
  restart: () => native.restart(),
};
