// The page's global store: the view state several components share, and the
// actions that change it. Actions reach the native side only through the
// backend bridge; each one handles its own failures.

import { BackendApi, type BackendApiType } from "../lib/backend";
import { createUpdater, nativeUpdaterShell, type UpdateInfo, type UpdateProgress, type Updater } from "../lib/updater";
import type {
  AppConfig,
  ChannelCard,
  ChannelsHealth,
  ChatMessage,
  KickEmote,
  KickProfile,
  RefreshResult,
  StreamInfo,
} from "../lib/types";
import { createStore, type UseStore } from "./createStore";
import { PRODUCT_NAME } from "../lib/version";
import { errorText } from "../lib/format";
import { keepSameCards } from "../lib/channelLists";
import type { ChatRetry } from "../lib/chatStatus";

export type Tab = "channels" | "player" | "squad" | "settings" | "about";
export type ToastType = "success" | "error" | "warning" | "info";

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  message?: string;
}

export type { UpdateInfo, UpdateProgress };

export type FollowOutcome = "done" | "window_opened" | "error";

export interface AppState {
  activeTab: Tab;
  isLiveDrawerOpen: boolean;
  isChatDrawerOpen: boolean;
  isFullscreen: boolean;
  channels: ChannelCard[];
  // How far `channels` is current after the last full refresh (null until one
  // has reported): from refresh_channels and the "channels:health" event.
  channelsHealth: ChannelsHealth | null;
  topTrChannels: ChannelCard[];
  smallTrChannels: ChannelCard[];
  isLoadingTopTr: boolean;
  // Whether the last load of the top list failed (rather than answered).
  topTrFailed: boolean;
  // The last load of the small streamers failed (the list shown is the one before).
  smallTrFailed: boolean;
  isLoadingSmallTr: boolean;
  // The lists of Kick's live streams have been asked for (the page asks them
  // once its channel list is on screen): before that the views say nothing
  // about them, neither "loading" nor "none found".
  liveListsAsked: boolean;
  isLoadingChannels: boolean;
  activeChannel: ChannelCard | null;
  activeStream: StreamInfo | null;
  isPlaying: boolean;
  volume: number;
  muted: boolean;
  squadSlots: string[];
  activeSquadAudioIndex: number;
  chatMessages: ChatMessage[];
  isChatConnected: boolean;
  // Why the chat is not connected: the native side's last announced retry, or
  // the refusal of connect_chat (after which nothing retries by itself).
  chatRetry: ChatRetry | null;
  chatError: string | null;
  activeChatChannel: string | null;
  activeChatroomId: number | null;
  config: AppConfig | null;
  kickProfile: KickProfile | null;
  kickEmotes: KickEmote[];
  kickBusy: boolean;
  kickChatColor: string;
  toasts: Toast[];
  updateInfo: UpdateInfo | null;
  updateProgress: UpdateProgress;
  isUpdateModalOpen: boolean;
  isUpdateBannerVisible: boolean;

  setActiveTab: (tab: Tab) => void;
  toggleLiveDrawer: (open?: boolean) => void;
  toggleChatDrawer: (open?: boolean) => void;
  setFullscreen: (on: boolean) => Promise<void>;
  toggleFullscreen: () => Promise<void>;
  loadTopTrChannels: () => Promise<void>;
  loadSmallTrChannels: () => Promise<void>;
  // The held list, then a refresh; `shown`, when given, is awaited between
  // the two (the start waits there until the held list is on screen).
  loadChannels: (shown?: () => Promise<void>) => Promise<void>;
  refreshChannels: () => Promise<void>;
  addChannel: (channelName: string, groupName?: string | null) => Promise<boolean>;
  removeChannel: (channelName: string) => Promise<void>;
  setVolume: (value: number) => void;
  setMuted: (muted: boolean) => void;
  setSquadSlot: (index: number, channelName: string) => void;
  clearSquadSlot: (index: number) => void;
  setActiveSquadAudioIndex: (index: number) => void;
  loadConfig: () => Promise<void>;
  saveConfig: (newConfig: AppConfig) => Promise<void>;
  applyNotificationsEnabled: (enabled: boolean) => void;
  addToast: (toast: Omit<Toast, "id">) => void;
  removeToast: (id: string) => void;

  playChannel: (card: ChannelCard, forceExternal?: boolean) => Promise<void>;
  stopPlayback: () => Promise<void>;
  connectChat: (channelName: string, chatroomId?: number | null) => Promise<void>;
  disconnectChat: () => Promise<void>;
  // "chat-connection-state" and "chat-connection-retry" of the native chat task.
  setChatConnected: (connected: boolean) => void;
  chatRetrying: (reason: string, retryInMs: number) => void;
  addChatMessage: (message: ChatMessage) => void;
  addOptimisticMessage: (username: string, text: string) => void;
  clearChat: () => void;
  setKickProfile: (profile: KickProfile | null) => void;
  loadKickProfile: () => Promise<void>;
  openKickLogin: () => Promise<void>;
  logoutKick: () => Promise<void>;
  syncKickFollows: () => Promise<void>;
  followChannel: (channelName: string, follow: boolean, groupName?: string | null) => Promise<FollowOutcome>;
  setKickChatColor: (color: string) => void;
  loadKickEmotes: (channelSlug: string) => Promise<void>;

  setIsUpdateModalOpen: (open: boolean) => void;
  dismissUpdateBanner: () => void;
  dismissUpdateModal: () => void;
  checkForUpdates: (manual?: boolean) => Promise<void>;
  startUpdateInstall: () => Promise<void>;
}

export const DEFAULT_CHAT_COLOR = "#60E0B1";
export const TOAST_LIFETIME_MS = 4500;
export const VOLUME_SAVE_DELAY_MS = 350;
export const ECHO_LIFETIME_MS = 30_000;
export const SEEN_IDS_LIMIT = 600;


// What the store needs from outside; tests hand in fakes.
export interface StoreDeps {
  api: BackendApiType;
  // The page's side of the native updater (the one held update and its install).
  updater?: Updater;
  random?: () => number;
}

export { errorText };

const orFallback = (reason: unknown, fallback: string) => errorText(reason) || fallback;
const nameKey = (name: string | null | undefined) => (name ?? "").trim().toLowerCase();
const normalised = (text: string | null | undefined) => (text ?? "").trim().toLowerCase();
const emptySlots = () => ["", "", "", ""];
const healthOf = ({ failed, total, listFailed }: RefreshResult): ChannelsHealth => ({
  failed,
  total,
  listFailed: listFailed === true,
});

export function clampVolume(value: number): number {
  return Math.min(100, Math.max(0, Math.round(value)));
}

// The number of chat lines kept: the configured limit when it is a number of at
// least 50, at most 400; otherwise 300.
export function chatLimit(config: AppConfig | null): number {
  const n = config?.chat_max_messages;
  if (typeof n === "number" && Number.isFinite(n) && n >= 50) return Math.min(n, 400);
  return 300;
}

function randomBase36(count: number, random: () => number): string {
  let out = "";
  for (let i = 0; i < count; i += 1) out += Math.floor(random() * 36).toString(36);
  return out;
}

function clockText(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The keys the settings view edits; a settings save writes back only these
// (with the store's volume and muted), so that whatever the native side changed
// meanwhile in any other key stays as it is. `sound_enabled` is an old name of
// the alert-sound switch that the view still writes; the native side ignores it.
export const SETTINGS_KEYS = [
  "player_type",
  "player_choice",
  "default_quality",
  "stream_quality",
  "vlc_path",
  "mpv_path",
  "streamlink_path",
  "custom_player_args",
  "refresh_interval_seconds",
  "notifications_enabled",
  "notify_on_category_change",
  "alert_keywords",
  "sound_notifications_enabled",
  "sound_enabled",
  "auto_update_on_startup",
  "minimize_to_tray",
] as const;

interface OwnEcho {
  username: string;
  text: string;
  at: number;
}

export function createAppStore(deps: StoreDeps): UseStore<AppState> {
  const api = deps.api;
  const random = deps.random ?? Math.random;
  const updater = deps.updater ?? createUpdater(nativeUpdaterShell);

  let playbackCounter = 0;
  let chatCounter = 0;
  let seenIds = new Set<string>();
  let ownEchoes: OwnEcho[] = [];
  let volumeSaveTimer: ReturnType<typeof setTimeout> | null = null;
  // Configuration write-backs run one after the other, each on a freshly read copy.
  let writeChain: Promise<unknown> = Promise.resolve();

  const forgetChat = () => {
    seenIds = new Set();
    ownEchoes = [];
  };

  return createStore<AppState>((set, get) => {
    const toast = (type: ToastType, title: string, message?: string) =>
      get().addToast(message ? { type, title, message } : { type, title });

    const hideAndStop = (slotId: string) => {
      api.mpvSetVisible(false, slotId).catch(() => {});
      api.mpvStop(slotId).catch(() => {});
    };

    // Reads the configuration as the native side holds it now, changes only the
    // keys the caller names, and writes it back; `config` takes the stored result.
    const writeBack = (change: (current: AppConfig) => Partial<AppConfig>): Promise<AppConfig> => {
      const run = writeChain.then(async () => {
        const current = await api.getConfig();
        const saved = await api.updateConfig({ ...current, ...change(current) });
        set({ config: saved });
        return saved;
      });
      writeChain = run.catch(() => {});
      return run;
    };

    const scheduleVolumeSave = () => {
      if (volumeSaveTimer !== null) clearTimeout(volumeSaveTimer);
      volumeSaveTimer = setTimeout(() => {
        volumeSaveTimer = null;
        if (get().config === null) return;
        writeBack(() => ({ volume: get().volume, muted: get().muted })).catch(() => {});
      }, VOLUME_SAVE_DELAY_MS);
    };

    const saveSquadSlots = (slots: string[]) => {
      set({ squadSlots: slots });
      if (get().config === null) return;
      writeBack(() => ({ squad_view_slots: slots, volume: get().volume, muted: get().muted })).catch(() => {});
    };

    // A discovery list: a failed load keeps the previous list, silently.
    const loadList = async (
      flag: "isLoadingTopTr" | "isLoadingSmallTr",
      field: "topTrChannels" | "smallTrChannels",
      fetch: () => Promise<ChannelCard[]>,
      failedFlag?: "topTrFailed" | "smallTrFailed",
    ) => {
      set({ [flag]: true, liveListsAsked: true });
      try {
        set({ [field]: await fetch() });
        if (failedFlag) set({ [failedFlag]: false });
      } catch {
        // The previous list stays; the views tell a failed load from an empty answer.
        if (failedFlag) set({ [failedFlag]: true });
      } finally {
        set({ [flag]: false });
      }
    };

    const clearPlayback = () =>
      set({ isPlaying: false, activeStream: null, activeChannel: null, isChatDrawerOpen: false });

    return {
      activeTab: "channels",
      isLiveDrawerOpen: true,
      isChatDrawerOpen: false,
      isFullscreen: false,
      channels: [],
      channelsHealth: null,
      topTrChannels: [],
      smallTrChannels: [],
      isLoadingTopTr: false,
      topTrFailed: false,
      smallTrFailed: false,
      isLoadingSmallTr: false,
      liveListsAsked: false,
      isLoadingChannels: false,
      activeChannel: null,
      activeStream: null,
      isPlaying: false,
      volume: 100,
      muted: false,
      squadSlots: emptySlots(),
      activeSquadAudioIndex: 0,
      chatMessages: [],
      isChatConnected: false,
      chatRetry: null,
      chatError: null,
      activeChatChannel: null,
      activeChatroomId: null,
      config: null,
      kickProfile: null,
      kickEmotes: [],
      kickBusy: false,
      kickChatColor: DEFAULT_CHAT_COLOR,
      toasts: [],
      updateInfo: null,
      updateProgress: { status: "idle", downloadedBytes: 0, totalBytes: 0, percentage: 0 },
      isUpdateModalOpen: false,
      isUpdateBannerVisible: false,

      // ---- navigation ----

      setActiveTab: (tab) => {
        const s = get();
        const previous = s.activeTab;
        if (tab === "squad" && s.isPlaying && s.activeStream?.player_mode !== "external") {
          hideAndStop("main");
          void get().disconnectChat();
          clearPlayback();
        } else if (previous === "squad" && tab !== "squad") {
          for (let i = 0; i < 4; i += 1) hideAndStop(`squad-${i}`);
        }
        if (previous === "player" && tab !== "player" && get().isFullscreen) void get().setFullscreen(false);
        set({ activeTab: tab });
      },
      toggleLiveDrawer: (open) => set((s) => ({ isLiveDrawerOpen: open ?? !s.isLiveDrawerOpen })),
      toggleChatDrawer: (open) => set((s) => ({ isChatDrawerOpen: open ?? !s.isChatDrawerOpen })),
      setFullscreen: async (on) => {
        try {
          await api.setAppFullscreen(on);
          set({ isFullscreen: on });
        } catch {
          // The window did not obey: the flag stays as it was.
        }
      },
      toggleFullscreen: () => get().setFullscreen(!get().isFullscreen),

      // ---- channel lists ----

      loadTopTrChannels: () => loadList("isLoadingTopTr", "topTrChannels", api.getTopTrChannels, "topTrFailed"),
      loadSmallTrChannels: () => loadList("isLoadingSmallTr", "smallTrChannels", api.getSmallTrChannels, "smallTrFailed"),
      loadChannels: async (shown) => {
        try {
          set({ channels: keepSameCards(get().channels, await api.getChannels()), isLoadingChannels: false });
          if (shown) await shown();
          const refreshed = await api.refreshChannels();
          set({
            channels: keepSameCards(get().channels, refreshed.cards),
            channelsHealth: healthOf(refreshed),
            isLoadingChannels: false,
          });
        } catch (e) {
          toast("error", "Kanallar Yüklenemedi", orFallback(e, "Bilinmeyen hata oluştu"));
        } finally {
          set({ isLoadingChannels: false });
        }
      },
      refreshChannels: async () => {
        set({ isLoadingChannels: true });
        void get().loadTopTrChannels();
        void get().loadSmallTrChannels();
        try {
          const refreshed = await api.refreshChannels();
          const { cards, failed, total, listFailed } = refreshed;
          set({ channels: cards, channelsHealth: healthOf(refreshed) });
          // Cards whose lookup failed are the last known ones: only a refresh
          // that read the list and reached every channel is called an update.
          if (!listFailed && failed <= 0) toast("success", "Güncellendi", `${cards.length} kanal durumu yenilendi`);
          else if (listFailed || failed >= total)
            toast("error", "Liste Yenilenemedi", "Kick'ten kanal durumu alınamadı; gösterilen kartlar son bilinen durum");
          else
            toast(
              "warning",
              "Liste Tam Yenilenemedi",
              `${failed}/${total} kanalın durumu alınamadı; bu kanallar son bilinen durumlarıyla gösteriliyor`,
            );
        } catch (e) {
          toast("error", "Yenileme Hatası", orFallback(e, "Yenileme başarısız"));
        } finally {
          set({ isLoadingChannels: false });
        }
      },
      addChannel: async (channelName, groupName) => {
        try {
          set({ channels: await api.addChannel(channelName, groupName) });
          toast("success", "Kanal Eklendi", `${channelName} takip listenize başarıyla eklendi`);
          return true;
        } catch (e) {
          toast("error", "Kanal Eklenemedi", orFallback(e, "Eklenirken hata oluştu"));
          return false;
        }
      },
      removeChannel: async (channelName) => {
        try {
          const cards = await api.removeChannel(channelName);
          set({ channels: cards });
          const active = get().activeChannel;
          if (active && nameKey(active.channel_name) === nameKey(channelName)) {
            hideAndStop("main");
            void get().disconnectChat();
            clearPlayback();
          }
          toast("info", "Kanal Kaldırıldı", `${channelName} listeden çıkarıldı`);
        } catch (e) {
          toast("error", "Hata", orFallback(e, "Kanal kaldırılamadı"));
        }
      },

      // ---- volume and squad cells ----

      setVolume: (value) => {
        const volume = clampVolume(value);
        set({ volume, muted: volume === 0 });
        scheduleVolumeSave();
      },
      setMuted: (muted) => {
        set({ muted });
        scheduleVolumeSave();
      },
      setSquadSlot: (index, channelName) => {
        const slots = [...get().squadSlots];
        slots[index] = nameKey(channelName);
        saveSquadSlots(slots);
      },
      clearSquadSlot: (index) => {
        const slots = [...get().squadSlots];
        slots[index] = "";
        saveSquadSlots(slots);
      },
      setActiveSquadAudioIndex: (index) => set({ activeSquadAudioIndex: index }),

      // ---- configuration ----

      loadConfig: async () => {
        try {
          const config = await api.getConfig();
          const slots = config.squad_view_slots;
          set({
            config,
            kickChatColor: config.kick_chat_color || DEFAULT_CHAT_COLOR,
            volume: typeof config.volume === "number" ? Math.min(100, Math.max(0, config.volume)) : 100,
            muted: Boolean(config.muted),
            squadSlots: Array.isArray(slots) && slots.length === 4 ? [...slots] : emptySlots(),
          });
        } catch (e) {
          console.error(`[${PRODUCT_NAME}] Konfigürasyon yüklenemedi:`, e);
        }
      },
      saveConfig: async (newConfig) => {
        try {
          await writeBack(() => {
            const edited: Record<string, unknown> = {};
            const given = newConfig as unknown as Record<string, unknown>;
            for (const key of SETTINGS_KEYS) if (key in given) edited[key] = given[key];
            return { ...(edited as Partial<AppConfig>), volume: get().volume, muted: get().muted };
          });
          toast("success", "Ayarlar Kaydedildi", "Tüm tercihleriniz başarıyla güncellendi");
        } catch (e) {
          toast("error", "Ayarlar Kaydedilemedi", errorText(e));
        }
      },
      applyNotificationsEnabled: (enabled) => {
        const config = get().config;
        if (config !== null) set({ config: { ...config, notifications_enabled: enabled } });
      },

      // ---- toasts ----

      addToast: (t) => {
        const id = randomBase36(7, random);
        set((s) => ({ toasts: [...s.toasts, { ...t, id }] }));
        setTimeout(() => get().removeToast(id), TOAST_LIFETIME_MS);
      },
      removeToast: (id) => {
        const toasts = get().toasts;
        if (!toasts.some((t) => t.id === id)) return;
        set({ toasts: toasts.filter((t) => t.id !== id) });
      },

      // ---- playback ----

      playChannel: async (card, forceExternal) => {
        const ticket = ++playbackCounter;
        const key = nameKey(card.channel_name);
        const playerType = (get().config?.player_type || "internal").toLowerCase();
        const internal = forceExternal !== true && playerType === "internal";
        if (internal && get().activeTab === "squad") {
          for (let i = 0; i < 4; i += 1) hideAndStop(`squad-${i}`);
        }
        forgetChat();
        set((s) => ({
          activeChannel: card,
          activeStream: null,
          isPlaying: internal,
          activeTab: internal ? "player" : s.activeTab,
          chatMessages: [],
          activeChatChannel: key,
          activeChatroomId: card.chatroom_id || null,
          isChatConnected: false,
          isChatDrawerOpen: internal ? true : s.isChatDrawerOpen,
        }));
        void get().connectChat(key, card.chatroom_id || undefined);
        try {
          const info = await api.playStream(card.channel_name, undefined, forceExternal);
          if (ticket !== playbackCounter) return;
          set((s) => {
            const patch: Partial<AppState> = { activeStream: info, isPlaying: true };
            if (info.started_at) {
              const startedAt = info.started_at;
              if (s.activeChannel && nameKey(s.activeChannel.channel_name) === key) {
                patch.activeChannel = { ...s.activeChannel, started_at: startedAt };
              }
              if (s.channels.some((c) => nameKey(c.channel_name) === key)) {
                patch.channels = s.channels.map((c) =>
                  nameKey(c.channel_name) === key ? { ...c, started_at: startedAt } : c,
                );
              }
            }
            return patch;
          });
          if (info.player_mode === "internal") {
            set({ activeTab: "player" });
          } else {
            toast("success", "Harici Oynatıcı Başlatıldı", `${card.channel_name} yayını harici oynatıcıda açıldı`);
          }
        } catch (e) {
          if (ticket !== playbackCounter) return;
          set({ isPlaying: false, activeStream: null, isChatDrawerOpen: false });
          void get().disconnectChat();
          toast("error", "Yayın Başlatılamadı", orFallback(e, "Yayın açılamadı"));
        }
      },
      stopPlayback: async () => {
        playbackCounter += 1;
        await api.mpvSetVisible(false, "main").catch(() => {});
        await api.mpvStop("main").catch(() => {});
        try {
          await api.stopStream(get().activeChannel?.channel_name ?? null);
        } catch (e) {
          toast("error", "Hata", errorText(e));
          return;
        }
        await get().disconnectChat();
        if (get().isFullscreen) await get().setFullscreen(false);
        forgetChat();
        set({ isPlaying: false, activeStream: null, activeChannel: null, isChatDrawerOpen: false, chatMessages: [] });
      },

      // ---- chat ----

      connectChat: async (channelName, chatroomId) => {
        const ticket = ++chatCounter;
        const key = nameKey(channelName);
        forgetChat();
        set({
          activeChatChannel: key,
          activeChatroomId: chatroomId ?? null,
          chatMessages: [],
          isChatConnected: false,
          chatRetry: null,
          chatError: null,
        });
        try {
          const id = await api.connectChat(key, chatroomId);
          if (ticket !== chatCounter) return;
          // A failure the task already announced stands: it is not connected.
          set({ activeChatChannel: key, activeChatroomId: id, isChatConnected: get().chatRetry === null });
        } catch (e) {
          if (ticket !== chatCounter) return;
          toast("warning", "Sohbet Bağlantısı Kurulamadı", errorText(e));
          set({ isChatConnected: false, chatRetry: null, chatError: orFallback(e, "bilinmeyen hata") });
        }
      },
      disconnectChat: async () => {
        chatCounter += 1;
        forgetChat();
        await api.disconnectChat().catch(() => {});
        set({
          isChatConnected: false,
          chatRetry: null,
          chatError: null,
          activeChatChannel: null,
          activeChatroomId: null,
          chatMessages: [],
        });
      },
      setChatConnected: (connected) =>
        set(connected ? { isChatConnected: true, chatRetry: null, chatError: null } : { isChatConnected: false }),
      chatRetrying: (reason, retryInMs) =>
        set({ isChatConnected: false, chatRetry: { reason, retryAt: Date.now() + retryInMs }, chatError: null }),
      addChatMessage: (message) => {
        const s = get();
        if (!s.isPlaying || s.activeChannel === null) return;
        const current = s.activeChatChannel || nameKey(s.activeChannel.channel_name);
        const slug = nameKey(message.channel_slug);
        if (slug && current && slug !== current) return;
        const room = message.chatroom_id;
        if (room !== null && room !== undefined && s.activeChatroomId !== null && room !== s.activeChatroomId) return;
        if (seenIds.has(message.id)) return;

        const now = Date.now();
        ownEchoes = ownEchoes.filter((echo) => now - echo.at < ECHO_LIFETIME_MS);
        const text = normalised(message.message);
        const user = normalised(message.username);
        const echo = ownEchoes.findIndex((e) => e.text === text && e.username.toLowerCase() === user);
        if (echo >= 0) {
          ownEchoes = ownEchoes.filter((_, i) => i !== echo);
          seenIds.add(message.id);
          return;
        }
        seenIds.add(message.id);
        while (seenIds.size > SEEN_IDS_LIMIT) {
          const oldest = seenIds.values().next().value as string;
          seenIds.delete(oldest);
        }
        const limit = chatLimit(s.config);
        const list = [...s.chatMessages, message];
        set({ chatMessages: list.length > limit ? list.slice(list.length - limit) : list });
      },
      addOptimisticMessage: (username, text) => {
        const now = Date.now();
        const message: ChatMessage = {
          id: `local-${now}-${randomBase36(5, random)}`,
          username,
          color_hex: get().kickChatColor,
          message: text,
          raw_message: text,
          timestamp: clockText(new Date(now)),
        };
        ownEchoes = [...ownEchoes, { username: username.trim(), text: normalised(text), at: now }];
        set((s) => ({ chatMessages: [...s.chatMessages, message] }));
      },
      clearChat: () => {
        forgetChat();
        set({ chatMessages: [] });
      },

      // ---- account ----

      setKickProfile: (profile) => set({ kickProfile: profile }),
      loadKickProfile: async () => {
        try {
          set({ kickProfile: await api.kickProfile() });
        } catch {
          set({ kickProfile: null });
        }
      },
      openKickLogin: async () => {
        try {
          await api.kickOpenLogin();
        } catch (e) {
          toast("error", "Giriş Penceresi Açılamadı", orFallback(e, "Kick giriş penceresi açılamadı."));
        }
      },
      logoutKick: async () => {
        try {
          await api.kickLogout();
        } catch (e) {
          toast("error", "Çıkış Hatası", errorText(e));
          return;
        }
        set({ kickProfile: null, kickEmotes: [], channels: [], isLiveDrawerOpen: false });
        toast(
          "info",
          "Çıkış Yapıldı",
          "Kick hesabı bağlantısı kaldırıldı. Misafir modunda izlemeye devam edebilirsiniz.",
        );
      },
      syncKickFollows: async () => {
        set({ kickBusy: true });
        try {
          const added = await api.kickSyncFollowed();
          set({ channels: await api.getChannels() });
          toast(
            "success",
            "Takip Listesi Senkronize Edildi",
            added > 0
              ? `Kick hesabınızdan ${added} yeni takip edilen kanal eklendi.`
              : "Takip listeniz zaten günceldi, yeni kanal eklenmedi.",
          );
        } catch (e) {
          toast("error", "Senkronizasyon Başarısız", orFallback(e, "Takip listesi alınamadı."));
        } finally {
          set({ kickBusy: false });
        }
      },
      followChannel: async (channelName, follow, groupName) => {
        const slug = nameKey(channelName);
        if (!slug) return "error";
        if (get().kickProfile === null) {
          if (follow) return (await get().addChannel(slug, groupName)) ? "done" : "error";
          await get().removeChannel(slug);
          return "done";
        }
        try {
          const result = await api.kickFollowChannel(slug, follow);
          if (result.status === "done") {
            set({ channels: await api.getChannels() });
          } else {
            const label = follow ? "Takip Et" : "Takibi Bırak";
            toast(
              "info",
              "Kick Kanal Sayfası Açıldı",
              `Açılan pencerede "${label}" butonuna basın; işlem sonrası pencere otomatik kapanıp listeniz güncellenecek.`,
            );
          }
          return result.status as FollowOutcome;
        } catch (e) {
          toast("error", "Takip İşlemi Başarısız", orFallback(e, "Kick takip isteği tamamlanamadı."));
          return "error";
        }
      },
      setKickChatColor: (color) => {
        set({ kickChatColor: color });
        if (get().config === null) return;
        writeBack(() => ({ kick_chat_color: color })).catch(() => {});
      },
      loadKickEmotes: async (channelSlug) => {
        try {
          const emotes = await api.kickChannelEmotes(channelSlug);
          set({ kickEmotes: Array.isArray(emotes) ? emotes : [] });
        } catch {
          set({ kickEmotes: [] });
        }
      },

      // ---- update flow ----

      setIsUpdateModalOpen: (open) => set({ isUpdateModalOpen: open }),
      dismissUpdateBanner: () => set({ isUpdateBannerVisible: false }),
      dismissUpdateModal: () => {
        void updater.closePendingUpdate();
        set({ isUpdateModalOpen: false });
      },
      checkForUpdates: async (manual = false) => {
        if (manual) set((s) => ({ updateProgress: { ...s.updateProgress, status: "checking" } }));
        let found: UpdateInfo | null;
        try {
          found = await updater.fetchAvailableUpdate();
        } catch {
          set((s) => ({ updateProgress: { ...s.updateProgress, status: "idle" } }));
          if (manual) {
            toast(
              "error",
              "Güncelleme Kontrolü Başarısız",
              "Güncelleme sunucusuna erişilemedi veya sunucu şu anda askıda.",
            );
          }
          return;
        }
        if (found === null) {
          set((s) => ({ updateProgress: { ...s.updateProgress, status: "idle" } }));
          if (manual) toast("info", "Sürümünüz Güncel", `Tebrikler! En güncel ${PRODUCT_NAME} sürümünü kullanıyorsunuz.`);
          return;
        }
        set({
          updateInfo: found,
          updateProgress: { status: "available", downloadedBytes: 0, totalBytes: 0, percentage: 0 },
        });
        // An installation that cannot replace itself is only announced: the
        // banner leads to the dialog that says how it is updated.
        if (!found.canInstall) {
          set({ isUpdateBannerVisible: true });
          if (manual) set({ isUpdateModalOpen: true });
          return;
        }
        // Installed at once after the silent check unless the user turned it off
        // (a configuration not loaded yet counts as on).
        if (!manual && (get().config?.auto_update_on_startup ?? true)) {
          set({ isUpdateModalOpen: true });
          await get().startUpdateInstall();
          return;
        }
        set({ isUpdateBannerVisible: true });
        if (manual) {
          set({ isUpdateModalOpen: true });
        } else {
          toast(
            "info",
            `Yeni Sürüm (${found.version}) Yayınlandı!`,
            "Sürüm notlarını görmek ve güncellemek için bildirime tıklayın.",
          );
        }
      },
      startUpdateInstall: async () => {
        if (get().updateInfo?.canInstall === false) return;
        // An update released by "Daha Sonra" is looked up again, so that the
        // banner's "Güncelle" still leads to an install.
        if (!updater.hasPendingUpdate() && get().updateInfo !== null) {
          try {
            const found = await updater.fetchAvailableUpdate();
            if (found !== null) set({ updateInfo: found });
          } catch {
            // Reported below: there is nothing to install.
          }
        }
        try {
          await updater.installPendingUpdate((progress) => set({ updateProgress: progress }));
        } catch (e) {
          toast("error", "Güncelleme Başarısız", errorText(e) || "Güncelleme paketi yüklenirken bir hata oluştu.");
        }
      },
    };
  });
}

export const useAppStore = createAppStore({ api: BackendApi });
