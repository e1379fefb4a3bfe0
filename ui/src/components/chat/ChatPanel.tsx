// The live chat of the channel being played: docked at the right edge with a
// width the user drags, or, in full screen, a floating box over the video that
// the user moves, resizes and locks. The list follows the newest line unless
// the user scrolled up; then a button counts what arrived meanwhile. Only the
// user's own move of the list (a wheel turn or a drag over it, keys while it
// has the focus) stops following.

import {
  ArrowDown,
  Lock,
  LockOpen,
  MessageSquare,
  Move,
  RefreshCw,
  Reply,
  Trash2,
  X,
} from "lucide-react";
import {
  memo,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from "react";
import { chatStatus } from "../../lib/chatStatus";
import {
  afterScroll,
  CHAT_FONT_KEY,
  CHAT_RECT_KEY,
  CHAT_WIDTH_KEY,
  DRAG_CURSOR,
  FONT_RANGE,
  WIDTH_RANGE,
  clampRect,
  dockedWidthAt,
  dragRect,
  emoteHeightFor,
  isAtBottom,
  newLineCount,
  pageStorage,
  readKey,
  ScrollIntent,
  scrollsUp,
  stampSizeFor,
  storedRect,
  storedSize,
  writeKey,
  type DragEdge,
  type Rect,
} from "../../lib/chatLayout";
import type { ChatMessage } from "../../lib/types";
import { DEFAULT_CHAT_COLOR, useAppStore } from "../../store/appStore";
import BadgePill from "./BadgePill";
import { DockedComposer, FloatingComposer, useComposer, type Composer } from "./ChatComposer";
import MessageBody from "./MessageBody";
import { Tip } from "../Tip";

const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

// Runs `apply` with the latest pointer position at most once per animation frame.
function frameThrottle(apply: (e: MouseEvent) => void) {
  let frame: number | null = null;
  let last: MouseEvent | null = null;
  return {
    move(e: MouseEvent) {
      last = e;
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        if (last) apply(last);
      });
    },
    cancel() {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
    },
  };
}

// What the list hears of the user's own moves of it.
interface UserInput {
  onWheel: (e: { deltaY: number }) => void;
  onKeyDown: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
  onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => void;
}

export interface ChatPanelProps {
  // The widest the docked panel may be drawn and dragged in the window as it
  // is now; its own width is kept for a window with more room.
  maxWidth?: number;
  // Told the panel's own docked width whenever it changes.
  onDockedWidth?: (width: number) => void;
}

export default function ChatPanel({ maxWidth = WIDTH_RANGE.max, onDockedWidth }: ChatPanelProps = {}) {
  const open = useAppStore((s) => s.isChatDrawerOpen);
  const isFullscreen = useAppStore((s) => s.isFullscreen);
  const activeChannel = useAppStore((s) => s.activeChannel);
  const activeChatChannel = useAppStore((s) => s.activeChatChannel);
  const activeChatroomId = useAppStore((s) => s.activeChatroomId);
  const chatMessages = useAppStore((s) => s.chatMessages);
  const store = useAppStore.getState;

  const [width, setWidth] = useState(() => storedSize(readKey(pageStorage(), CHAT_WIDTH_KEY), WIDTH_RANGE));
  const [fontSize, setFontSize] = useState(() => storedSize(readKey(pageStorage(), CHAT_FONT_KEY), FONT_RANGE));
  const [rect, setRect] = useState<Rect>(() => storedRect(readKey(pageStorage(), CHAT_RECT_KEY), windowSize()));
  const [locked, setLocked] = useState(false);
  const [following, setFollowing] = useState(true);
  const [unread, setUnread] = useState(0);
  const [resizing, setResizing] = useState(false);
  const shownWidth = Math.min(width, Math.max(WIDTH_RANGE.min, maxWidth));
  useLayoutEffect(() => onDockedWidth?.(width), [width, onDockedWidth]);
  const seen = useRef<{ count: number; lastId: string | null }>({ count: 0, lastId: null });
  const listRef = useRef<HTMLDivElement | null>(null);
  const linesObserver = useRef<ResizeObserver | null>(null);
  const observed = useRef<{ list: HTMLDivElement | null; lines: HTMLDivElement | null }>({ list: null, lines: null });
  useEffect(() => () => linesObserver.current?.disconnect(), []);
  const followingRef = useRef(true);
  followingRef.current = following;
  const intent = useRef(new ScrollIntent());
  const composer = useComposer();

  const chatName = activeChatChannel || activeChannel?.channel_name || "";

  const scrollToEnd = () => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  };

  // New lines: follow them, or count them while the user reads further up.
  useLayoutEffect(() => {
    const added = newLineCount(seen.current.lastId, seen.current.count, chatMessages);
    seen.current = { count: chatMessages.length, lastId: chatMessages.at(-1)?.id ?? null };
    if (followingRef.current) {
      scrollToEnd();
      setUnread(0);
    } else if (added > 0) {
      setUnread((n) => n + added);
    }
  }, [chatMessages]);

  useLayoutEffect(() => {
    if (followingRef.current) scrollToEnd();
  }, [isFullscreen, locked, following, open]);

  // Another channel or chat room starts a fresh reading position.
  const channelKey = `${activeChannel?.channel_name ?? ""}\u0000${activeChatroomId ?? ""}`;
  const firstKey = useRef(channelKey);
  useEffect(() => {
    if (firstKey.current === channelKey) return;
    firstKey.current = channelKey;
    composer.channelChanged();
    setUnread(0);
    setFollowing(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [channelKey]);

  useEffect(() => {
    if (chatName) void store().loadKickEmotes(chatName);
  }, [chatName, store]);

  // In full screen the box stays inside the window, from its first frame: the
  // window may have shrunk since the box's place was taken, and a clamp after
  // the paint would show the chat first where it no longer fits.
  useLayoutEffect(() => {
    if (!isFullscreen) return undefined;
    setRect((r) => clampRect(r, windowSize()));
    const onResize = () => setRect((r) => clampRect(r, windowSize()));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [isFullscreen]);

  // The user's own moves of the list (ScrollIntent says which count). A press
  // on it is followed to its release anywhere in the window; a pointer that
  // moves with no button down ends it too, should the release not come (a
  // scroll bar's drag may keep it from the page).
  const endPress = useRef<(() => void) | null>(null);
  useEffect(() => () => endPress.current?.(), []);
  const userInput: UserInput = {
    onWheel: (e) => {
      if (e.deltaY < 0) intent.current.wheel(performance.now());
    },
    onKeyDown: (e) => {
      if (scrollsUp(e.key, e.shiftKey)) intent.current.key(performance.now(), e.nativeEvent);
    },
    onPointerDown: (e) => {
      const list = e.currentTarget;
      const box = list.getBoundingClientRect();
      const onScrollBar = e.clientX >= box.left + list.clientLeft + list.clientWidth;
      endPress.current?.();
      intent.current.press(e.clientX, e.clientY, onScrollBar);
      const release = () => {
        intent.current.release(performance.now());
        endPress.current?.();
      };
      const move = (m: PointerEvent) => {
        if (m.buttons === 0) release();
        else intent.current.move(m.clientX, m.clientY);
      };
      window.addEventListener("pointermove", move, true);
      window.addEventListener("pointerup", release, true);
      window.addEventListener("pointercancel", release, true);
      endPress.current = () => {
        endPress.current = null;
        window.removeEventListener("pointermove", move, true);
        window.removeEventListener("pointerup", release, true);
        window.removeEventListener("pointercancel", release, true);
      };
    },
  };

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    const atEnd = isAtBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
    const next = afterScroll(followingRef.current, atEnd, intent.current.active(performance.now()));
    if (next.backToEnd) scrollToEnd();
    if (next.following === followingRef.current) return;
    followingRef.current = next.following;
    setFollowing(next.following);
    if (next.following) setUnread(0);
  };

  const jumpToEnd = () => {
    followingRef.current = true;
    setFollowing(true);
    setUnread(0);
    scrollToEnd();
  };

  const changeFont = (delta: number) => {
    const next = Math.min(FONT_RANGE.max, Math.max(FONT_RANGE.min, fontSize + delta));
    setFontSize(next);
    writeKey(pageStorage(), CHAT_FONT_KEY, String(next));
  };

  // ---- docked width drag ----
  const startWidthDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = shownWidth;
    let latest = startWidth;
    setResizing(true);
    document.body.style.cursor = "ew-resize";
    const throttle = frameThrottle((m) => {
      latest = dockedWidthAt(startWidth, startX, m.clientX, maxWidth);
      setWidth(latest);
    });
    const up = (m: MouseEvent) => {
      throttle.cancel();
      latest = dockedWidthAt(startWidth, startX, m.clientX, maxWidth);
      setWidth(latest);
      setResizing(false);
      document.body.style.cursor = "";
      window.removeEventListener("mousemove", throttle.move);
      window.removeEventListener("mouseup", up);
      writeKey(pageStorage(), CHAT_WIDTH_KEY, String(latest));
    };
    window.addEventListener("mousemove", throttle.move);
    window.addEventListener("mouseup", up);
  };

  // ---- floating move and resize ----
  const startBoxDrag = (edge: DragEdge) => (e: ReactMouseEvent) => {
    if (locked) return;
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startY = e.clientY;
    const start = { ...rect };
    let latest = start;
    document.body.style.cursor = DRAG_CURSOR[edge];
    const at = (m: MouseEvent) => dragRect(start, edge, m.clientX - startX, m.clientY - startY, windowSize());
    const throttle = frameThrottle((m) => {
      latest = at(m);
      setRect(latest);
    });
    const up = (m: MouseEvent) => {
      throttle.cancel();
      latest = at(m);
      setRect(latest);
      document.body.style.cursor = "";
      window.removeEventListener("mousemove", throttle.move);
      window.removeEventListener("mouseup", up);
      writeKey(pageStorage(), CHAT_RECT_KEY, JSON.stringify(latest));
    };
    window.addEventListener("mousemove", throttle.move);
    window.addEventListener("mouseup", up);
  };

  if (!open) return null;

  // Lines that grow after they are drawn (emote pictures arriving, a new font
  // size) and a list whose box changes (the window resized, the footer grown)
  // keep the end in view while following.
  const observeSizes = () => {
    linesObserver.current?.disconnect();
    linesObserver.current = null;
    const { list, lines } = observed.current;
    if ((!list && !lines) || typeof ResizeObserver === "undefined") return;
    linesObserver.current = new ResizeObserver(() => {
      if (followingRef.current) scrollToEnd();
    });
    if (list) linesObserver.current.observe(list);
    if (lines) linesObserver.current.observe(lines);
  };
  const setList = (el: HTMLDivElement | null) => {
    listRef.current = el;
    observed.current.list = el;
    observeSizes();
  };
  const setLines = (el: HTMLDivElement | null) => {
    observed.current.lines = el;
    observeSizes();
  };
  const reconnect = () => {
    const name = activeChatChannel || activeChannel?.channel_name;
    if (name) void store().connectChat(name, null);
  };

  if (isFullscreen) {
    return (
      <FloatingPanel
        rect={rect}
        locked={locked}
        setLocked={setLocked}
        fontSize={fontSize}
        changeFont={changeFont}
        startDrag={startBoxDrag}
        setList={setList}
        setLines={setLines}
        onScroll={onScroll}
        userInput={userInput}
        following={following}
        unread={unread}
        jumpToEnd={jumpToEnd}
        composer={composer}
      />
    );
  }

  return (
    // Size and layout contained: a new line or the count below changes
    // nothing outside the panel, so the row around it (the video's page
    // among it) is not laid out and repainted at every message. No outline
    // on the list either: Tailwind's outline-none is a transparent one 4 px
    // outside it, over the video's edge, repainted at every scroll.
    <aside
      data-testid="chat-panel"
      className="relative flex h-full shrink-0 select-none flex-col border-l border-[#2E3542]/60 bg-[#13161C] [contain:size_layout]"
      style={{ width: shownWidth }}
    >
      <div
        data-testid="chat-width-handle"
        title="Sohbet genişliğini sağa/sola sürükleyerek ayarla"
        onMouseDown={startWidthDrag}
        className={`absolute inset-y-0 -left-[3px] z-20 w-1.5 cursor-ew-resize transition-colors ${
          resizing ? "bg-[#60E0B1]" : "hover:bg-[#60E0B1]/70"
        }`}
      />
      <ChatHeader fontSize={fontSize} changeFont={changeFont} onReconnect={reconnect} />
      <div className="relative min-h-0 flex-1">
        <div
          ref={setList}
          data-testid="chat-list"
          tabIndex={-1}
          onScroll={onScroll}
          onWheel={userInput.onWheel}
          onKeyDown={userInput.onKeyDown}
          onPointerDown={userInput.onPointerDown}
          className="custom-scrollbar absolute inset-0 select-text overflow-y-auto px-3 py-2 [outline:none]"
        >
          {chatMessages.length === 0 ? (
            <div className="flex h-full flex-col items-center justify-center text-slate-600">
              <MessageSquare className="mb-2 h-8 w-8 opacity-40" />
              <span className="text-xs font-semibold">Mesaj Bekleniyor</span>
            </div>
          ) : (
            <div ref={setLines}>
              {chatMessages.map((m) => (
                <DockedLine key={m.id} message={m} fontSize={fontSize} onReply={composer.setReply} />
              ))}
            </div>
          )}
        </div>
        {!following && chatMessages.length > 0 && (
          <button
            type="button"
            data-testid="chat-jump"
            onClick={jumpToEnd}
            className="absolute bottom-2 left-1/2 z-10 flex -translate-x-1/2 items-center gap-1.5 whitespace-nowrap rounded-full bg-[#60E0B1] px-3 py-1.5 text-[11px] font-bold text-[#101318] shadow-lg"
          >
            <ArrowDown className="h-3.5 w-3.5" />
            {unread > 0 ? `Yeni mesajlar (${unread}) · Aşağı İn` : "Yeni mesajlar · Aşağı İn"}
          </button>
        )}
      </div>
      <div className="border-t border-[#2E3542]/60 p-2.5">
        <DockedComposer composer={composer} />
      </div>
      <div className="flex items-center justify-between border-t border-[#2E3542]/40 px-3 py-1 text-[10px] text-slate-500">
        <span data-testid="chat-count">Mesaj sayısı: {chatMessages.length}</span>
        <span>{shownWidth}px · Kick Pusher v2</span>
      </div>
    </aside>
  );
}

function FontBox({ fontSize, changeFont, small = false }: { fontSize: number; changeFont: (d: number) => void; small?: boolean }) {
  const b = `rounded px-1 font-bold text-slate-300 hover:text-[#60E0B1] disabled:opacity-30 ${small ? "text-[10px]" : "text-[11px]"}`;
  return (
    <span className="flex items-center gap-0.5 rounded-md border border-white/10 px-1">
      <button type="button" data-testid="font-smaller" title="Yazı boyutunu küçült" disabled={fontSize <= FONT_RANGE.min} onClick={() => changeFont(-1)} className={b}>
        A-
      </button>
      <span data-testid="font-size" className="min-w-[1.25rem] text-center text-[10px] text-slate-400">
        {fontSize}
      </span>
      <button type="button" data-testid="font-larger" title="Yazı boyutunu büyüt" disabled={fontSize >= FONT_RANGE.max} onClick={() => changeFont(1)} className={b}>
        A+
      </button>
    </span>
  );
}

// The chat's status line; while a retry is announced it counts down each second.
function useChatStatus() {
  const connected = useAppStore((s) => s.isChatConnected);
  const retry = useAppStore((s) => s.chatRetry);
  const error = useAppStore((s) => s.chatError);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (connected || retry === null) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [connected, retry]);
  return chatStatus(connected, retry, error, now);
}

function ChatHeader({ fontSize, changeFont, onReconnect }: { fontSize: number; changeFont: (d: number) => void; onReconnect: () => void }) {
  const activeChatChannel = useAppStore((s) => s.activeChatChannel);
  const status = useChatStatus();
  const connected = status.live;
  const store = useAppStore.getState;
  const icon = "rounded-lg p-1 text-slate-400 hover:bg-white/5 hover:text-[#60E0B1]";
  const title = activeChatChannel ? `${activeChatChannel} Sohbeti` : "Canlı Sohbet";
  // The title beside the controls, and the connection line across the whole
  // width under it. The title never shrinks below its text: a name too long to
  // share its row pushes the controls onto a row of their own.
  return (
    <div className="flex min-h-14 shrink-0 flex-col justify-center gap-0.5 border-b border-[#2E3542]/60 px-3 py-1.5">
      <div className="flex flex-wrap items-center gap-x-1.5 gap-y-1">
        <div className="flex min-w-0 max-w-full flex-[1_0_auto] items-center gap-1.5">
          <MessageSquare className="h-4 w-4 shrink-0 text-[#60E0B1]" />
          <div data-testid="chat-title" data-heading="chat-title" title={title} className="min-w-0 truncate whitespace-nowrap text-[13px] font-bold text-slate-100">
            {title}
          </div>
        </div>
        <div className="ml-auto flex shrink-0 items-center gap-1.5">
          <FontBox fontSize={fontSize} changeFont={changeFont} />
          <button type="button" title="Yeniden Bağlan" onClick={onReconnect} className={icon}>
            <RefreshCw className="h-3.5 w-3.5" />
          </button>
          <button type="button" title="Sohbeti Temizle" onClick={() => store().clearChat()} className={icon}>
            <Trash2 className="h-3.5 w-3.5" />
          </button>
          <Tip text="Kapat">
            <button type="button" data-testid="chat-close" aria-label="Kapat" onClick={() => store().toggleChatDrawer(false)} className={icon}>
              <X className="h-3.5 w-3.5" />
            </button>
          </Tip>
        </div>
      </div>
        {/* A short state stays on one line; the reason of a failed connection may take a second. */}
        <div data-heading="chat-status" className="flex min-w-0 items-center gap-1.5 pl-[22px] text-[10px] font-semibold leading-tight">
          <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${connected ? "animate-pulse-3 bg-[#60E0B1]" : "bg-amber-400"}`} />
          <span data-testid="chat-status" title={status.text} className={connected ? "text-[#60E0B1]" : "text-amber-400"}>{status.text}</span>
        </div>
    </div>
  );
}

function Sender({ message }: { message: ChatMessage }) {
  return (
    <>
      {(message.badges ?? []).map((b, i) => (
        <BadgePill key={i} badge={b} />
      ))}
      <span className="font-bold" style={{ color: message.color_hex || DEFAULT_CHAT_COLOR }}>
        {message.username}
      </span>
      <span className="mr-1 text-slate-400">:</span>
    </>
  );
}

// A line is drawn again only when its own message or the font size changes,
// not for each message that arrives after it.
const DockedLine = memo(function DockedLine({ message, fontSize, onReply }: { message: ChatMessage; fontSize: number; onReply: Composer["setReply"] }) {
  const signedIn = useAppStore((s) => s.kickProfile !== null);
  return (
    <div
      data-testid="chat-line"
      className="group relative break-words rounded-md px-1 py-0.5 leading-relaxed text-slate-200 hover:bg-white/[0.03]"
      style={{ fontSize }}
    >
      {signedIn && (
        <button
          type="button"
          data-testid="chat-reply"
          title={`${message.username} kullanıcısını yanıtla`}
          onClick={() =>
            onReply({
              id: message.id,
              username: message.username,
              content: message.message,
              userId: typeof message.user_id === "number" ? message.user_id : null,
            })
          }
          className="absolute right-1 top-0.5 hidden rounded bg-[#1B202A] p-1 text-slate-400 hover:text-[#60E0B1] group-hover:block"
        >
          <Reply className="h-3 w-3" />
        </button>
      )}
      <span className="mr-1.5 font-mono text-slate-500" style={{ fontSize: stampSizeFor(fontSize) }}>
        {message.timestamp}
      </span>
      <Sender message={message} />
      <MessageBody text={message.message} emoteHeight={emoteHeightFor(fontSize)} />
    </div>
  );
});

interface FloatingProps {
  rect: Rect;
  locked: boolean;
  setLocked: (v: boolean) => void;
  fontSize: number;
  changeFont: (d: number) => void;
  startDrag: (edge: DragEdge) => (e: ReactMouseEvent) => void;
  setList: (el: HTMLDivElement | null) => void;
  setLines: (el: HTMLDivElement | null) => void;
  onScroll: () => void;
  userInput: UserInput;
  following: boolean;
  unread: number;
  jumpToEnd: () => void;
  composer: Composer;
}

function Handle({ edge, title, className, start, children }: { edge: DragEdge; title: string; className: string; start: FloatingProps["startDrag"]; children?: ReactNode }) {
  return (
    <div data-testid={`chat-handle-${edge}`} title={title} onMouseDown={start(edge)} className={`absolute z-20 ${className}`}>
      {children}
    </div>
  );
}

// The floating chat's connection dot. It alone follows the status's
// countdown, so the message list is not drawn again each second.
function ChatStatusDot() {
  const status = useChatStatus();
  return <span title={status.text} className={`h-1.5 w-1.5 rounded-full ${status.live ? "bg-[#60E0B1]" : "bg-amber-400"}`} />;
}

function FloatingPanel(p: FloatingProps) {
  const activeChatChannel = useAppStore((s) => s.activeChatChannel);
  const chatMessages = useAppStore((s) => s.chatMessages);
  const signedIn = useAppStore((s) => s.kickProfile !== null);
  const store = useAppStore.getState;
  const { rect, locked } = p;
  const corner = "absolute h-2 w-2 border-[#60E0B1]";
  return (
    <div
      data-testid="chat-panel"
      data-floating="true"
      data-locked={locked}
      onDoubleClick={(e) => e.stopPropagation()}
      // No backdrop blur: under the box the page is transparent and the video
      // is drawn below the page, so a blur would blur nothing there, yet WebKit
      // would run it through its compositor on every frame the page draws.
      className={`group/box fixed z-50 flex flex-col ${
        locked
          ? "pointer-events-none"
          : "rounded-xl border border-white/10 bg-black/45 shadow-[0_12px_40px_rgba(0,0,0,0.55)] hover:border-[#60E0B1]/60"
      }`}
      style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }}
    >
      {locked ? (
        <button
          type="button"
          data-testid="chat-unlock"
          title="Sohbet kilidini aç (taşı & boyutlandır)"
          onClick={() => p.setLocked(false)}
          className="pointer-events-auto absolute right-1 top-1 z-30 flex items-center gap-1 rounded-md bg-black/60 px-1.5 py-1 text-[10px] font-bold text-slate-200 opacity-40 hover:opacity-100"
        >
          <Lock className="h-3 w-3" />
          Kilidi Aç
        </button>
      ) : (
        <div
          data-testid="chat-move"
          onMouseDown={p.startDrag("move")}
          className="flex h-9 shrink-0 cursor-move items-center gap-1.5 border-b border-white/10 px-2"
        >
          <Move className="h-3.5 w-3.5 text-slate-400" />
          <span className="min-w-0 flex-1 truncate text-[12px] font-bold text-slate-100">{activeChatChannel || "Sohbet"}</span>
          <ChatStatusDot />
          <span className="flex items-center gap-1" onMouseDown={(e) => e.stopPropagation()}>
            <FontBox fontSize={p.fontSize} changeFont={p.changeFont} small />
            <button
              type="button"
              data-testid="chat-lock"
              title="Konumu ve boyutu kilitle (çerçeveyi gizle)"
              onClick={() => p.setLocked(true)}
              className="flex items-center gap-1 rounded-md px-1 py-0.5 text-[10px] font-bold text-slate-300 hover:text-[#60E0B1]"
            >
              <LockOpen className="h-3 w-3" />
              Kilitle
            </button>
            <button type="button" title="Sohbeti Gizle" onClick={() => store().toggleChatDrawer(false)} className="rounded p-0.5 text-slate-300 hover:text-white">
              <X className="h-3.5 w-3.5" />
            </button>
          </span>
        </div>
      )}
      <div className="relative min-h-0 flex-1">
        <div
          ref={p.setList}
          data-testid="chat-list"
          tabIndex={-1}
          onScroll={p.onScroll}
          onWheel={p.userInput.onWheel}
          onKeyDown={p.userInput.onKeyDown}
          onPointerDown={p.userInput.onPointerDown}
          className={`no-scrollbar absolute inset-0 px-2 py-2 [outline:none] ${locked ? "overflow-hidden" : "overflow-y-auto"}`}
        >
          <div ref={p.setLines} className="space-y-1">
            {chatMessages.map((m) => (
              <div
                key={m.id}
                data-testid="chat-line"
                className="w-fit max-w-full break-words rounded-md bg-black/45 px-1.5 py-0.5 leading-snug text-slate-100 [text-shadow:0_1px_3px_rgba(0,0,0,0.95)]"
                style={{ fontSize: p.fontSize }}
              >
                <Sender message={m} />
                <MessageBody text={m.message} emoteHeight={emoteHeightFor(p.fontSize)} />
              </div>
            ))}
          </div>
        </div>
        {!locked && !p.following && chatMessages.length > 0 && (
          <button
            type="button"
            data-testid="chat-jump"
            onClick={p.jumpToEnd}
            className="absolute bottom-1.5 left-1/2 z-10 flex -translate-x-1/2 items-center gap-1 rounded-full bg-[#60E0B1] px-2.5 py-1 text-[10px] font-bold text-[#101318]"
          >
            <ArrowDown className="h-3 w-3" />
            {p.unread > 0 ? `${p.unread} yeni` : "Aşağı İn"}
          </button>
        )}
      </div>
      {!locked && signedIn && <FloatingComposer composer={p.composer} />}
      {!locked && (
        <>
          <Handle edge="w" title="Soldan genişlet / daralt" className="inset-y-3 -left-1 w-2 cursor-ew-resize" start={p.startDrag} />
          <Handle edge="e" title="Sağdan genişlet / daralt" className="inset-y-3 -right-1 w-2 cursor-ew-resize" start={p.startDrag} />
          <Handle edge="s" title="Yüksekliği ayarla" className="inset-x-3 -bottom-1 h-2 cursor-ns-resize" start={p.startDrag} />
          <Handle edge="se" title="Köşeden boyutlandır" className="-bottom-1 -right-1 h-3 w-3 cursor-nwse-resize" start={p.startDrag}>
            <span className={`${corner} bottom-1 right-1 border-b-2 border-r-2`} />
          </Handle>
          <Handle edge="sw" title="Köşeden boyutlandır" className="-bottom-1 -left-1 h-3 w-3 cursor-nesw-resize" start={p.startDrag}>
            <span className={`${corner} bottom-1 left-1 border-b-2 border-l-2`} />
          </Handle>
        </>
      )}
    </div>
  );
}
