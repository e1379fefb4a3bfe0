import { afterEach, describe, expect, it, vi } from "vitest";

type NativeModule = typeof import("./native");

interface FakeShell {
  window: Record<string, unknown> & {
    __vantorel_emit?: (name: string, payloadJson: string) => void;
    __vantorel_piece?: (pieces: number, text: string) => void;
    __vantorel_emit_pieces?: (name: string, pieces: number, count: number) => void;
  };
  sent: Record<string, unknown>[];
  texts: string[];
  readyAfterEntryPoint: boolean[];
  native: NativeModule;
}

// A fresh copy of the module against a fake WebKit message handler whose replies
// come from `answer`.
async function boot(
  answer: (message: Record<string, unknown>) => unknown = () => ({ ok: true, value: null }),
  withToken = true,
): Promise<FakeShell> {
  const sent: Record<string, unknown>[] = [];
  const texts: string[] = [];
  const readyAfterEntryPoint: boolean[] = [];
  const win: FakeShell["window"] = {
    webkit: {
      messageHandlers: {
        vantorel: {
          postMessage: (text: string) => {
            texts.push(text);
            const message = JSON.parse(text) as Record<string, unknown>;
            sent.push(message);
            if (message.kind === "ready") readyAfterEntryPoint.push(typeof win.__vantorel_emit === "function");
            return Promise.resolve(answer(message));
          },
        },
      },
    },
  };
  if (withToken) win.__VANTOREL_IPC__ = { token: "t0k3n" };
  vi.stubGlobal("window", win);
  vi.resetModules();
  const native = await import("./native");
  return { window: win, sent, texts, readyAfterEntryPoint, native };
}

function calls(shell: FakeShell) {
  return shell.sent.filter((m) => m.kind !== "ready");
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("commands", () => {
  it("posts the call as one JSON text and resolves with the value unchanged", async () => {
    const value = { channel_name: "abc", is_live: true, viewers: 12, nested: [1, null, "x"] };
    const shell = await boot(() => ({ ok: true, value }));
    await expect(shell.native.invoke("get_stream_info", { channelName: "abc", slotId: null })).resolves.toEqual(value);
    expect(shell.texts.at(-1)).toBe(
      '{"token":"t0k3n","kind":"invoke","cmd":"get_stream_info","args":{"channelName":"abc","slotId":null}}',
    );
  });

  it("sends an empty object when a command has no arguments", async () => {
    const shell = await boot(() => ({ ok: true, value: [] }));
    await shell.native.invoke("get_channels");
    expect(calls(shell)).toEqual([{ token: "t0k3n", kind: "invoke", cmd: "get_channels", args: {} }]);
  });

  it("rejects with the native error text itself, not an Error", async () => {
    const text = "Kanal bulunamad\u0131: abc";
    const shell = await boot(() => ({ ok: false, error: text }));
    const reason = await shell.native.invoke("get_stream_info", { channelName: "abc" }).catch((e: unknown) => e);
    expect(reason).toBe(text);
  });

  it("rejects when the reply does not have the agreed form", async () => {
    for (const reply of [undefined, null, "ok", 1, {}, { ok: "true", value: 1 }]) {
      const shell = await boot(() => reply);
      await expect(shell.native.invoke("get_config")).rejects.toBe(shell.native.MALFORMED_REPLY);
    }
  });

  it("rejects without posting when the shell gave no token", async () => {
    const shell = await boot(undefined, false);
    await expect(shell.native.invoke("get_config")).rejects.toBe(shell.native.BRIDGE_UNAVAILABLE);
    expect(shell.sent).toEqual([]);
  });

  it("sends window and shell operations with their own kinds", async () => {
    const shell = await boot((m) => ({ ok: true, value: m.op === "isMaximized" ? true : null }));
    await expect(shell.native.windowOp("isMaximized")).resolves.toBe(true);
    await shell.native.windowOp("setFullscreen", { fullscreen: true });
    await shell.native.openExternal("https://kick.com/abc");
    await shell.native.restart();
    expect(calls(shell)).toEqual([
      { token: "t0k3n", kind: "window", op: "isMaximized", args: {} },
      { token: "t0k3n", kind: "window", op: "setFullscreen", args: { fullscreen: true } },
      { token: "t0k3n", kind: "shell", op: "open", args: { url: "https://kick.com/abc" } },
      { token: "t0k3n", kind: "process", op: "restart", args: {} },
    ]);
  });

  it("passes a refused window operation's text through", async () => {
    const shell = await boot(() => ({ ok: false, error: "window not found" }));
    await expect(shell.native.windowOp("close")).rejects.toBe("window not found");
  });
});

// `text` cut into `count` pieces (the last may be shorter), as the native side
// sends a long text.
function cut(text: string, count: number): string[] {
  const size = Math.ceil(text.length / count);
  return Array.from({ length: count }, (_, i) => text.slice(i * size, (i + 1) * size));
}

describe("texts in pieces", () => {
  const cards = Array.from({ length: 50 }, (_, i) => ({ channel_name: `kanal${i}`, title: "Şimdi canlı 😀", viewers: i }));

  it("an answer that names its pieces resolves with the text they make, sent before or after it", async () => {
    const text = JSON.stringify({ ok: true, value: cards });
    for (const before of [3, 1, 0]) {
      let shell: FakeShell | undefined;
      const pieces = cut(text, 3);
      shell = await boot(() => {
        for (const piece of pieces.slice(0, before)) shell!.window.__vantorel_piece!(7, piece);
        return { pieces: 7, count: 3 };
      });
      const answer = shell.native.invoke("get_channels");
      await Promise.resolve();
      for (const piece of pieces.slice(before)) shell.window.__vantorel_piece!(7, piece);
      await expect(answer).resolves.toEqual(cards);
    }
  });

  it("an error in pieces rejects with its text; pieces that do not make JSON reject as malformed", async () => {
    let shell: FakeShell | undefined;
    shell = await boot((message) => {
      const text = message.cmd === "broken" ? '{"ok":tr' : JSON.stringify({ ok: false, error: "Hata: çok uzun" });
      cut(text, 2).forEach((piece) => shell!.window.__vantorel_piece!(message.cmd === "broken" ? 2 : 1, piece));
      return { pieces: message.cmd === "broken" ? 2 : 1, count: 2 };
    });
    await expect(shell.native.invoke("failing")).rejects.toBe("Hata: çok uzun");
    await expect(shell.native.invoke("broken")).rejects.toBe(shell.native.MALFORMED_REPLY);
  });

  it("an event in pieces reaches its handlers whole, in its place among the other events", async () => {
    const shell = await boot();
    const seen: unknown[] = [];
    await shell.native.listen("channels-updated", (payload) => seen.push(payload));
    const pieces = cut(JSON.stringify(cards), 4);
    pieces.forEach((piece) => shell.window.__vantorel_piece!(9, piece));
    shell.window.__vantorel_emit_pieces!("channels-updated", 9, 4);
    shell.window.__vantorel_emit!("channels-updated", "[]");
    expect(seen).toEqual([cards, []]);
    // Taken once: the same number again waits for new pieces.
    shell.window.__vantorel_emit_pieces!("channels-updated", 9, 1);
    expect(seen).toHaveLength(2);
  });
});

describe("updater channel", () => {
  it("a download's progress reaches its own channel in order; the channel closes with the answer", async () => {
    let finish: (reply: unknown) => void = () => {};
    const shell = await boot((m) =>
      m.kind === "updater" ? new Promise((resolve) => (finish = resolve)) : { ok: true, value: null },
    );
    const events: unknown[] = [];
    const done = shell.native.updaterDownloadAndInstall(4, (e) => events.push(e));
    const sent = calls(shell).at(-1) as { args: { rid: number; channel: number } };
    expect(sent).toMatchObject({ kind: "updater", op: "downloadAndInstall", args: { rid: 4 } });
    const channel = sent.args.channel;
    const deliver = (shell.window as unknown as { __vantorel_channel: (c: number, p: string) => void }).__vantorel_channel;
    deliver(channel, '{"event":"Started","data":{"contentLength":10}}');
    deliver(channel + 1, '{"event":"Progress","data":{"chunkLength":99}}');  // another call's channel
    deliver(channel, "not json");
    deliver(channel, '{"event":"Progress","data":{"chunkLength":10}}');
    deliver(channel, '{"event":"Finished"}');
    finish({ ok: true, value: null });
    await done;
    deliver(channel, '{"event":"Progress","data":{"chunkLength":1}}');  // after the answer: dropped
    expect(events).toEqual([
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 10 } },
      { event: "Finished" },
    ]);
  });

  it("a check answers the release or null; the dialog answers true only for OK", async () => {
    const release = { rid: 2, version: "2.7.0", currentVersion: "2.6.12", date: null, body: null };
    const answers: Record<string, unknown> = { "updater.check": release, "dialog.message": true };
    const shell = await boot((m) => ({ ok: true, value: answers[`${m.kind}.${m.op}`] ?? null }));
    await expect(shell.native.updaterCheck()).resolves.toEqual(release);
    await expect(shell.native.confirmDialog("Emin misiniz?")).resolves.toBe(true);
    answers["updater.check"] = null;
    answers["dialog.message"] = "Ok";
    await expect(shell.native.updaterCheck()).resolves.toBeNull();
    await expect(shell.native.confirmDialog("Emin misiniz?")).resolves.toBe(false);
    await shell.native.closeResource(2);
    await shell.native.writeClipboardText("metin");
    expect(calls(shell).slice(-2)).toEqual([
      { token: "t0k3n", kind: "resources", op: "close", args: { rid: 2 } },
      { token: "t0k3n", kind: "clipboard", op: "writeText", args: { text: "metin" } },
    ]);
  });
});

describe("events", () => {
  it("delivers the parsed payload to every handler of that name until it is removed", async () => {
    const shell = await boot();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const unlistenA = await shell.native.listen("chat-message", a);
    await shell.native.listen("chat-message", b);
    await shell.native.listen("channels-updated", other);
    const emit = shell.window.__vantorel_emit!;

    emit("chat-message", '{"id":"1","message":"selam"}');
    expect(a).toHaveBeenCalledWith({ id: "1", message: "selam" });
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    unlistenA();
    unlistenA();
    emit("chat-message", "true");
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenLastCalledWith(true);
    emit("stream-stopped", "null");
  });

  it("keeps a second registration of the same handler when the first is removed", async () => {
    const shell = await boot();
    const handler = vi.fn();
    const first = await shell.native.listen("mpv:stats", handler);
    await shell.native.listen("mpv:stats", handler);
    first();
    shell.window.__vantorel_emit!("mpv:stats", "{}");
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("ignores a payload that is not JSON and keeps delivering afterwards", async () => {
    const shell = await boot();
    const handler = vi.fn();
    await shell.native.listen("channels-updated", handler);
    const emit = shell.window.__vantorel_emit!;
    expect(() => emit("channels-updated", "{not json")).not.toThrow();
    expect(() => emit("channels-updated", "")).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
    emit("channels-updated", "[]");
    expect(handler).toHaveBeenCalledWith([]);
  });

  it("skips a handler removed by another during the same delivery and survives a throwing one", async () => {
    const shell = await boot();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    let unlistenRemoved: () => void = () => {};
    const removed = vi.fn();
    const survivor = vi.fn();
    await shell.native.listen("kick-auth-changed", () => {
      unlistenRemoved();
      throw new Error("boom");
    });
    unlistenRemoved = await shell.native.listen("kick-auth-changed", removed);
    await shell.native.listen("kick-auth-changed", survivor);
    shell.window.__vantorel_emit!("kick-auth-changed", '{"id":7}');
    expect(removed).not.toHaveBeenCalled();
    expect(survivor).toHaveBeenCalledWith({ id: 7 });
    expect(logged).toHaveBeenCalledTimes(1);
  });

  it("reports the page ready only when asked, exactly once, after the entry point exists", async () => {
    const shell = await boot();
    await shell.native.listen("a", () => {});
    shell.native.installBridge();
    await shell.native.invoke("get_config");
    // Loading the module, subscribing and calling do not say ready: the page's
    // start-up does, once its handlers are in place.
    expect(shell.sent.filter((m) => m.kind === "ready")).toEqual([]);
    shell.native.reportReady();
    shell.native.reportReady();
    expect(shell.sent.filter((m) => m.kind === "ready")).toEqual([{ token: "t0k3n", kind: "ready" }]);
    expect(shell.texts.at(-1)).toBe('{"token":"t0k3n","kind":"ready"}');
    expect(shell.readyAfterEntryPoint).toEqual([true]);
  });

  it("reports the list painted only when asked, exactly once, on its own", async () => {
    const shell = await boot();
    shell.native.reportReady();
    expect(shell.sent.filter((m) => m.kind === "painted")).toEqual([]);
    shell.native.reportPainted();
    shell.native.reportPainted();
    shell.native.reportReady();
    expect(shell.texts).toEqual(['{"token":"t0k3n","kind":"ready"}', '{"token":"t0k3n","kind":"painted"}']);
  });

  it("starts a window move from a drag region only after the pointer travelled a few pixels", async () => {
    const handlers: Record<string, (event: unknown) => void> = {};
    vi.stubGlobal("document", {
      addEventListener: (type: string, handler: (event: unknown) => void) => {
        handlers[type] = handler;
      },
    });
    const shell = await boot();
    const inRegion = { closest: (sel: string) => (sel === "[data-drag-region]" ? {} : null) };
    const outside = { closest: () => null };
    const down = (x: number, extra: Record<string, unknown> = {}) =>
      handlers.mousedown?.({ button: 0, detail: 1, target: inRegion, screenX: x, screenY: 100, ...extra });
    const move = (x: number, y = 100, buttons = 1) => handlers.mousemove?.({ screenX: x, screenY: y, buttons });
    const drags = async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      return calls(shell).filter((m) => m.op === "startDragging").length;
    };

    // [what happens, startDragging calls after it]
    down(100);
    move(102, 101);
    expect(await drags()).toBe(0); // under the threshold: still a click
    move(104, 100);
    expect(await drags()).toBe(1); // 4 px: the move starts, once
    move(140);
    expect(await drags()).toBe(1);
    down(100);
    handlers.mouseup?.({});
    move(140);
    expect(await drags()).toBe(1); // released before moving
    down(100, { detail: 2 });
    move(140);
    expect(await drags()).toBe(1); // the second press of a double click never drags
    down(100, { button: 2 });
    move(140, 100, 2);
    expect(await drags()).toBe(1); // other buttons do not drag
    down(100, { target: outside });
    move(140);
    expect(await drags()).toBe(1); // outside a drag region
    down(100);
    move(140, 100, 0);
    move(160);
    expect(await drags()).toBe(1); // the button went up outside the page
    expect(calls(shell).some((m) => m.op === "isMaximized" || m.op === "maximize")).toBe(false);
  });
});
