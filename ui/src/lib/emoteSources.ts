// The emote pictures the native side has handed over, by emote id: a picture
// the emote host would not serve, once fetched, is shown at once by every
// emote element drawn later, in any line and after any view, instead of each
// new element failing at the host again and asking the native side anew (the
// chat panel is drawn afresh whenever the player tab comes back, and a busy
// native side left those lines with broken pictures until it answered). One
// question per id is in flight at a time; the newest few hundred are kept.

import type { BackendApiType } from "./backend";

export const EMOTE_SOURCES_KEPT = 400;

type Api = Pick<BackendApiType, "fetchEmoteImage">;

export class EmoteSources {
  private readonly found = new Map<string, string>();
  private readonly asking = new Map<string, Promise<string | null>>();

  constructor(private readonly limit = EMOTE_SOURCES_KEPT) {}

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
    if (this.found.get(id) === url) this.found.delete(id);
  }

  size(): number {
    return this.found.size;
  }

  private keep(id: string, url: string) {
    this.found.delete(id);
    this.found.set(id, url);
    while (this.found.size > this.limit) {
      const oldest = this.found.keys().next().value as string;
      this.found.delete(oldest);
    }
  }
}

export const emoteSources = new EmoteSources();
