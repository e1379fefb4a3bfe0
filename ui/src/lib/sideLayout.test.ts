import { describe, expect, it } from "vitest";
import { sideLayout } from "./sideLayout";

const player = { playerShown: true, drawerOpen: true, chatShown: true, chatWidth: 350 };

describe("the player tab's share of the width", () => {
  it.each([
    // window, what is open, drawer, widest chat
    ["the default window keeps the designed widths", { windowWidth: 1340 }, "docked", 508],
    ["a 1100 px window: the drawer floats, the chat keeps its width", { windowWidth: 1100 }, "floating", 556],
    ["the smallest window: the drawer floats, the chat narrows to leave 480 px", { windowWidth: 820 }, "floating", 276],
    ["the smallest window without the chat: the drawer still floats", { windowWidth: 820, chatShown: false }, "floating", 276],
    ["a wide chat at the default window: the drawer gives way", { windowWidth: 1340, chatWidth: 620 }, "floating", 620],
    ["the drawer closed: the chat may take all the room", { windowWidth: 1340, drawerOpen: false }, "docked", 620],
    ["a window below the smallest: the chat keeps its least width", { windowWidth: 700 }, "floating", 260],
    ["other tabs: the drawer is a column, the chat unbounded", { windowWidth: 820, playerShown: false }, "docked", 620],
  ])("%s", (_what, patch, drawer, chatMax) => {
    expect(sideLayout({ ...player, ...patch })).toEqual({ drawer, chatMax });
  });

  it("a docked drawer always leaves the video its least width beside the chat", () => {
    for (let windowWidth = 820; windowWidth <= 2000; windowWidth += 7) {
      for (const chatWidth of [260, 350, 480, 620]) {
        const { drawer, chatMax } = sideLayout({ ...player, windowWidth, chatWidth });
        const chat = Math.min(chatWidth, chatMax);
        const video = windowWidth - 64 - (drawer === "docked" ? 288 : 0) - chat;
        expect(video, `${windowWidth} px, chat ${chatWidth}`).toBeGreaterThanOrEqual(480);
      }
    }
  });
});
