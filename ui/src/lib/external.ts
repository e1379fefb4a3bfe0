// Opening an outside link: with the desktop's default handler, or, when the
// shell refuses, in a new browsing context. Nothing is reported either way.

import * as native from "./native";

export interface LinkOpeners {
  shellOpen: (url: string) => Promise<void>;
  windowOpen: (url: string, target: string) => unknown;
}

const defaultOpeners: LinkOpeners = {
  shellOpen: (url) => native.openExternal(url),
  windowOpen: (url, target) => window.open(url, target),
};

export async function openExternalUrl(url: string, openers: LinkOpeners = defaultOpeners): Promise<void> {
  try {
    await openers.shellOpen(url);
  } catch {
    try {
      openers.windowOpen(url, "_blank");
    } catch {
      // Nothing else to try.
    }
  }
}

// The addresses the page links to.
export const KICK_DOMAIN = "kick.com";
export const KICK_WEB_ROOT = "https://kick.com";
export const UPDATE_SERVER_HOST = "updates.vantorel.app";
export const LANDING_PAGE_URL = "https://updates.vantorel.app/static/vantorel-landing/";
export const SOURCE_CODE_URL = "https://github.com/vantorel/vantorel";
export const MAKER_NAME = "Vantorel geliştiricileri";
