// The page's low-level link to the native shell.
//
// The native side defines `window.__VANTOREL_IPC__ = { token }` in the top frame
// at document start and registers the script message handler "vantorel", whose
// postMessage answers with `{ ok: true, value }` or `{ ok: false, error }`.
// Events arrive through `window.__vantorel_emit(name, payloadJson)`. A long
// answer or event payload comes in pieces of text, each through
// `window.__vantorel_piece(pieces, text)` in order: the answer is then
// `{ pieces, count }`, and the event `window.__vantorel_emit_pieces(name,
// pieces, count)`; the page puts the text together (see `assembled`). The native
// side holds its events until the page posts one "ready" message and then
// delivers the held ones at once, so the page posts it only once the handlers
// that must see them are subscribed (`reportReady`). One "painted" message
// later says the channel list is on screen (`reportPainted`).

export type WindowOp =
  | "minimize"
  | "maximize"
  | "unmaximize"
  | "isMaximized"
  | "close"
  | "setFullscreen"
  | "startDragging"
  | "show"
  | "setFocus";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

interface MessageHandler {
  postMessage(text: string): unknown;
}

declare global {
  interface Window {
    __VANTOREL_IPC__?: { token: string };
    __vantorel_emit?: (name: string, payloadJson: string) => void;
    __vantorel_channel?: (channel: number, payloadJson: string) => void;
    __vantorel_piece?: (pieces: number, text: string) => void;
    __vantorel_emit_pieces?: (name: string, pieces: number, count: number) => void;
    webkit?: { messageHandlers?: { vantorel?: MessageHandler } };
  }
}

// Rejection reasons of the bridge itself; a command's own failure is the
// native side's error text, passed on unchanged.
export const BRIDGE_UNAVAILABLE = "native bridge unavailable";
export const MALFORMED_REPLY = "malformed reply from the native side";

function messageHandler(): MessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.vantorel;
}

function ipcToken(): string | undefined {
  if (typeof window === "undefined") return undefined;
  const token = window.__VANTOREL_IPC__?.token;
  return typeof token === "string" ? token : undefined;
}

// Texts that come in pieces, by their number: the pieces so far and, once
// the answer or event that names them has come, their count and who waits.
interface Assembly {
  parts: string[];
  count?: number;
  done?: (text: string) => void;
}
const assemblies = new Map<number, Assembly>();

function assemblyOf(pieces: number): Assembly {
  let assembly = assemblies.get(pieces);
  if (assembly === undefined) {
    assembly = { parts: [] };
    assemblies.set(pieces, assembly);
  }
  return assembly;
}

function settle(pieces: number, assembly: Assembly): void {
  if (assembly.done === undefined || assembly.count === undefined || assembly.parts.length < assembly.count) return;
  assemblies.delete(pieces);
  assembly.done(assembly.parts.join(""));
}

function takePiece(pieces: unknown, text: unknown): void {
  if (typeof pieces !== "number" || typeof text !== "string") return;
  const assembly = assemblyOf(pieces);
  assembly.parts.push(text);
  settle(pieces, assembly);
}

// Calls `done` with the text of the `count` pieces numbered `pieces` once all
// have come: at once when they have (the native side sends the pieces before
// what names them), else when the last one comes.
function assembled(pieces: number, count: number, done: (text: string) => void): void {
  const assembly = assemblyOf(pieces);
  assembly.count = count;
  assembly.done = done;
  settle(pieces, assembly);
}

function piecesNamed(reply: unknown): { pieces: number; count: number } | null {
  if (reply === null || typeof reply !== "object") return null;
  const { pieces, count } = reply as { pieces?: unknown; count?: unknown };
  return typeof pieces === "number" && typeof count === "number" ? { pieces, count } : null;
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const target = messageHandler();
  const token = ipcToken();
  if (target === undefined || token === undefined) throw BRIDGE_UNAVAILABLE;
  let reply: unknown = await target.postMessage(JSON.stringify({ token, ...message }));
  const named = piecesNamed(reply);
  if (named !== null) {
    const text = await new Promise<string>((resolve) => assembled(named.pieces, named.count, resolve));
    try {
      reply = JSON.parse(text);
    } catch {
      throw MALFORMED_REPLY;
    }
  }
  if (reply === null || typeof reply !== "object") throw MALFORMED_REPLY;
  const { ok, value, error } = reply as { ok?: unknown; value?: unknown; error?: unknown };
  if (ok === true) return value;
  if (ok === false) throw error;
  throw MALFORMED_REPLY;
}

// Runs one native command. Resolves with its result unchanged, or rejects with
// its error text (a bare string) unchanged.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: "invoke", cmd, args }) as Promise<T>;
}

// One operation on the window the page runs in.
export function windowOp<T = unknown>(op: WindowOp, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: "window", op, args }) as Promise<T>;
}

// Opens a link with the desktop's default handler.
export async function openExternal(url: string): Promise<void> {
  await post({ kind: "shell", op: "open", args: { url } });
}

// Restarts the program.
export async function restart(): Promise<void> {
  await post({ kind: "process", op: "restart", args: {} });
}

// A newer release as the updater reports it; `rid` names the handle the
// native side holds for it until it is installed or released.
export interface NativeUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  // False when this installation cannot replace itself (its folder is not its
  // own or not writable): it is updated by its package manager or a new download.
  canInstall?: boolean;
}

// What a download reports, in order: Started (with the announced length, if
// any), a Progress per received piece, Finished.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// Asks the updater whether a newer release exists: the release, or null.
export async function updaterCheck(): Promise<NativeUpdate | null> {
  const value = await post({ kind: "updater", op: "check", args: {} });
  return value === null || value === undefined ? null : (value as NativeUpdate);
}

// Channels: what a long shell operation reports before it answers.
let nextChannel = 1;
const channels = new Map<number, (payload: unknown) => void>();

function deliverToChannel(channel: unknown, payloadJson: unknown): void {
  if (typeof channel !== "number" || typeof payloadJson !== "string") return;
  const handler = channels.get(channel);
  if (handler === undefined) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    return;
  }
  try {
    handler(payload);
  } catch (err) {
    console.error("channel handler failed", err);
  }
}

// Downloads and installs the release held under `rid`; `onEvent` gets the
// download's progress in order. Resolves once it is installed.
export async function updaterDownloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  installBridge();
  const channel = nextChannel++;
  channels.set(channel, (payload) => onEvent(payload as DownloadEvent));
  try {
    await post({ kind: "updater", op: "downloadAndInstall", args: { rid, channel } });
  } finally {
    channels.delete(channel);
  }
}

// Releases a handle the native side holds (an update found by a check).
export async function closeResource(rid: number): Promise<void> {
  await post({ kind: "resources", op: "close", args: { rid } });
}

// Asks a question in the shell's modal message dialog with OK and Cancel:
// true for OK.
export async function confirmDialog(message: string, title?: string): Promise<boolean> {
  const answer = await post({ kind: "dialog", op: "message", args: { message, title: title ?? null, buttons: "OkCancel" } });
  return answer === true;
}

// Puts text on the system clipboard through the native side.
export async function writeClipboardText(text: string): Promise<void> {
  await post({ kind: "clipboard", op: "writeText", args: { text } });
}

interface Registration {
  handler: EventHandler;
}

const listeners = new Map<string, Set<Registration>>();

function dispatch(name: unknown, payloadJson: unknown): void {
  if (typeof name !== "string" || typeof payloadJson !== "string") return;
  const registrations = listeners.get(name);
  if (registrations === undefined || registrations.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    return;
  }
  for (const registration of [...registrations]) {
    // A handler may remove another one while the event is being delivered.
    if (!registrations.has(registration)) continue;
    try {
      registration.handler(payload);
    } catch (err) {
      console.error(`event handler for "${name}" failed`, err);
    }
  }
}

function dispatchPieces(name: unknown, pieces: unknown, count: unknown): void {
  if (typeof pieces !== "number" || typeof count !== "number") return;
  assembled(pieces, count, (text) => dispatch(name, text));
}

// Subscribes to one event; resolves to the function that removes the handler.
export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  installBridge();
  let registrations = listeners.get(event);
  if (registrations === undefined) {
    registrations = new Set();
    listeners.set(event, registrations);
  }
  const registration: Registration = { handler };
  registrations.add(registration);
  const owner = registrations;
  let active = true;
  return Promise.resolve(() => {
    if (!active) return;
    active = false;
    owner.delete(registration);
    if (owner.size === 0 && listeners.get(event) === owner) listeners.delete(event);
  });
}

// Elements marked with the drag-region attribute move the frameless window.
// The move starts only once the pointer has travelled a few pixels with the
// main button held, so that a double click on the region reaches the page
// (the title bar maximises on it) instead of being swallowed by the move.
export const DRAG_THRESHOLD_PX = 4;

let pendingDrag: { x: number; y: number } | null = null;

function onDragRegionMouseDown(event: MouseEvent): void {
  pendingDrag = null;
  if (event.button !== 0 || event.detail > 1) return;
  const target = event.target as Element | null;
  if (!target || typeof target.closest !== "function" || !target.closest("[data-drag-region]")) return;
  pendingDrag = { x: event.screenX, y: event.screenY };
}

function onDragRegionMouseMove(event: MouseEvent): void {
  if (pendingDrag === null) return;
  if ((event.buttons & 1) === 0) {
    pendingDrag = null;
    return;
  }
  const dx = event.screenX - pendingDrag.x;
  const dy = event.screenY - pendingDrag.y;
  if (Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
  pendingDrag = null;
  void windowOp("startDragging").catch(() => {});
}

function onDragRegionMouseUp(): void {
  pendingDrag = null;
}

let installed = false;

// Defines the event entry points and the drag-region handlers, once.
export function installBridge(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  for (const [name, value] of [
    ["__vantorel_emit", dispatch],
    ["__vantorel_channel", deliverToChannel],
    ["__vantorel_piece", takePiece],
    ["__vantorel_emit_pieces", dispatchPieces],
  ] as const) {
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  }
  if (messageHandler() === undefined || ipcToken() === undefined) return;
  if (typeof document !== "undefined") {
    document.addEventListener("mousedown", onDragRegionMouseDown);
    document.addEventListener("mousemove", onDragRegionMouseMove);
    document.addEventListener("mouseup", onDragRegionMouseUp);
  }
}

const reported = new Set<string>();

// Posts a report of `kind` once; resolves once it is answered (or at once when
// there is nobody to answer), never rejects.
function reportOnce(kind: "ready" | "painted"): Promise<void> {
  if (reported.has(kind) || typeof window === "undefined") return Promise.resolve();
  installBridge();
  const target = messageHandler();
  const token = ipcToken();
  if (target === undefined || token === undefined) return Promise.resolve();
  reported.add(kind);
  try {
    return Promise.resolve(target.postMessage(JSON.stringify({ token, kind }))).then(
      () => {},
      () => {},
    );
  } catch {
    // No receiver: nobody is waiting for it either.
    return Promise.resolve();
  }
}

// Tells the native side the page can take events, once. Whatever it held is
// delivered at once in answer, so the caller subscribes its handlers first.
export function reportReady(): void {
  void reportOnce("ready");
}

// Tells the native side, once, that the frame showing the channel list has
// been drawn: the start-up work it held back so as not to compete with that
// frame (its first polling cycle among it) may start. The native side answers
// once that frame has reached its window, which on a busy machine is well
// after the page's animation frames ran: the page's own held work waits for
// the answer.
export function reportPainted(): Promise<void> {
  return reportOnce("painted");
}

installBridge();
