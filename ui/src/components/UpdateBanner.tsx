// The bar under the title bar that announces a new release. It comes when the
// silent check answers, seconds after the page is drawn, so it lies over the
// top of the content beside the sidebar instead of pushing the page down:
// nothing the user is about to press moves. For its first moments it takes no
// presses either: a press already on its way to what lay there is not taken
// for a press on the banner.

import { ArrowRight, Sparkles, X } from "lucide-react";
import { useEffect, useState } from "react";
import { LANDING_PAGE_URL, openExternalUrl } from "../lib/external";
import { useAppStore } from "../store/appStore";

// How long after it comes the banner starts taking presses.
export const BANNER_ARMS_MS = 500;

export default function UpdateBanner() {
  const visible = useAppStore((s) => s.isUpdateBannerVisible);
  const info = useAppStore((s) => s.updateInfo);
  const setIsUpdateModalOpen = useAppStore((s) => s.setIsUpdateModalOpen);
  const dismissUpdateBanner = useAppStore((s) => s.dismissUpdateBanner);
  const shown = visible && info !== null;
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    setArmed(false);
    if (!shown) return undefined;
    const timer = setTimeout(() => setArmed(true), BANNER_ARMS_MS);
    return () => clearTimeout(timer);
  }, [shown]);
  if (!shown) return null;
  return (
    <div
      data-testid="update-banner"
      data-armed={armed}
      className={`relative w-full animate-banner-in border-b border-[#2E3542]/70 bg-[#151921] shadow-[0_8px_24px_rgba(0,0,0,0.45)] ${
        armed ? "pointer-events-auto" : "pointer-events-none"
      }`}
    >
      <div className="flex items-center gap-3 px-4 py-2">
        <button
          type="button"
          data-testid="update-banner-open-site"
          title="Yeni sürümü web sitesinde incele"
          onClick={() => void openExternalUrl(LANDING_PAGE_URL)}
          className="group flex min-w-0 flex-1 items-center gap-3 text-left"
        >
          <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-lg border border-[#60E0B1]/40 bg-[#247553]/30">
            <Sparkles className="h-4 w-4 text-[#60E0B1]" />
          </span>
          <span className="min-w-0">
            <span className="block truncate text-xs font-semibold text-[#60E0B1] group-hover:underline">
              Yeni sürüm yayınlandı: {info.version}
            </span>
            <span className="block truncate text-[11px] text-slate-400">
              Sürüm notlarını görmek ve indirmek için tıklayın
            </span>
          </span>
        </button>
        <button
          type="button"
          data-testid="update-banner-open"
          onClick={() => {
            setIsUpdateModalOpen(true);
            dismissUpdateBanner();
          }}
          className="inline-flex items-center gap-1.5 rounded-lg border border-[#60E0B1]/30 bg-[#247553] px-3 py-1.5 text-xs font-bold text-[#60E0B1] transition-colors hover:bg-[#2e8f66] hover:text-white"
        >
          {info.canInstall ? "Güncelle" : "Nasıl Güncellenir"}
          <ArrowRight className="h-3.5 w-3.5" />
        </button>
        <button
          type="button"
          data-testid="update-banner-close"
          title="Kapat"
          onClick={dismissUpdateBanner}
          className="rounded-lg p-1.5 text-slate-400 hover:bg-[#1B202A] hover:text-slate-200"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}
