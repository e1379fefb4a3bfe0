// How the window's width is shared on the player tab between the live drawer,
// the video and the docked chat. Where the window has room each keeps its own
// width; where it has not, the drawer and then the chat give way, so that the
// video never shrinks below a width worth watching.

import { WIDTH_RANGE } from "./chatLayout";

export const SIDEBAR_PX = 64;
export const DRAWER_PX = 288;
// Below this a stream is a thumbnail, and the header and the control bar no
// longer hold their buttons on two rows.
export const MIN_PLAYER_PX = 480;

export interface SideLayoutInput {
  windowWidth: number;
  // The player tab shows a channel, outside full screen.
  playerShown: boolean;
  drawerOpen: boolean;
  // The docked chat panel is open beside the video.
  chatShown: boolean;
  // The chat panel's own width (what the user dragged it to).
  chatWidth: number;
}

export interface SideLayout {
  // Docked: a column beside the view. Floating: over the left of the video,
  // and closed whenever the player tab needs its room.
  drawer: "docked" | "floating";
  // The widest the docked chat may be drawn (and dragged) now.
  chatMax: number;
}

export function sideLayout({ windowWidth, playerShown, drawerOpen, chatShown, chatWidth }: SideLayoutInput): SideLayout {
  if (!playerShown) return { drawer: "docked", chatMax: WIDTH_RANGE.max };
  const room = windowWidth - SIDEBAR_PX - MIN_PLAYER_PX;
  const docked = room >= DRAWER_PX + (chatShown ? chatWidth : 0);
  const chatRoom = docked && drawerOpen ? room - DRAWER_PX : room;
  return {
    drawer: docked ? "docked" : "floating",
    chatMax: Math.min(WIDTH_RANGE.max, Math.max(WIDTH_RANGE.min, chatRoom)),
  };
}
