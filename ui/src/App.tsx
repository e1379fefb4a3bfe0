// The page's root: starts the data loads and the update check, feeds the
// native events into the store, handles F5 and Escape, and lays out the window.

import { useEffect, useState } from "react";
import Sidebar from "./components/Sidebar";
import TitleBar from "./components/TitleBar";
import PlayerView from "./components/PlayerView";
import Toasts from "./components/Toasts";
import AboutView from "./components/AboutView";
import ChannelsView from "./components/ChannelsView";
import ChatPanel from "./components/chat/ChatPanel";
import LiveDrawer from "./components/LiveDrawer";
import SquadView from "./components/SquadView";
import SettingsView from "./components/SettingsView";
import UpdateBanner from "./components/UpdateBanner";
import UpdateModal from "./components/UpdateModal";
import { BackendApi } from "./lib/backend";
import { startPage } from "./startup";
import { useAppStore } from "./store/appStore";

export default function App() {
  const activeTab = useAppStore((s) => s.activeTab);
  const isFullscreen = useAppStore((s) => s.isFullscreen);
  const isPlaying = useAppStore((s) => s.isPlaying);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const activeStream = useAppStore((s) => s.activeStream);
  const squadSlots = useAppStore((s) => s.squadSlots);
  const [miniCorner, setMiniCorner] = useState<"right" | "left">("right");

  useEffect(() => startPage(BackendApi, useAppStore, window), []);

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
