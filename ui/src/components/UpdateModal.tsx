// The update dialog: the new release, its notes, the download's progress and
// the actions that fit the state of the install.

import { CircleAlert, CircleCheck, Download, ExternalLink, RefreshCw, Sparkles, X } from "lucide-react";
import { useRef } from "react";
import { useDismiss } from "../lib/dismiss";
import { LANDING_PAGE_URL, openExternalUrl } from "../lib/external";
import { CANNOT_SELF_UPDATE, formatBytes } from "../lib/updater";
import { useAppStore } from "../store/appStore";

export default function UpdateModal() {
  const open = useAppStore((s) => s.isUpdateModalOpen);
  const info = useAppStore((s) => s.updateInfo);
  const progress = useAppStore((s) => s.updateProgress);
  const dismissUpdateModal = useAppStore((s) => s.dismissUpdateModal);
  const startUpdateInstall = useAppStore((s) => s.startUpdateInstall);
  const { status } = progress;
  const busy = status === "downloading" || status === "installing" || status === "ready";
  // As the page's other dialogs: Escape or a press beside the dialog closes it
  // as "Daha Sonra" does; while it installs it offers nothing but waiting.
  // The notices stand above its backdrop and go on their own.
  const dialog = useRef<HTMLDivElement>(null);
  useDismiss(open && info !== null && !busy, dismissUpdateModal, [dialog, "[data-testid=toasts]"]);
  if (!open || info === null) return null;

  // This installation cannot replace itself: the dialog says how it is
  // updated and links the release page instead of offering an install.
  const selfUpdate = info.canInstall;
  const icon =
    status === "ready" ? (
      <CircleCheck className="h-6 w-6 text-emerald-400" />
    ) : status === "error" ? (
      <CircleAlert className="h-6 w-6 text-rose-400" />
    ) : (
      <Sparkles className="h-6 w-6 text-[#60E0B1]" />
    );

  return (
    <div
      data-testid="update-modal"
      data-status={status}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/75 p-4 backdrop-blur-md"
    >
      <div
        ref={dialog}
        className="w-full max-w-[512px] animate-dialog-in overflow-hidden rounded-2xl border border-white/10 bg-[#151921] shadow-2xl shadow-black"
      >
        <div className="h-1.5 bg-gradient-to-r from-emerald-500 via-teal-400 to-[#60E0B1]" />
        <div className="flex items-start gap-4 p-6 pb-4">
          <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl border border-[#2E3542] bg-[#1B202A]">
            {icon}
          </div>
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-bold text-white">Yeni Güncelleme Mevcut</h2>
            <div className="mt-1 flex items-center gap-2 text-xs">
              <span className="font-mono text-zinc-400">v{info.currentVersion}</span>
              <span className="text-zinc-500">→</span>
              <span className="rounded-full border border-[#60E0B1]/30 bg-[#247553] px-2 py-0.5 font-mono text-[#60E0B1]">
                v{info.version}
              </span>
            </div>
          </div>
          {!busy && (
            <button
              type="button"
              data-testid="update-modal-close"
              title="Kapat"
              onClick={dismissUpdateModal}
              className="rounded-lg p-1.5 text-zinc-400 hover:bg-[#1B202A] hover:text-white"
            >
              <X className="h-4 w-4" />
            </button>
          )}
        </div>

        <div className="space-y-4 px-6 pb-6">
          <div>
            <div className="mb-2 text-xs font-semibold uppercase text-zinc-400">Sürüm Notları</div>
            <div
              data-testid="update-notes"
              className="custom-scrollbar max-h-48 overflow-y-auto whitespace-pre-wrap rounded-xl border border-[#2E3542]/70 bg-[#101318] p-3.5 font-sans text-xs leading-relaxed text-zinc-300"
            >
              {info.body ? info.body : <span className="italic text-zinc-500">Bu sürüm için detaylı sürüm notu eklenmedi.</span>}
            </div>
          </div>

          {!selfUpdate && (
            <div
              data-testid="update-self-blocked"
              className="flex items-center gap-2 rounded-xl border border-amber-500/30 bg-amber-950/30 p-3 text-xs text-amber-200"
            >
              <CircleAlert className="h-4 w-4 shrink-0" />
              {CANNOT_SELF_UPDATE}
            </div>
          )}
          {status === "downloading" && (
            <div data-testid="update-progress">
              <div className="mb-2 flex items-center justify-between text-xs">
                <span className="flex items-center gap-2 text-slate-200">
                  <RefreshCw className="h-3.5 w-3.5 animate-spin text-[#60E0B1]" />
                  Güncelleme İndiriliyor...
                </span>
                <span data-testid="update-progress-text" className="font-mono text-slate-400">
                  {formatBytes(progress.downloadedBytes)} / {formatBytes(progress.totalBytes)} ({progress.percentage}%)
                </span>
              </div>
              <div className="h-2.5 overflow-hidden rounded-full border border-white/5 bg-[#101318]">
                <div
                  data-testid="update-progress-bar"
                  className="h-full rounded-full bg-gradient-to-r from-emerald-500 to-[#60E0B1] shadow-[0_0_10px_rgba(96,224,177,0.6)] transition-[width] duration-200 ease-[cubic-bezier(0,0,0.58,1)]"
                  style={{ width: `${progress.percentage}%` }}
                />
              </div>
            </div>
          )}
          {status === "installing" && (
            <div className="flex items-center gap-2 rounded-xl border border-emerald-500/20 bg-[#101318] p-3 text-xs text-emerald-300">
              <RefreshCw className="h-4 w-4 animate-spin" />
              Güncelleme paketi sisteme uygulanıyor, lütfen bekleyin...
            </div>
          )}
          {status === "ready" && (
            <div className="flex items-center gap-2 rounded-xl border border-emerald-500/40 bg-[#247553]/20 p-3 text-xs text-emerald-200">
              <CircleCheck className="h-4 w-4" />
              Güncelleme başarıyla tamamlandı. Uygulama yeniden başlatılıyor...
            </div>
          )}
          {status === "error" && (
            <div
              data-testid="update-error"
              className="flex items-center gap-2 rounded-xl border border-rose-500/30 bg-rose-950/30 p-3 text-xs text-rose-300"
            >
              <CircleAlert className="h-4 w-4 shrink-0" />
              {progress.errorMessage || "Güncelleme sırasında beklenmedik bir hata oluştu."}
            </div>
          )}
        </div>

        <div className="flex items-center justify-end gap-3 border-t border-white/5 bg-[#101318]/50 px-6 py-4">
          {!busy && (
            <button
              type="button"
              data-testid="update-later"
              onClick={dismissUpdateModal}
              className="px-3 py-2 text-xs font-semibold text-zinc-400 hover:text-white"
            >
              Daha Sonra
            </button>
          )}
          {selfUpdate && status === "error" && (
            <button
              type="button"
              data-testid="update-retry"
              onClick={() => void startUpdateInstall()}
              className="inline-flex items-center gap-2 rounded-xl bg-rose-600 px-4 py-2 text-xs font-bold text-white hover:bg-rose-500"
            >
              <RefreshCw className="h-4 w-4" />
              Tekrar Dene
            </button>
          )}
          {!selfUpdate && (
            <button
              type="button"
              data-testid="update-open-release-page"
              onClick={() => void openExternalUrl(LANDING_PAGE_URL)}
              className="inline-flex items-center gap-2 rounded-xl bg-gradient-to-r from-[#247553] to-[#4CE0AC] px-4 py-2 text-xs font-bold text-[#101318] shadow-[0_0_18px_rgba(76,224,172,0.25)] hover:brightness-110 active:scale-95"
            >
              <ExternalLink className="h-4 w-4" />
              Sürüm Sayfasını Aç
            </button>
          )}
          {selfUpdate && (status === "available" || status === "idle") && (
            <button
              type="button"
              data-testid="update-now"
              onClick={() => void startUpdateInstall()}
              className="inline-flex items-center gap-2 rounded-xl bg-gradient-to-r from-[#247553] to-[#4CE0AC] px-4 py-2 text-xs font-bold text-[#101318] shadow-[0_0_18px_rgba(76,224,172,0.25)] hover:brightness-110 active:scale-95"
            >
              <Download className="h-4 w-4" />
              Şimdi Güncelle
            </button>
          )}
          {(status === "downloading" || status === "installing") && (
            <button
              type="button"
              disabled
              className="inline-flex items-center gap-2 rounded-xl bg-zinc-800 px-4 py-2 text-xs font-bold text-zinc-400"
            >
              <RefreshCw className="h-4 w-4 animate-spin" />
              İşlem Yapılıyor...
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
