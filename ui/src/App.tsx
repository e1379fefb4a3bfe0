// The page's root: starts the data loads and the update check, feeds the
// native events into the store, handles F5 and Escape, and lays out the window.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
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
import UpdateModal from "./components/UpdateModal";
import { BackendApi } from "./lib/backend";
import { CHAT_WIDTH_KEY, WIDTH_RANGE, pageStorage, readKey, storedSize } from "./lib/chatLayout";
import { MINI_GAP_PX, MINI_ROOM_VAR } from "./lib/miniRoom";
import { sideLayout } from "./lib/sideLayout";
import { startPage } from "./startup";
import { useAppStore } from "./store/appStore";

export default function App() {
  const activeTab = useAppStore((s) => s.activeTab);
  const isFullscreen = useAppStore((s) => s.isFullscreen);
  const isPlaying = useAppStore((s) => s.isPlaying);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const activeStream = useAppStore((s) => s.activeStream);
  const squadSlots = useAppStore((s) => s.squadSlots);
  const isLiveDrawerOpen = useAppStore((s) => s.isLiveDrawerOpen);
  const isChatDrawerOpen = useAppStore((s) => s.isChatDrawerOpen);
  const [miniCorner, setMiniCorner] = useState<"right" | "left">("right");
  const windowWidth = useWindowWidth();
  const [chatWidth, setChatWidth] = useState(() => storedSize(readKey(pageStorage(), CHAT_WIDTH_KEY), WIDTH_RANGE));
  const onChatWidth = useCallback((width: number) => setChatWidth(width), []);

  useEffect(() => startPage(BackendApi, useAppStore, window), []);

  const notExternal = activeStream?.player_mode !== "external";
  const transparent =
    (activeTab === "player" && isPlaying && notExternal) ||
    (activeTab === "squad" && squadSlots.some((slot) => slot !== ""));
  const showMini =
    !isFullscreen && isPlaying && activeChannel !== null && activeTab !== "player" && activeTab !== "squad" && notExternal;
  const playerMounted = activeTab === "player" || (isPlaying && activeChannel !== null);
  const chatMounted = activeTab === "player" && isPlaying && activeChannel !== null;

  // The video keeps a width worth watching: where the window is too narrow for
  // the drawer beside it, the drawer closes when the player tab is shown or its
  // channel changes, and the drawer's button brings it back over the video.
  const layout = sideLayout({
    windowWidth,
    playerShown: chatMounted && !isFullscreen,
    drawerOpen: isLiveDrawerOpen,
    chatShown: isChatDrawerOpen,
    chatWidth,
  });
  const drawerFloats = layout.drawer === "floating";
  const channelName = activeChannel?.channel_name ?? "";
  useEffect(() => {
    if (drawerFloats && useAppStore.getState().isLiveDrawerOpen) useAppStore.getState().toggleLiveDrawer(false);
  }, [drawerFloats, activeTab, channelName]);

  const miniRoom = useMiniRoom(showMini);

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
      <div className="relative flex min-h-0 flex-1 overflow-hidden">
        {!isFullscreen && <Sidebar />}
        {!isFullscreen && (
          <div data-testid="live-drawer-place" className={drawerFloats ? "absolute inset-y-0 left-16 z-30 flex" : "contents"}>
            <LiveDrawer floating={drawerFloats} />
          </div>
        )}
        <main
          data-testid="main-area"
          className="relative min-w-0 flex-1"
          style={miniRoom.room > 0 ? ({ [MINI_ROOM_VAR]: `${miniRoom.room}px` } as CSSProperties) : undefined}
        >
          {activeTab === "channels" && <ChannelsView />}
          {playerMounted && (
            <div data-testid="player-box" data-mini={showMini} className={playerBox} ref={miniRoom.ref}>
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
        {chatMounted && <ChatPanel maxWidth={layout.chatMax} onDockedWidth={onChatWidth} />}
      </div>
      <Toasts />
      <UpdateModal />
    </div>
  );
}

// The window's inner width, followed as it changes.
function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    onResize();
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

// How far up from the bottom of the main area the mini player reaches, plus a
// gap; 0 while it is not shown. Follows its size (it is narrower in a small window).
function useMiniRoom(shown: boolean) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [room, setRoom] = useState(0);
  useLayoutEffect(() => {
    const box = ref.current;
    const main = box?.parentElement;
    if (!shown || !box || !main) {
      setRoom(0);
      return undefined;
    }
    const measure = () => {
      setRoom(Math.ceil(main.getBoundingClientRect().bottom - box.getBoundingClientRect().top) + MINI_GAP_PX);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    observer.observe(main);
    return () => observer.disconnect();
  }, [shown]);
  return { room, ref };
}
