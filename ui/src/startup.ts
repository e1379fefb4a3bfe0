// What the root component does once after its first render: start the data
// loads, schedule the silent update check, subscribe to the native events, tell
// the native side the page is ready for them and listen to the keys. Returns
// the clean-up for when the root unmounts.

import type { BackendApiType, Unlisten } from "./lib/backend";
import { sameName } from "./lib/format";
import type { AppState } from "./store/appStore";
import type { UseStore } from "./store/createStore";

export const UPDATE_CHECK_DELAY_MS = 1200;

// Where the key presses come from (the window).
export interface KeyTarget {
  addEventListener(type: "keydown", listener: (event: KeyboardEvent) => void): void;
  removeEventListener(type: "keydown", listener: (event: KeyboardEvent) => void): void;
}

// The root's event handlers, subscribed in this order.
function subscribeAll(api: BackendApiType, store: UseStore<AppState>): Promise<Unlisten>[] {
  return [
    api.onChannelsLiveReady((cards) => store.setState({ channels: cards, isLoadingChannels: false })),
    api.onChannelsUpdated((cards) => store.setState({ channels: cards, isLoadingChannels: false })),
    api.onChatMessage((message) => store.getState().addChatMessage(message)),
    api.onChatConnectionState((connected) => store.getState().setChatConnected(connected)),
    api.onChatConnectionRetry((retry) => store.getState().chatRetrying(retry.reason, retry.retry_in_ms)),
    api.onStreamPlaybackChanged((info) => {
      const active = store.getState().activeChannel;
      if (active !== null && !sameName(active.channel_name, info.channel_name)) return;
      store.setState({ activeStream: info, isPlaying: true });
    }),
    api.onStreamStopped(() => {
      void store.getState().disconnectChat();
      store.setState({ isPlaying: false, activeStream: null, activeChannel: null, isChatDrawerOpen: false });
    }),
    api.onKickAuthChanged((profile) => store.getState().setKickProfile(profile)),
    api.onKickFollowChanged((change) => {
      api
        .getChannels()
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
    api.onNotificationsChanged((enabled) => store.getState().applyNotificationsEnabled(enabled)),
  ];
}

export function startPage(api: BackendApiType, store: UseStore<AppState>, keys: KeyTarget): () => void {
  let mounted = true;
  const s = store.getState();
  void s.loadConfig();
  void s.loadChannels();
  void s.loadTopTrChannels();
  void s.loadSmallTrChannels();
  void s.loadKickProfile();
  const updateTimer = setTimeout(() => void store.getState().checkForUpdates(false), UPDATE_CHECK_DELAY_MS);

  const kept: Unlisten[] = [];
  const subscriptions = subscribeAll(api, store);
  for (const pending of subscriptions) {
    pending
      .then((unlisten) => {
        if (mounted) kept.push(unlisten);
        else unlisten();
      })
      .catch(() => {});
  }
  // The native side delivers the events it held as soon as it hears "ready":
  // say it only once every handler above is in place.
  void Promise.allSettled(subscriptions).then(() => {
    if (mounted) api.pageReady();
  });

  const onKeyDown = (event: KeyboardEvent) => {
    const state = store.getState();
    if (event.key === "F5") {
      event.preventDefault();
      void state.refreshChannels();
    } else if (event.key === "Escape") {
      if (state.isFullscreen) void state.setFullscreen(false);
      else state.toggleChatDrawer(false);
    }
  };
  keys.addEventListener("keydown", onKeyDown);

  return () => {
    mounted = false;
    clearTimeout(updateTimer);
    keys.removeEventListener("keydown", onKeyDown);
    for (const unlisten of kept) unlisten();
  };
}
