// How a menu or a popover of the page goes away: a press anywhere outside it
// (and outside the button that opens it) or the Escape key closes it. Escape
// closes only the menu: the page's own use of the key (leaving full screen,
// closing the chat panel) waits for the next press.

import { useEffect, useRef, type RefObject } from "react";

// What counts as inside: an element held by a ref, or every element matching a
// selector (the buttons elsewhere on the page that open and close the panel).
export type DismissInside = RefObject<HTMLElement | null> | string;

export function useDismiss(open: boolean, close: () => void, inside: DismissInside[]) {
  const latest = useRef({ close, inside });
  latest.current = { close, inside };
  useEffect(() => {
    if (!open) return undefined;
    const within = (target: EventTarget | null) =>
      target instanceof Node &&
      latest.current.inside.some((part) => {
        if (typeof part !== "string") return part.current?.contains(target) ?? false;
        const element = target instanceof Element ? target : target.parentElement;
        return element?.closest(part) != null;
      });
    const onPointerDown = (e: PointerEvent) => {
      if (!within(e.target)) latest.current.close();
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      latest.current.close();
    };
    // Capture: a press that another handler stops still closes the menu, and
    // Escape reaches the menu before the page's own key handler.
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, [open]);
}
