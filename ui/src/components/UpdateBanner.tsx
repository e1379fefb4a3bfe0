// The notice of a new release. It comes when the silent check answers,
// seconds after the page is drawn, so it has a place that is there from the
// first frame and holds nothing else: the empty middle of the title bar. It
// pushes nothing down and lies over no button of the page. For its first
// moments it takes no presses either: a press (or double click) already on its
// way to the title bar is not taken for a press on the banner.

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
      className={`flex h-[34px] min-w-0 animate-banner-in items-center gap-2 rounded-lg border border-[#2E3542]/70 bg-[#151921] pl-1 pr-1 ${
        armed ? "pointer-events-auto" : "pointer-events-none"
      }`}
    >
      <button
        type="button"
        data-testid="update-banner-open-site"
        title="Yeni sürümü web sitesinde incele"
        onClick={() => void openExternalUrl(LANDING_PAGE_URL)}
        className="group flex min-w-0 flex-1 items-center gap-2 overflow-hidden text-left"
      >
        <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-lg border border-[#60E0B1]/40 bg-[#247553]/30">
          <Sparkles className="h-4 w-4 text-[#60E0B1]" />
        </span>
        <span className="min-w-0">
          <span className="block truncate text-xs font-semibold leading-4 text-[#60E0B1] group-hover:underline">
            Yeni sürüm yayınlandı: {info.version}
          </span>
          <span className="block truncate text-[11px] leading-[14px] text-slate-400">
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
        className="inline-flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-lg border border-[#60E0B1]/30 bg-[#247553] px-2.5 py-1 text-xs font-bold text-[#60E0B1] transition-colors hover:bg-[#2e8f66] hover:text-white"
      >
        {info.canInstall ? "Güncelle" : "Nasıl Güncellenir"}
        <ArrowRight className="h-3.5 w-3.5" />
      </button>
      <button
        type="button"
        data-testid="update-banner-close"
        title="Kapat"
        onClick={dismissUpdateBanner}
        className="shrink-0 rounded-lg p-1 text-slate-400 hover:bg-[#1B202A] hover:text-slate-200"
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}
