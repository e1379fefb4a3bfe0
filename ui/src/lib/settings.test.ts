import { describe, expect, it } from "vitest";
import { logReport, parseRefreshInterval, shown, write, type WorkingConfig } from "./settings";

describe("refresh interval input", () => {
  it.each([
    ["5", 15],
    ["0", 60],
    ["", 60],
    ["abc", 60],
    ["400", 400],
    ["15", 15],
    ["14", 15],
    ["-30", 15],
    ["90s", 90],
    ["007", 15],
    ["120.9", 120],
  ])("%j stores %s", (text, value) => {
    expect(parseRefreshInterval(text)).toBe(value);
    expect(write.refreshInterval({ refresh_interval_seconds: 60 }, text).refresh_interval_seconds).toBe(value);
  });
});

describe("paired keys", () => {
  it("choosing a player or a quality writes both keys; the shown value prefers the first", () => {
    const c = write.quality(write.player({}, "vlc"), "720p");
    expect(c).toMatchObject({ player_type: "vlc", player_choice: "vlc", default_quality: "720p", stream_quality: "720p" });
  });

  it("the alert-sound switch writes both names and shows the new one alone once saved", () => {
    const off = write.sound({ sound_notifications_enabled: true }, false);
    expect(off).toMatchObject({ sound_notifications_enabled: false, sound_enabled: false });
    // The native side returns no sound_enabled: the shown value is sound_notifications_enabled.
    expect(shown.sound({ sound_notifications_enabled: false })).toBe(false);
    expect(shown.sound({ sound_notifications_enabled: true, sound_enabled: false })).toBe(true);
  });

  // [control, config, shown]
  const table: [keyof typeof shown, WorkingConfig, unknown][] = [
    ["player", { player_type: "", player_choice: "mpv" }, "mpv"],
    ["player", { player_type: "streamlink", player_choice: "mpv" }, "streamlink"],
    ["player", {}, "internal"],
    ["quality", { default_quality: "", stream_quality: "480p" }, "480p"],
    ["quality", { stream_quality: "" }, "best"],
    ["sound", { sound_enabled: false }, false],
    ["sound", { sound_notifications_enabled: null, sound_enabled: false }, false],
    ["sound", {}, true],
    ["autoUpdate", {}, true],
    ["autoUpdate", { auto_update_on_startup: false }, false],
    ["closeToTray", {}, false],
    ["categoryNotice", { notify_on_category_change: null }, false],
    ["vlcPath", { vlc_path: null as unknown as string }, ""],
    ["keywords", { alert_keywords: " drop, çekiliş " }, " drop, çekiliş "],
  ];
  it.each(table)("%s of %j shows %j", (control, c, value) => expect(shown[control](c)).toBe(value));

  it("text fields write what was typed, untrimmed, and keep every other key", () => {
    const before: WorkingConfig = { favorites: ["a"], kick_token: "t", vlc_path: "" };
    const after = write.vlcPath(before, "  /opt/vlc  ");
    expect(after).toEqual({ favorites: ["a"], kick_token: "t", vlc_path: "  /opt/vlc  " });
    expect(before.vlc_path).toBe("");
  });
});

describe("log report", () => {
  it("joins the lines (each ending with a line feed) with a line feed, or says there is nothing", () => {
    expect(logReport(["a\n", "b\n"])).toBe("a\n\nb\n");
    expect(logReport([])).toBe("Henüz kaydedilmiş günlük verisi bulunmuyor.");
  });
});
