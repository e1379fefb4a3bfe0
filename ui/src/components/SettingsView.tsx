// The settings tab: a working copy of the configuration saved whole, and the
// maintenance actions (test sound, update check, shortcut, logs, reset).

import {
  Bell,
  Clock,
  Copy,
  ExternalLink,
  FolderOpen,
  Monitor,
  RefreshCw,
  RotateCcw,
  Save,
  Settings,
  Sparkles,
  SquarePlay,
  Target,
  Terminal,
  Volume2,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { BackendApi, type BackendApiType } from "../lib/backend";
import { UPDATE_SERVER_HOST } from "../lib/external";
import * as native from "../lib/native";
import { logReport, PLAYER_OPTIONS, QUALITY_OPTIONS, shown, write, type WorkingConfig } from "../lib/settings";
import type { AppConfig } from "../lib/types";
import { APP_VERSION } from "../lib/version";
import { errorText, useAppStore } from "../store/appStore";
import { ROOM_BELOW_MINI } from "../lib/miniRoom";
import FieldPlaceholder from "./FieldPlaceholder";

export const TEST_SOUND_HOLD_MS = 800;
export const RESET_QUESTION = "Tüm ayarları varsayılan fabrika ayarlarına sıfırlamak istediğinize emin misiniz?";

// What the view needs of the shell besides the commands; tests may swap it.
export interface SettingsShell {
  api: BackendApiType;
  confirm: (message: string) => Promise<boolean>;
  copyText: (text: string) => Promise<void>;
}

// The clipboard is written natively: the web view refuses a page's own write
// once the click that asked for it lies behind an await.
async function copyText(text: string): Promise<void> {
  try {
    await native.writeClipboardText(text);
  } catch (nativeError) {
    if (typeof navigator === "undefined" || !navigator.clipboard) throw nativeError;
    await navigator.clipboard.writeText(text);
  }
}

const defaultShell: SettingsShell = {
  api: BackendApi,
  confirm: (message) => native.confirmDialog(message),
  copyText,
};

// Text colour apart, so a field that shows a figure in the accent has one colour class.
const FIELD_BOX =
  "w-full rounded-xl border border-[#2E3542] bg-[#1B202A] px-3 text-xs outline-none transition-colors placeholder:text-slate-600 focus:border-[#60E0B1]";
const FIELD = `${FIELD_BOX} text-slate-200`;
const PANEL = "rounded-2xl border border-[#2E3542]/60 bg-[#151921] p-5";
const SECONDARY =
  "inline-flex items-center gap-2 rounded-xl border border-[#2E3542] bg-[#1B202A] px-3.5 py-2 text-xs font-semibold text-slate-300 transition-colors hover:text-[#60E0B1] disabled:opacity-60";

function Section(props: { icon: ReactNode; title: string; extra?: ReactNode; children: ReactNode; testId: string }) {
  return (
    <section data-testid={props.testId} className={PANEL}>
      <div className="mb-4 flex items-center gap-2">
        <span className="text-[#60E0B1]">{props.icon}</span>
        <h2 className="text-xs font-bold uppercase tracking-wider text-slate-200">{props.title}</h2>
        {props.extra && <div className="ml-auto">{props.extra}</div>}
      </div>
      <div className="space-y-3">{props.children}</div>
    </section>
  );
}

function SwitchRow(props: {
  title: string;
  hint: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  testId: string;
  className?: string;
}) {
  return (
    <label
      data-testid={props.testId}
      className={
        props.className ??
        "flex cursor-pointer items-center justify-between gap-4 rounded-xl bg-[#1B202A]/60 px-4 py-3 transition-colors hover:bg-[#1B202A]"
      }
    >
      <span className="min-w-0">
        <span className="block text-xs font-semibold text-slate-200">{props.title}</span>
        <span className="mt-0.5 block text-[11px] text-slate-400">{props.hint}</span>
      </span>
      <input
        type="checkbox"
        checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
        className="h-4 w-4 shrink-0 cursor-pointer accent-[#60E0B1]"
      />
    </label>
  );
}

function Field(props: { label: string; children: ReactNode; icon?: ReactNode }) {
  return (
    <label className="block">
      <span className="mb-1.5 flex items-center gap-1.5 text-[11px] font-semibold text-slate-300">
        {props.icon}
        {props.label}
      </span>
      {props.children}
    </label>
  );
}

// A one-line field 40 px high. Its height comes from its padding around a
// 16 px line, not from a fixed height: WebKit centres the text of a field of
// fixed height in a box of the face's own line height and clips it there, and
// the marks of capitals (Ö, Ü, İ, Ğ) in faces with a low ascent were lost.
const TEXT_INPUT_SPACING = "px-3 py-[11px] text-xs leading-4";

function TextInput(props: {
  testId: string;
  value: string;
  placeholder: string;
  onChange: (text: string) => void;
  mono?: boolean;
  className?: string;
}) {
  const face = props.mono ? "font-mono" : "";
  return (
    <div className="relative">
      <input
        data-testid={props.testId}
        className={`${FIELD} ${TEXT_INPUT_SPACING} ${face} ${props.className ?? ""}`}
        aria-placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {props.value === "" && <FieldPlaceholder text={props.placeholder} className={`${TEXT_INPUT_SPACING} ${face}`} />}
    </div>
  );
}

export default function SettingsView({ shell = defaultShell }: { shell?: SettingsShell }) {
  const config = useAppStore((s) => s.config);
  const status = useAppStore((s) => s.updateProgress.status);
  const saveConfig = useAppStore((s) => s.saveConfig);
  const addToast = useAppStore((s) => s.addToast);
  const checkForUpdates = useAppStore((s) => s.checkForUpdates);
  const [work, setWork] = useState<WorkingConfig | null>(config ? { ...config } : null);
  const [soundBusy, setSoundBusy] = useState(false);
  const [copyBusy, setCopyBusy] = useState(false);
  const mounted = useRef(true);

  // A new configuration object in the store replaces the working copy.
  useEffect(() => setWork(config ? { ...config } : null), [config]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  if (work === null) {
    return (
      <div data-testid="settings-view" className="flex h-full w-full items-center justify-center bg-[#101318]">
        <span className="animate-pulse-3 text-xs text-slate-400">Ayarlar yükleniyor...</span>
      </div>
    );
  }

  const edit = <T,>(writer: (c: WorkingConfig, v: T) => WorkingConfig) => (value: T) =>
    setWork((c) => (c === null ? c : writer(c, value)));
  const fail = (title: string, e: unknown) => addToast({ type: "error", title, message: errorText(e) });

  const testSound = async () => {
    setSoundBusy(true);
    try {
      await shell.api.playTestSound(work.custom_sound_path || null, false);
      setTimeout(() => mounted.current && setSoundBusy(false), TEST_SOUND_HOLD_MS);
    } catch (e) {
      setSoundBusy(false);
      fail("Ses Çalınamadı", e);
    }
  };
  const createShortcut = async () => {
    try {
      const text = await shell.api.createDesktopShortcut();
      addToast({ type: "success", title: "Kısayol Oluşturuldu", message: text });
    } catch (e) {
      fail("Kısayol Hatası", e);
    }
  };
  const openLogs = async () => {
    try {
      await shell.api.openLogsDir();
    } catch (e) {
      fail("Klasör Açılamadı", e);
    }
  };
  const copyLogs = async () => {
    setCopyBusy(true);
    try {
      const lines = await shell.api.getRecentLogs();
      await shell.copyText(logReport(lines));
      setCopyBusy(false);
      addToast({
        type: "success",
        title: "Hata Raporu Kopyalandı",
        message: `${lines.length} satırlık teşhis günlüğü panoya kopyalandı`,
      });
    } catch (e) {
      setCopyBusy(false);
      fail("Kopyalanamadı", e);
    }
  };
  const reset = async () => {
    let ok = false;
    try {
      ok = await shell.confirm(RESET_QUESTION);
    } catch {
      ok = false;
    }
    if (!ok) return;
    try {
      const defaults: AppConfig = await shell.api.resetConfig();
      setWork({ ...defaults });
      addToast({ type: "info", title: "Sıfırlandı", message: "Tüm ayarlar varsayılana getirildi" });
    } catch (e) {
      fail("Hata", e);
    }
  };

  const checking = status === "checking";
  return (
    // Not a form: Enter in a field must not save the whole configuration; only the button does.
    <div data-testid="settings-view" className="flex h-full w-full flex-col bg-[#101318]">
      <header className="flex h-14 shrink-0 items-center justify-between border-b border-[#2E3542]/50 bg-[#151921] px-6">
        <div className="flex items-center gap-3">
          <Settings className="h-5 w-5 text-[#60E0B1]" />
          <div>
            <h1 className="text-sm font-bold text-slate-100">Uygulama Ayarları</h1>
            <p className="text-[11px] text-slate-400">Oynatıcı, bildirim, ses ve sistem tercihleri</p>
          </div>
        </div>
        <button
          type="button"
          data-testid="settings-save"
          onClick={(e) => {
            e.preventDefault();
            void saveConfig(work as unknown as AppConfig);
          }}
          className="inline-flex shrink-0 items-center gap-2 whitespace-nowrap rounded-xl bg-gradient-to-r from-[#247553] to-[#4CE0AC] px-4 py-2 text-xs font-bold text-[#101318] shadow-[0_0_18px_rgba(76,224,172,0.25)] transition hover:brightness-110 active:scale-95"
        >
          <Save className="h-4 w-4" />
          Ayarları Kaydet
        </button>
      </header>

      <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto">
        <div className={`max-w-[896px] space-y-6 p-6 ${ROOM_BELOW_MINI}`}>
          <Section testId="section-player" icon={<SquarePlay className="h-4 w-4" />} title="Yayın Oynatıcı Seçimi & Kalite">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
              <Field label="Varsayılan Oynatıcı">
                <select
                  data-testid="player-select"
                  className={`${FIELD} h-10 pr-8`}
                  value={shown.player(work)}
                  onChange={(e) => edit(write.player)(e.target.value)}
                >
                  {PLAYER_OPTIONS.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="Varsayılan Kalite">
                <select
                  data-testid="quality-select"
                  className={`${FIELD} h-10 pr-8`}
                  value={shown.quality(work)}
                  onChange={(e) => edit(write.quality)(e.target.value)}
                >
                  {QUALITY_OPTIONS.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </Field>
            </div>
            <div className="grid grid-cols-1 gap-3 md:grid-cols-3">
              <Field label="Özel VLC Yolu (İsteğe Bağlı)">
                <TextInput
                  testId="vlc-path"
                  placeholder="/usr/bin/vlc"
                  value={shown.vlcPath(work)}
                  onChange={edit(write.vlcPath)}
                />
              </Field>
              <Field label="Özel MPV Yolu (İsteğe Bağlı)">
                <TextInput
                  testId="mpv-path"
                  placeholder="/usr/bin/mpv"
                  value={shown.mpvPath(work)}
                  onChange={edit(write.mpvPath)}
                />
              </Field>
              <Field label="Özel Streamlink Yolu (İsteğe Bağlı)">
                <TextInput
                  testId="streamlink-path"
                  placeholder="/usr/bin/streamlink"
                  value={shown.streamlinkPath(work)}
                  onChange={edit(write.streamlinkPath)}
                />
              </Field>
            </div>
            <Field label="Ek Oynatıcı Argümanları (VLC / MPV / Streamlink)" icon={<Terminal className="h-3.5 w-3.5 text-[#60E0B1]" />}>
              <TextInput
                testId="player-args"
                mono
                placeholder="ör. --network-caching=1000 --hwdec=auto"
                value={shown.playerArgs(work)}
                onChange={edit(write.playerArgs)}
              />
              <span className="mt-1 block text-[10px] text-slate-500">
                Harici oynatıcı başlatılırken eklenecek güvenli komut satırı parametreleri.
              </span>
            </Field>
          </Section>

          <Section testId="section-polling" icon={<Clock className="h-4 w-4" />} title="Arka Plan Yoklama & Yenileme">
            <div className="flex items-center justify-between gap-4 rounded-xl bg-[#1B202A]/60 px-4 py-3">
              <div>
                <div className="text-xs font-semibold text-slate-200">Otomatik Canlı Yayın Kontrolü Aralığı</div>
                <div className="mt-0.5 text-[11px] text-slate-400">
                  Kick API'den favori kanalların durumunu otomatik kontrol etme sıklığı.
                </div>
              </div>
              <div className="flex shrink-0 items-center gap-2">
                <input
                  data-testid="refresh-interval"
                  type="number"
                  min={15}
                  max={300}
                  className={`${FIELD_BOX} h-9 w-20 text-center font-bold text-[#60E0B1]`}
                  value={shown.refreshInterval(work) ?? ""}
                  onChange={(e) => edit(write.refreshInterval)(e.target.value)}
                />
                <span className="text-xs text-slate-400">saniye</span>
              </div>
            </div>
          </Section>

          <Section testId="section-alerts" icon={<Bell className="h-4 w-4" />} title="Canlı Bildirimleri & Ses Uyarıları">
            <SwitchRow
              testId="switch-notifications"
              title="Masaüstü Bildirimleri"
              hint="Takip ettiğiniz bir yayıncı canlı yayına başladığında sistem bildirimi göster."
              checked={shown.notifications(work)}
              onChange={edit(write.notifications)}
            />
            <SwitchRow
              testId="switch-category"
              title="Kategori Değişiklik Bildirimi"
              hint="Yayındaki kanal oyun veya kategori değiştirdiğinde haber ver."
              checked={shown.categoryNotice(work)}
              onChange={edit(write.categoryNotice)}
            />
            <div className="rounded-xl bg-[#1B202A]/60 px-4 py-3">
              <div className="flex items-center gap-2 text-xs font-semibold text-slate-200">
                <Target className="h-4 w-4 text-[#60E0B1]" />
                Özel Anahtar Kelime Uyarıları (Hedef Takibi)
              </div>
              <div className="mb-2 mt-0.5 text-[11px] text-slate-400">
                Yayın başlığında veya kategorisinde geçtiğinde acil bildirim tetiklenecek kelimeler (virgülle ayırın):
              </div>
              <TextInput
                testId="alert-keywords"
                className="bg-[#13161C]"
                placeholder="ör. çekiliş, turnuva, drop, giveaway"
                value={shown.keywords(work)}
                onChange={edit(write.keywords)}
              />
            </div>
            <SwitchRow
              testId="switch-sound"
              title="Sesli Uyarı Çal"
              hint="Yayın başladığında yumuşak çift tonlu polifonik melodi çal."
              checked={shown.sound(work)}
              onChange={edit(write.sound)}
            />
            <div className="flex items-center justify-between gap-4 rounded-xl bg-[#1B202A]/60 px-4 py-3">
              <div>
                <div className="text-xs font-semibold text-slate-200">Özel Ses Dosyası (WAV / MP3)</div>
                <div className="mt-0.5 text-[10px] text-slate-500">
                  Boş bırakılırsa Vantorel çift tonlu sentez sesi kullanılır.
                </div>
              </div>
              <button
                type="button"
                data-testid="test-sound"
                disabled={soundBusy}
                onClick={() => void testSound()}
                className={`${SECONDARY} ${soundBusy ? "animate-bounce text-[#60E0B1]" : ""}`}
              >
                <Volume2 className="h-4 w-4" />
                Test Sesi Çal
              </button>
            </div>
          </Section>

          <Section
            testId="section-updates"
            icon={<Sparkles className="h-4 w-4" />}
            title="Otomatik Güncelleme (OTA) & Sürüm"
            extra={
              <span className="rounded-full border border-[#2E3542] bg-[#101318] px-2.5 py-1 font-mono text-[10px] text-slate-400">
                Mevcut Sürüm: <b className="text-[#60E0B1]">v{APP_VERSION}</b>
              </span>
            }
          >
            <SwitchRow
              testId="switch-auto-update"
              title="Uygulama Açılırken Otomatik Güncelle"
              hint="Uygulama başladığında sessizce yeni sürümü kontrol eder. Yeni sürüm varsa otomatik olarak indirip günceller."
              checked={shown.autoUpdate(work)}
              onChange={edit(write.autoUpdate)}
              className="flex cursor-pointer items-center justify-between gap-4 rounded-xl border border-[#2E3542]/40 bg-[#101318]/60 px-4 py-3 transition-colors hover:border-[#60E0B1]/30"
            />
            <p className="text-[11px] text-slate-500">
              Güncellemeler doğrudan <span className="font-mono">{UPDATE_SERVER_HOST}</span> sunucusundan şifrelenmiş
              Minisign imzasıyla indirilir.
            </p>
            <button
              type="button"
              data-testid="check-updates"
              disabled={checking}
              onClick={() => void checkForUpdates(true)}
              className="inline-flex items-center gap-2 rounded-xl border border-[#60E0B1]/30 bg-[#247553] px-4 py-2 text-xs font-bold text-[#60E0B1] transition-colors hover:bg-[#2e8f66] disabled:opacity-70"
            >
              <RefreshCw className={`h-4 w-4 ${checking ? "animate-spin" : ""}`} />
              {checking ? "Kontrol Ediliyor..." : "Güncellemeleri Şimdi Kontrol Et"}
            </button>
          </Section>

          <Section testId="section-system" icon={<Monitor className="h-4 w-4" />} title="Sistem Entegrasyonu, Günlükler & Araçlar">
            <SwitchRow
              testId="switch-tray"
              title="Kapatınca Sistem Tepsisine Küçült"
              hint="Açıkken kapat (X) tuşu uygulamayı tamamen kapatmak yerine sistem tepsisine gizler."
              checked={shown.closeToTray(work)}
              onChange={edit(write.closeToTray)}
            />
            <div className="flex flex-wrap items-center gap-2">
              <button type="button" data-testid="create-shortcut" onClick={() => void createShortcut()} className={SECONDARY}>
                <ExternalLink className="h-4 w-4" />
                Masaüstü Kısayolu Oluştur
              </button>
              <button type="button" data-testid="open-logs" onClick={() => void openLogs()} className={SECONDARY}>
                <FolderOpen className="h-4 w-4 text-amber-400" />
                Log Klasörünü Aç
              </button>
              <button
                type="button"
                data-testid="copy-logs"
                disabled={copyBusy}
                onClick={() => void copyLogs()}
                className={SECONDARY}
              >
                <Copy className="h-4 w-4" />
                {copyBusy ? "Alınıyor..." : "Hata Raporunu Kopyala"}
              </button>
              <button
                type="button"
                data-testid="reset-config"
                onClick={() => void reset()}
                className="ml-auto inline-flex items-center gap-2 rounded-xl border border-rose-500/30 bg-rose-500/10 px-3.5 py-2 text-xs font-semibold text-rose-400 transition-colors hover:bg-rose-500/20"
              >
                <RotateCcw className="h-4 w-4" />
                Varsayılana Sıfırla
              </button>
            </div>
          </Section>
        </div>
      </div>
    </div>
  );
}
