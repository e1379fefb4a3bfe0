// The about tab: the logo, version, tagline, four feature tiles and two links.

import { Cpu, Globe, Radio, ShieldCheck, Zap } from "lucide-react";
import { KICK_DOMAIN, KICK_WEB_ROOT, MAKER_NAME, openExternalUrl, SOURCE_CODE_URL } from "../lib/external";
import { APP_VERSION } from "../lib/version";
import { ROOM_BELOW_MINI } from "../lib/miniRoom";

// The icon library no longer ships makers' marks; this is its former "Github" outline.
function Github({ className }: { className?: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" className={className} aria-hidden="true">
      <path d="M15 22v-4a4.8 4.8 0 0 0-1-3.5c3 0 6-2 6-5.5.08-1.25-.27-2.48-1-3.5.28-1.15.28-2.35 0-3.5 0 0-1 0-3 1.5-2.64-.5-5.36-.5-8 0C6 2 5 2 5 2c-.3 1.15-.3 2.35 0 3.5A5.403 5.403 0 0 0 4 9c0 3.5 3 5.5 6 5.5-.39.49-.68 1.05-.85 1.65-.17.6-.22 1.23-.15 1.85v4" />
      <path d="M9 18c-4.51 2-5-2-7-2" />
    </svg>
  );
}

const TILES = [
  { icon: Cpu, title: "GTK WebKit + C++23", text: "Sıfır bellek sızıntısı, ultra düşük CPU tüketimi ve anında tepki." },
  { icon: Zap, title: "Pusher Canlı Sohbet", text: "Kick WebSocket altyapısı ile anlık mesajlaşma ve Kick ifadeleri." },
  { icon: Radio, title: "2x2 Çoklu İzleme", text: "Aynı anda 4 yayını izleme ve tek tıkla ses odaklama yeteneği." },
  { icon: ShieldCheck, title: "Harici Oynatıcılar", text: "VLC, MPV ve Streamlink ile sıfır gecikmeli native izleme desteği." },
];

export default function AboutView() {
  return (
    <div
      data-testid="about-view"
      className={`custom-scrollbar flex h-full w-full select-none overflow-auto bg-[#101318] p-6 ${ROOM_BELOW_MINI}`}
    >
      {/* Centred by its margins: a card taller than the view scrolls from its top. */}
      <div className="relative m-auto w-full max-w-[576px] shrink-0 overflow-hidden rounded-3xl border border-[#2E3542]/70 bg-[#151921] p-8 shadow-2xl">
        <div className="pointer-events-none absolute -right-24 -top-24 h-60 w-60 rounded-full bg-[#60E0B1]/10 blur-[64px]" />
        <div className="pointer-events-none absolute -bottom-24 -left-24 h-60 w-60 rounded-full bg-[#247553]/15 blur-[64px]" />
        <div className="relative flex flex-col items-center text-center">
          <div className="relative">
            <img
              src="/logo.png"
              alt="Vantorel Logo"
              draggable={false}
              className="h-20 w-20 rounded-2xl border border-[#2E3542] bg-[#101318] object-contain shadow-[0_0_25px_rgba(96,224,177,0.4)]"
            />
            <span
              data-testid="about-version"
              className="absolute -bottom-1 -right-1 rounded-full border border-[#60E0B1]/40 bg-[#247553] px-1.5 py-0.5 text-[10px] font-bold text-[#60E0B1]"
            >
              v{APP_VERSION}
            </span>
          </div>
          <h1 className="mt-5 text-xl font-extrabold tracking-widest text-slate-100">
            <span className="text-[#60E0B1]">VANTOREL</span>
          </h1>
          <p className="mt-2 max-w-[384px] text-xs text-slate-400">
            {KICK_DOMAIN} için Yeni Nesil Masaüstü Canlı Yayın & Sohbet Stüdyosu
          </p>
        </div>
        <div className="relative mt-6 grid grid-cols-2 gap-3">
          {TILES.map(({ icon: Icon, title, text }) => (
            <div key={title} data-testid="about-tile" className="flex gap-3 rounded-2xl border border-[#2E3542]/50 bg-[#1B202A]/70 p-3">
              <Icon className="mt-0.5 h-4 w-4 shrink-0 text-[#60E0B1]" />
              <div>
                <div className="text-xs font-semibold text-slate-100">{title}</div>
                <div className="mt-0.5 text-[11px] text-slate-400">{text}</div>
              </div>
            </div>
          ))}
        </div>
        <div className="relative mt-6 flex items-center justify-between border-t border-[#2E3542]/50 pt-4">
          <span className="text-xs text-slate-400">
            Geliştirici: <b className="text-slate-200 hover:text-[#60E0B1]">{MAKER_NAME}</b>
          </span>
          <div className="flex gap-2">
            <button
              type="button"
              data-testid="about-site"
              title={`${KICK_DOMAIN} Resmi Sitesi`}
              onClick={() => void openExternalUrl(KICK_WEB_ROOT)}
              className="rounded-lg bg-[#1B202A] p-2 text-slate-400 hover:text-[#60E0B1]"
            >
              <Globe className="h-4 w-4" />
            </button>
            <button
              type="button"
              data-testid="about-source"
              title="GitHub Kaynak Kodu"
              onClick={() => void openExternalUrl(SOURCE_CODE_URL)}
              className="rounded-lg bg-[#1B202A] p-2 text-slate-400 hover:text-[#60E0B1]"
            >
              <Github className="h-4 w-4" />
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
