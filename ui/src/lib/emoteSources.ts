// The emote pictures the native side has handed over, by emote id: a picture
// the emote host would not serve, once fetched, is shown at once by every
// emote element drawn later, in any line and after any view, instead of each
// new element failing at the host again and asking the native side anew (the
// chat panel is drawn afresh whenever the player tab comes back, and a busy
// native side left those lines with broken pictures until it answered). One
// question per id is in flight at a time; the newest are kept, up to a few
// hundred pictures and a few megabytes of their text.

import type { BackendApiType } from "./backend";

export const EMOTE_SOURCES_KEPT = 400;
export const EMOTE_SOURCE_CHARS_KEPT = 8_000_000;

type Api = Pick<BackendApiType, "fetchEmoteImage">;

export class EmoteSources {
  private readonly found = new Map<string, string>();
  private readonly asking = new Map<string, Promise<string | null>>();
  private chars = 0;

  constructor(
    private readonly limit = EMOTE_SOURCES_KEPT,
    private readonly charLimit = EMOTE_SOURCE_CHARS_KEPT,
  ) {}

  // The data URL known for the id, if any; it becomes the newest kept.
  known(id: string): string | undefined {
    const url = this.found.get(id);
    if (url === undefined) return undefined;
    this.found.delete(id);
    this.found.set(id, url);
    return url;
  }

  // Asks the native side for the id's picture, or joins the question already
  // asked; null when it has none. A failure is not remembered.
  ask(id: string, api: Api): Promise<string | null> {
    const known = this.known(id);
    if (known !== undefined) return Promise.resolve(known);
    const pending = this.asking.get(id);
    if (pending) return pending;
    const question = api
      .fetchEmoteImage(id)
      .then((url) => {
        if (typeof url !== "string" || !url.startsWith("data:image/")) return null;
        this.keep(id, url);
        return url;
      })
      .catch(() => null)
      .finally(() => this.asking.delete(id));
    this.asking.set(id, question);
    return question;
  }

  // A kept picture that would not draw is dropped: the next element asks again.
  forget(id: string, url: string): void {
    if (this.found.get(id) === url) this.drop(id);
  }

  size(): number {
    return this.found.size;
  }

  private keep(id: string, url: string) {
    if (url.length > this.charLimit) return;
    this.drop(id);
    this.found.set(id, url);
    this.chars += url.length;
    while (this.found.size > this.limit || this.chars > this.charLimit) {
      this.drop(this.found.keys().next().value as string);
    }
  }

  private drop(id: string) {
    const url = this.found.get(id);
    if (url === undefined) return;
    this.found.delete(id);
    this.chars -= url.length;
  }
}

export const emoteSources = new EmoteSources();
