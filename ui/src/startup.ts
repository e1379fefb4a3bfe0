// What the root component does once after its first render: start the data
// loads, schedule the silent update check once the channel list is on screen, subscribe to the native events, tell
// the native side the page is ready for them and, once the channel list is on
// screen, that it is painted, and listen to the keys. Returns the clean-up for
// when the root unmounts.

import type { BackendApiType, Unlisten } from "./lib/backend";
import { keepSameCards } from "./lib/channelLists";
import { sameName } from "./lib/format";
import type { ChannelCard } from "./lib/types";
import type { AppState } from "./store/appStore";
import type { UseStore } from "./store/createStore";

export const UPDATE_CHECK_DELAY_MS = 1200;

// Runs a callback before the next frame is drawn (requestAnimationFrame).
export type FrameScheduler = (callback: () => void) => void;

const windowFrames: FrameScheduler = (callback) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  else setTimeout(callback, 16);
};

// The longest the refresh at start waits for the held list's frame: a window
// that is not shown draws none.
export const PAINT_WAIT_MS = 3000;

// Resolves once the frame that shows what has been rendered so far has been
// drawn: the first animation frame comes before that frame is drawn, the
// second after it.
export function afterNextPaint(frames: FrameScheduler): Promise<void> {
  return new Promise((resolve) => frames(() => frames(resolve)));
}

// Where the key presses come from (the window).
export interface KeyTarget {
  addEventListener(type: "keydown", listener: (event: KeyboardEvent) => void): void;
  removeEventListener(type: "keydown", listener: (event: KeyboardEvent) => void): void;
}

// A list event's cards; the list held stays as it is when they say the same.
function setCards(store: UseStore<AppState>, cards: ChannelCard[]): void {
  const state = store.getState();
  const channels = keepSameCards(state.channels, cards);
  if (channels !== state.channels || state.isLoadingChannels) store.setState({ channels, isLoadingChannels: false });
}

// The root's event handlers, subscribed in this order.
function subscribeAll(api: BackendApiType, store: UseStore<AppState>): Promise<Unlisten>[] {
  return [
    api.onChannelsLiveReady((cards) => setCards(store, cards)),
    api.onChannelsUpdated((cards) => setCards(store, cards)),
    api.onChannelsHealth((health) => store.setState({ channelsHealth: health })),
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

export function startPage(
  api: BackendApiType,
  store: UseStore<AppState>,
  keys: KeyTarget,
  frames: FrameScheduler = windowFrames,
): () => void {
  let mounted = true;
  let painted = false;
  // The native side holds its first polling cycle, the launcher repair and
  // the tray until the list is on screen; the page's own refresh, the lists
  // of Kick's live streams and the update check wait for the same moment, as
  // the curl children their asks start would compete with that frame too.
  // The wait starts once the held list is in the page (or could not be read)
  // and is the same wait for all of them.
  let listShown: () => void = () => {};
  const shown = new Promise<void>((resolve) => (listShown = resolve));
  let waiting: Promise<void> | null = null;
  const listPainted = () =>
    (waiting ??= Promise.race([
      // Until the native side has the frame in its window (its answer).
      afterNextPaint(frames).then(() => {
        if (painted || !mounted) return;
        painted = true;
        return api.pagePainted();
      }),
      new Promise<void>((resolve) => setTimeout(resolve, PAINT_WAIT_MS)),
    ]).then(listShown));
  const s = store.getState();
  void s.loadConfig();
  // (Also when the held list could not be read: the page shows what it has.)
  void s.loadChannels(listPainted).then(listPainted);
  void s.loadKickProfile();
  let updateTimer: ReturnType<typeof setTimeout> | undefined;
  // A held list that never comes holds them no longer than a frame that is never drawn.
  const listHeldTooLong = setTimeout(listShown, PAINT_WAIT_MS);
  void shown.then(() => {
    clearTimeout(listHeldTooLong);
    if (!mounted) return;
    void store.getState().loadTopTrChannels();
    void store.getState().loadSmallTrChannels();
    updateTimer = setTimeout(() => void store.getState().checkForUpdates(false), UPDATE_CHECK_DELAY_MS);
  });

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
    clearTimeout(listHeldTooLong);
    clearTimeout(updateTimer);
    keys.removeEventListener("keydown", onKeyDown);
    for (const unlisten of kept) unlisten();
  };
}
