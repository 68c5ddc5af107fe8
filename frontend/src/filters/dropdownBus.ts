// The one-open-at-a-time rule of dropdowns and popovers: opening one sends the window event
// "vn:dropdown-open" with its id, and every other open one closes; the ids of the open ones
// are kept in a page-wide set, which the search views ask before taking Escape for their
// own. Page script thread.
import { useEffect, useId, useRef } from 'react';

export const DROPDOWN_OPEN_EVENT = 'vn:dropdown-open';

const openIds = new Set<string>();

/** Whether any dropdown or popover is open in this page. */
export function anyDropdownOpen(): boolean {
  return openIds.size > 0;
}

/**
 * Joins the rule while `open`: announces the opening once and calls `onOtherOpened` when
 * another one opens. Returns this dropdown's id.
 */
export function useOneOpen(open: boolean, onOtherOpened: () => void): string {
  const id = useId();
  const close = useRef(onOtherOpened);
  close.current = onOtherOpened;
  useEffect(() => {
    if (!open) return;
    openIds.add(id);
    window.dispatchEvent(new CustomEvent(DROPDOWN_OPEN_EVENT, { detail: id }));
    const onOpen = (e: Event) => {
      if ((e as CustomEvent<string>).detail !== id) close.current();
    };
    window.addEventListener(DROPDOWN_OPEN_EVENT, onOpen);
    return () => {
      openIds.delete(id);
      window.removeEventListener(DROPDOWN_OPEN_EVENT, onOpen);
    };
  }, [open, id]);
  return id;
}
