// The page's root: starts the data loads and the update check, feeds the
// native events into the store, handles F5 and Escape, and lays out the window.

import { useEffect, useState } from "react";
import Sidebar from "./components/Sidebar";
import TitleBar from "./components/TitleBar";
import Toasts from "./components/Toasts";
import {
  AboutView,
  ChannelsView,
  ChatPanel,
  LiveDrawer,
  PlayerView,
  SettingsView,
  SquadView,
  UpdateBanner,
  UpdateModal,
} from "./components/Placeholders";
import { BackendApi, type Unlisten } from "./lib/backend";
import { sameName } from "./lib/format";
import { useAppStore } from "./store/appStore";

export const UPDATE_CHECK_DELAY_MS = 1200;

// Subscribes the root's handlers, in their fixed order.
function subscribeAll(): Promise<Unlisten>[] {
  const store = useAppStore;
  return [
    BackendApi.onChannelsLiveReady((cards) => store.setState({ channels: cards, isLoadingChannels: false })),
    BackendApi.onChannelsUpdated((cards) => store.setState({ channels: cards, isLoadingChannels: false })),
    BackendApi.onChatMessage((message) => store.getState().addChatMessage(message)),
    BackendApi.onChatConnectionState((connected) => store.setState({ isChatConnected: connected })),
    BackendApi.onStreamPlaybackChanged((info) => {
      const active = store.getState().activeChannel;
      if (active !== null && !sameName(active.channel_name, info.channel_name)) return;
      store.setState({ activeStream: info, isPlaying: true });
    }),
    BackendApi.onStreamStopped(() => {
      void store.getState().disconnectChat();
      store.setState({ isPlaying: false, activeStream: null, activeChannel: null, isChatDrawerOpen: false });
    }),
    BackendApi.onKickAuthChanged((profile) => store.getState().setKickProfile(profile)),
    BackendApi.onKickFollowChanged((change) => {
      BackendApi.getChannels()
        .then((cards) => store.setState({ channels: cards }))
        .catch(() => {});
      store.getState().addToast({
        type: "success",
        title: change.following ? "Takip Edildi" : "Takipten Çıkıldı",
        message: `${change.channel_slug} ${
          change.following ? "Kick hesabında takip listene eklendi." : "takip listenden çıkarıldı."
        }`,
      });
    }),
    BackendApi.onNotificationsChanged((enabled) => store.getState().applyNotificationsEnabled(enabled)),
  ];
}

function onKeyDown(event: KeyboardEvent) {
  const state = useAppStore.getState();
  if (event.key === "F5") {
    event.preventDefault();
    void state.refreshChannels();
  } else if (event.key === "Escape") {
    if (state.isFullscreen) {
      void state.setFullscreen(false);
    } else {
      state.toggleChatDrawer(false);
    }
  }
}

export default function App() {
  const activeTab = useAppStore((s) => s.activeTab);
  const isFullscreen = useAppStore((s) => s.isFullscreen);
  const isPlaying = useAppStore((s) => s.isPlaying);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const activeStream = useAppStore((s) => s.activeStream);
  const squadSlots = useAppStore((s) => s.squadSlots);
  const [miniCorner, setMiniCorner] = useState<"right" | "left">("right");

  useEffect(() => {
    let mounted = true;
    const s = useAppStore.getState();
    void s.loadConfig();
    void s.loadChannels();
    void s.loadTopTrChannels();
    void s.loadSmallTrChannels();
    void s.loadKickProfile();
    const updateTimer = setTimeout(() => void useAppStore.getState().checkForUpdates(false), UPDATE_CHECK_DELAY_MS);
    const kept: Unlisten[] = [];
    for (const pending of subscribeAll()) {
      pending
        .then((unlisten) => {
          if (mounted) kept.push(unlisten);
          else unlisten();
        })
        .catch(() => {});
    }
    window.addEventListener("keydown", onKeyDown);
    return () => {
      mounted = false;
      clearTimeout(updateTimer);
      window.removeEventListener("keydown", onKeyDown);
      for (const unlisten of kept) unlisten();
    };
  }, []);

  const notExternal = activeStream?.player_mode !== "external";
  const transparent =
    (activeTab === "player" && isPlaying && notExternal) ||
    (activeTab === "squad" && squadSlots.some((slot) => slot !== ""));
  const showMini =
    !isFullscreen && isPlaying && activeChannel !== null && activeTab !== "player" && activeTab !== "squad" && notExternal;
  const playerMounted = activeTab === "player" || (isPlaying && activeChannel !== null);

  let playerBox = "hidden";
  if (activeTab === "player") {
    playerBox = "absolute inset-0";
  } else if (showMini) {
    playerBox = `absolute bottom-4 ${miniCorner === "right" ? "right-4" : "left-4"} z-40 w-[340px] sm:w-[360px] overflow-hidden rounded-2xl border-2 border-[#60E0B1]/70 bg-[#151921] shadow-[0_20px_60px_rgba(0,0,0,0.7)]`;
  }

  return (
    <div
      data-testid="app-root"
      className={`flex h-screen w-screen select-none flex-col overflow-hidden text-slate-100 ${
        transparent ? "bg-transparent" : "bg-[#101318]"
      }`}
    >
      {!isFullscreen && <TitleBar />}
      {!isFullscreen && <UpdateBanner />}
      <div className="flex min-h-0 flex-1 overflow-hidden">
        {!isFullscreen && <Sidebar />}
        {!isFullscreen && <LiveDrawer />}
        <main data-testid="main-area" className="relative min-w-0 flex-1">
          {activeTab === "channels" && <ChannelsView />}
          {playerMounted && (
            <div data-testid="player-box" data-mini={showMini} className={playerBox}>
              <PlayerView
                isMiniPlayer={showMini}
                miniCorner={miniCorner}
                onToggleMiniCorner={() => setMiniCorner((c) => (c === "right" ? "left" : "right"))}
              />
            </div>
          )}
          {activeTab === "squad" && <SquadView />}
          {activeTab === "settings" && <SettingsView />}
          {activeTab === "about" && <AboutView />}
        </main>
        {activeTab === "player" && isPlaying && activeChannel !== null && <ChatPanel />}
      </div>
      <Toasts />
      <UpdateModal />
    </div>
  );
}
