// The chat panel's footer: the text box with its send button, the reply
// banner, the emote picker and the identity panel (docked), or a single-line
// box (floating, full screen). The state lives in the panel (`useComposer`),
// so that closing or switching the layout keeps it.

import { LoaderCircle, LogIn, Palette, Search, Send, Smile, X } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { BackendApi } from "../../lib/backend";
import {
  IDENTITY_COLORS,
  chatEmotes,
  combinedEmotes,
  cutTyped,
  insertEmote,
  parseRecent,
  pickerEntries,
  pushRecent,
  sendMessage,
  type PickerTab,
  type ReplyTarget,
} from "../../lib/chatComposer";
import { RECENT_EMOTES_KEY, pageStorage, readKey, writeKey } from "../../lib/chatLayout";
import { useDismiss } from "../../lib/dismiss";
import { useAppStore } from "../../store/appStore";
import FieldPlaceholder from "../FieldPlaceholder";
import EmoteImage from "./EmoteImage";
import { Tip } from "../Tip";

export function useComposer() {
  const [typed, setTypedRaw] = useState("");
  const [sending, setSending] = useState(false);
  const [reply, setReply] = useState<ReplyTarget | null>(null);
  const [error, setError] = useState("");
  const [pickerOpen, setPickerOpen] = useState(false);
  const [identityOpen, setIdentityOpen] = useState(false);
  const [pickerSearch, setPickerSearch] = useState("");
  const [pickerTab, setPickerTab] = useState<PickerTab>("channel");
  const [recent, setRecent] = useState<string[]>(() => parseRecent(readKey(pageStorage(), RECENT_EMOTES_KEY)));
  const busy = useRef(false);

  const setTyped = (text: string) => setTypedRaw(cutTyped(text));

  const send = async () => {
    const s = useAppStore.getState();
    if (typed.trim() === "" || busy.current || s.kickProfile === null) return;
    const room = s.activeChatroomId;
    const username = s.kickProfile.username;
    busy.current = true;
    if (room !== null && room !== 0) {
      setSending(true);
      setError("");
    }
    const out = await sendMessage(BackendApi, { typed, chatroomId: room, emotes: s.kickEmotes, reply });
    if (out.sent) {
      // The echo belongs to the room it was sent to.
      if (useAppStore.getState().activeChatroomId === room) useAppStore.getState().addOptimisticMessage(username, out.text);
      setTypedRaw("");
      setReply(null);
      setPickerOpen(false);
    } else {
      setError(out.error);
    }
    busy.current = false;
    setSending(false);
  };

  const pickEmote = (id: string, name: string) => {
    const next = pushRecent(recent, id);
    setRecent(next);
    writeKey(pageStorage(), RECENT_EMOTES_KEY, JSON.stringify(next));
    setTypedRaw((t) => insertEmote(t, id, name));
  };

  const togglePicker = () => {
    setPickerOpen((v) => !v);
    setIdentityOpen(false);
  };
  const toggleIdentity = () => {
    setIdentityOpen((v) => !v);
    setPickerOpen(false);
  };

  const closePopups = () => {
    setPickerOpen(false);
    setIdentityOpen(false);
  };

  // A new channel or chat room: the reply target and the error line go.
  const channelChanged = () => {
    setReply(null);
    setError("");
  };

  return {
    typed, setTyped, sending, send, reply, setReply, error, pickerOpen, identityOpen, togglePicker, toggleIdentity, closePopups,
    pickerSearch, setPickerSearch, pickerTab, setPickerTab, recent, pickEmote, channelChanged,
  };
}

export type Composer = ReturnType<typeof useComposer>;

// Enter sends (Shift+Enter, in the docked box, breaks the line).
function sendKey(composer: Composer, allowBreak: boolean) {
  return (e: KeyboardEvent) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    if (allowBreak && e.shiftKey) return;
    e.preventDefault();
    void composer.send();
  };
}

const TABS: [PickerTab, string][] = [
  ["channel", "Kanal"],
  ["global", "Kutu & Global"],
  ["recent", "Son"],
  ["chat", "Sohbet"],
];

function EmotePicker({ composer }: { composer: Composer }) {
  const kickEmotes = useAppStore((s) => s.kickEmotes);
  const chatMessages = useAppStore((s) => s.chatMessages);
  const chat = useMemo(() => chatEmotes(chatMessages), [chatMessages]);
  const combined = useMemo(() => combinedEmotes(kickEmotes, chat), [kickEmotes, chat]);
  const shown = pickerEntries(composer.pickerTab, combined, chat, composer.recent, composer.pickerSearch);
  return (
    <div data-testid="emote-picker" className="mb-2 rounded-xl border border-[#2E3542] bg-[#0F1217] p-2">
      <div className="relative mb-2">
        <Search className="absolute left-2 top-1/2 h-3.5 w-3.5 -translate-y-1/2 text-slate-500" />
        <input
          data-testid="emote-search"
          value={composer.pickerSearch}
          onChange={(e) => composer.setPickerSearch(e.target.value)}
          aria-placeholder="Emote ara..."
          className="w-full rounded-lg border border-[#2E3542] bg-[#0C0E12] py-1 pl-7 pr-2 text-xs text-slate-100 outline-none focus:border-[#60E0B1]/60"
        />
        {composer.pickerSearch === "" && <FieldPlaceholder text="Emote ara..." className="py-1 pl-7 pr-2 text-xs" />}
      </div>
      <div className="mb-2 flex gap-1">
        {TABS.map(([tab, label]) => (
          <button
            key={tab}
            type="button"
            data-testid={`emote-tab-${tab}`}
            onClick={() => composer.setPickerTab(tab)}
            className={`flex-1 whitespace-nowrap rounded-md px-0.5 py-1 text-[10px] font-bold ${
              composer.pickerTab === tab ? "bg-[#60E0B1]/15 text-[#60E0B1]" : "text-slate-400 hover:bg-white/5"
            }`}
          >
            {label}
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <div className="py-4 text-center text-[11px] text-slate-500">Emote bulunamadı.</div>
      ) : (
        <div className="custom-scrollbar grid max-h-40 grid-cols-6 gap-1 overflow-y-auto">
          {shown.map((emote) => (
            <button
              key={`${emote.id}:${emote.name}`}
              type="button"
              data-testid="emote-cell"
              title={emote.subscribers_only ? `${emote.name} (abonelere özel)` : emote.name}
              onClick={() => composer.pickEmote(emote.id, emote.name)}
              className="relative flex h-9 w-9 items-center justify-center overflow-hidden rounded-lg text-[8px] text-slate-500 hover:bg-white/10"
            >
              <EmoteImage id={emote.id} name={emote.name} className="max-h-7 max-w-7 object-contain" />
              {emote.subscribers_only && <span className="absolute right-0 top-0 text-[8px] leading-none">🔒</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function IdentityPanel() {
  const kickProfile = useAppStore((s) => s.kickProfile);
  const color = useAppStore((s) => s.kickChatColor);
  return (
    <div data-testid="identity-panel" className="mb-2 rounded-xl border border-[#2E3542] bg-[#0F1217] p-3">
      <div className="text-[10px] font-bold uppercase tracking-wide text-slate-500">Sohbet kimliği önizlemesi</div>
      <div className="mt-1.5 rounded-lg bg-black/30 px-2 py-1.5 text-[13px]">
        <span className="font-bold" style={{ color }}>
          {kickProfile?.username}
        </span>
        <span className="text-slate-400">: merhaba!</span>
      </div>
      <div className="mt-2.5 text-[10px] font-bold uppercase tracking-wide text-slate-500">Nick rengi</div>
      <div className="mt-1.5 grid grid-cols-7 gap-2">
        {IDENTITY_COLORS.map((c) => (
          <button
            key={c}
            type="button"
            data-testid="identity-color"
            title={c}
            onClick={() => useAppStore.getState().setKickChatColor(c)}
            className={`h-5 w-5 rounded-full ${c.toLowerCase() === color.toLowerCase() ? "ring-2 ring-white ring-offset-1 ring-offset-[#0F1217]" : ""}`}
            style={{ background: c }}
          />
        ))}
      </div>
    </div>
  );
}

// What the docked composer's placeholder says after the channel's name, and
// all it says where the box has no room for a name beside that.
const PLACEHOLDER_PURPOSE = " sohbetine yaz…";
const NARROW_PLACEHOLDER = "Sohbete yaz…";
// The fewest letters' room (in em) the name keeps beside the purpose.
const NAME_MIN_EM = 3;

// The docked composer's placeholder, drawn over the empty box on its one line:
// the text area's own would wrap where the panel is narrow, and its second
// line would be cut in half. Where the box is too narrow for the whole line,
// the channel's name gives way (cut with an ellipsis), never what the field is
// for; where not even a few letters of the name fit beside that, the line
// says only what the field is for.
function ComposerPlaceholder({ channel }: { channel: string }) {
  const line = useRef<HTMLSpanElement>(null);
  const purpose = useRef<HTMLSpanElement>(null);
  const [roomy, setRoomy] = useState(true);
  useLayoutEffect(() => {
    const el = line.current;
    const probe = purpose.current;
    if (!el || !probe) return;
    const measure = () => {
      const style = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      setRoomy(room >= probe.getBoundingClientRect().width + NAME_MIN_EM * parseFloat(style.fontSize));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <>
      <span ref={purpose} aria-hidden="true" className="invisible absolute left-0 top-0 whitespace-pre text-[13px]">
        {PLACEHOLDER_PURPOSE}
      </span>
      <span
        ref={line}
        aria-hidden="true"
        data-testid="composer-placeholder"
        data-field-placeholder=""
        className="pointer-events-none absolute inset-x-0 top-0 flex overflow-hidden whitespace-pre border border-transparent px-2.5 py-2 text-[13px] text-slate-600"
      >
        {roomy ? (
          <>
            <span className="min-w-0 truncate">{channel}</span>
            <span className="shrink-0">{PLACEHOLDER_PURPOSE}</span>
          </>
        ) : (
          <span className="min-w-0 truncate">{NARROW_PLACEHOLDER}</span>
        )}
      </span>
    </>
  );
}

export function DockedComposer({ composer }: { composer: Composer }) {
  const kickProfile = useAppStore((s) => s.kickProfile);
  const activeChatChannel = useAppStore((s) => s.activeChatChannel);
  const area = useRef<HTMLTextAreaElement>(null);
  // The emote picker and the identity panel stay open while the user works in
  // the composer (typing, picking, sending) and close on a press elsewhere.
  const root = useRef<HTMLDivElement>(null);
  useDismiss(kickProfile !== null && (composer.pickerOpen || composer.identityOpen), composer.closePopups, [root]);

  // The box grows with the text up to 96 px (its borders included, so that no
  // line ends under its lower edge).
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    const borders = el.offsetHeight - el.clientHeight;
    el.style.height = `${Math.min(96, el.scrollHeight + borders)}px`;
    // A scroll bar only once the text is taller than the box may grow.
    el.style.overflowY = el.scrollHeight + borders > 96 ? "auto" : "hidden";
  }, [composer.typed]);

  if (kickProfile === null) {
    return (
      <button
        type="button"
        data-testid="chat-login"
        onClick={() => void useAppStore.getState().openKickLogin()}
        className="flex w-full items-center justify-center gap-2 rounded-xl bg-[#60E0B1]/15 px-3 py-2.5 text-xs font-bold text-[#60E0B1] hover:bg-[#60E0B1]/25"
      >
        <LogIn className="h-4 w-4" />
        Sohbete katılmak için Kick hesabınızla giriş yapın
      </button>
    );
  }

  const blank = composer.typed.trim() === "";
  const channelLabel = activeChatChannel || "Kanal";
  const placeholder = `${channelLabel}${PLACEHOLDER_PURPOSE}`;
  const toggle = (on: boolean) => (on ? "bg-[#60E0B1]/15 text-[#60E0B1]" : "text-slate-400 hover:bg-white/5 hover:text-slate-200");
  return (
    <div data-testid="composer" ref={root}>
      {composer.error && (
        <div data-testid="composer-error" className="mb-2 rounded-lg bg-rose-500/10 px-2.5 py-1.5 text-[11px] font-medium text-rose-300">
          {composer.error}
        </div>
      )}
      {composer.reply && (
        <div data-testid="reply-banner" className="mb-2 flex items-center gap-2 rounded-lg bg-[#60E0B1]/10 px-2.5 py-1.5 text-[11px]">
          <span className="min-w-0 flex-1 truncate text-slate-300">
            <span className="font-bold text-[#60E0B1]">@{composer.reply.username}</span> yanıtlanıyor
          </span>
          <button type="button" title="Yanıtı iptal et" onClick={() => composer.setReply(null)} className="text-slate-400 hover:text-slate-100">
            <X className="h-3.5 w-3.5" />
          </button>
        </div>
      )}
      {composer.pickerOpen && <EmotePicker composer={composer} />}
      {composer.identityOpen && <IdentityPanel />}
      <div className="flex items-end gap-1.5">
        <button type="button" data-testid="identity-toggle" title="Kimlik & Renk" onClick={composer.toggleIdentity} className={`rounded-lg p-2 ${toggle(composer.identityOpen)}`}>
          <Palette className="h-4 w-4" />
        </button>
        <button type="button" data-testid="picker-toggle" title="Emote Seçici" onClick={composer.togglePicker} className={`rounded-lg p-2 ${toggle(composer.pickerOpen)}`}>
          <Smile className="h-4 w-4" />
        </button>
        <div className="relative min-w-0 flex-1">
          <textarea
            ref={area}
            data-testid="composer-input"
            rows={1}
            value={composer.typed}
            onChange={(e) => composer.setTyped(e.target.value)}
            onKeyDown={sendKey(composer, true)}
            aria-placeholder={placeholder}
            className="custom-scrollbar block max-h-24 w-full resize-none overflow-y-hidden rounded-lg border border-[#2E3542] bg-[#0C0E12] px-2.5 py-2 text-[13px] text-slate-100 outline-none focus:border-[#60E0B1]/60"
          />
          {composer.typed === "" && <ComposerPlaceholder channel={channelLabel} />}
        </div>
        <Tip text="Gönder (Enter)">
          <button
            type="button"
            data-testid="composer-send"
            aria-label="Gönder (Enter)"
            disabled={composer.sending || blank}
            onClick={() => void composer.send()}
            className="rounded-lg bg-[#60E0B1] p-2 text-[#101318] disabled:pointer-events-none disabled:opacity-40"
          >
            {composer.sending ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <Send className="h-4 w-4" />}
          </button>
        </Tip>
      </div>
      <div className="mt-1 flex items-center justify-between text-[10px] text-slate-500">
        <span className="truncate">@{kickProfile.username} olarak yazıyorsun</span>
        <span data-testid="composer-count">{composer.typed.length}/500</span>
      </div>
    </div>
  );
}

export function FloatingComposer({ composer }: { composer: Composer }) {
  const blank = composer.typed.trim() === "";
  return (
    <div className="flex items-center gap-1.5 border-t border-white/10 p-2">
      <div className="relative min-w-0 flex-1">
        <input
          data-testid="floating-input"
          value={composer.typed}
          onChange={(e) => composer.setTyped(e.target.value)}
          onKeyDown={sendKey(composer, false)}
          aria-placeholder="Sohbete mesaj yaz…"
          className="w-full rounded-lg border border-white/10 bg-black/40 px-2.5 py-1.5 text-xs text-slate-100 outline-none focus:border-[#60E0B1]/60"
        />
        {composer.typed === "" && <FieldPlaceholder text="Sohbete mesaj yaz…" className="px-2.5 py-1.5 text-xs !text-slate-500" />}
      </div>
      <Tip text="Gönder (Enter)">
        <button
          type="button"
          aria-label="Gönder (Enter)"
          disabled={composer.sending || blank}
          onClick={() => void composer.send()}
          className="rounded-lg bg-[#60E0B1] p-1.5 text-[#101318] disabled:pointer-events-none disabled:opacity-40"
        >
          {composer.sending ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" /> : <Send className="h-3.5 w-3.5" />}
        </button>
      </Tip>
    </div>
  );
}
