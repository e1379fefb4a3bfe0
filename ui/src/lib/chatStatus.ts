// The status line of the chat panel. The native chat task retries a lost or
// failed connection by itself and announces each wait (reason and length); a
// refused connect (no chat room, lookup failed) has no retry of its own, only
// the panel's reconnect button.

export interface ChatRetry {
  reason: string;
  // Time (ms, Date.now()) of the next attempt.
  retryAt: number;
}

export interface ChatStatus {
  text: string;
  live: boolean;
}

export function chatStatus(connected: boolean, retry: ChatRetry | null, error: string | null, now: number): ChatStatus {
  if (connected) return { text: "Pusher Canlı", live: true };
  if (error !== null) return { text: `Bağlanamadı: ${error}`, live: false };
  if (retry !== null) {
    const seconds = Math.ceil((retry.retryAt - now) / 1000);
    const next = seconds > 0 ? `${seconds} sn içinde yeniden denenecek` : "yeniden deneniyor…";
    return { text: `Bağlanamadı: ${retry.reason} · ${next}`, live: false };
  }
  return { text: "Bağlantı Bekleniyor", live: false };
}
