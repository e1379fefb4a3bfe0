// The store's notices, stacked in the lower right corner above everything else
// of the page (the update dialog's backdrop included), oldest on top.

import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { useAppStore, type ToastType } from "../store/appStore";

const LOOK: Record<ToastType, { border: string; icon: JSX.Element }> = {
  success: { border: "border-[#247553]/70", icon: <CircleCheck className="h-5 w-5 text-[#60E0B1]" /> },
  error: { border: "border-rose-500/70", icon: <CircleAlert className="h-5 w-5 text-rose-400" /> },
  warning: { border: "border-amber-500/70", icon: <TriangleAlert className="h-5 w-5 text-amber-400" /> },
  info: { border: "border-sky-500/70", icon: <Info className="h-5 w-5 text-sky-400" /> },
};

export default function Toasts() {
  const toasts = useAppStore((s) => s.toasts);
  const removeToast = useAppStore((s) => s.removeToast);
  // While a stream is watched, the chat's input and the player's control bar
  // fill the lower edge: the notices then stand above them.
  const watching = useAppStore((s) => s.isPlaying && s.activeChannel !== null && (s.activeTab === "player" || s.isFullscreen));
  if (toasts.length === 0) return null;
  return (
    <div
      data-testid="toasts"
      className={`pointer-events-none fixed right-4 ${watching ? "bottom-28" : "bottom-4"} z-[60] flex w-full max-w-sm select-none flex-col gap-2`}
    >
      {toasts.map((toast) => {
        const look = LOOK[toast.type] ?? LOOK.info;
        return (
          <div
            key={toast.id}
            data-testid="toast"
            data-type={toast.type}
            className={`pointer-events-auto flex items-start gap-3 rounded-2xl border bg-[#151921]/95 p-3.5 shadow-2xl backdrop-blur ${look.border}`}
          >
            <div className="mt-0.5 shrink-0">{look.icon}</div>
            <div className="min-w-0 flex-1">
              <div data-testid="toast-title" className="text-xs font-bold text-slate-100">
                {toast.title}
              </div>
              {toast.message && (
                <div data-testid="toast-message" className="mt-1 break-words text-[11px] text-slate-400">
                  {toast.message}
                </div>
              )}
            </div>
            <button
              type="button"
              onClick={() => removeToast(toast.id)}
              className="shrink-0 rounded-md p-0.5 text-slate-500 hover:bg-[#1B202A] hover:text-slate-200"
            >
              <X className="h-4 w-4" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
