import { describe, expect, it, vi } from "vitest";
import { openExternalUrl } from "./external";

describe("openExternalUrl", () => {
  it.each([
    ["the shell opens it", async () => {}, () => null, 0],
    ["the shell refuses: a new browsing context", async () => Promise.reject("reddedildi"), () => null, 1],
    ["both refuse: nothing is reported", async () => Promise.reject("reddedildi"), () => { throw new Error("engellendi"); }, 1],
  ])("%s", async (_what, shellOpen, windowOpen, opened) => {
    const open = vi.fn(windowOpen);
    await expect(openExternalUrl("https://kick.com", { shellOpen, windowOpen: open })).resolves.toBeUndefined();
    expect(open).toHaveBeenCalledTimes(opened);
    if (opened) expect(open).toHaveBeenCalledWith("https://kick.com", "_blank");
  });
});
