// Keeps the keyboard inside a dialog while it is open: the focus moves into it, Tab and
// Shift+Tab wrap around its controls, Escape closes it, and on closing the focus returns to
// where it was. The listener is the dialog's own and ends with it.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button',
  'input',
  'select',
  'textarea',
  '[tabindex]',
  '[contenteditable]:not([contenteditable="false"])',
].join(',');

/** The enabled, visible, tab-reachable elements inside `container`, in document order. */
export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.tabIndex < 0) return false;
    if (el.hidden || el.closest('[hidden],[aria-hidden="true"]')) return false;
    return true;
  });
}

export function useFocusTrap<T extends HTMLElement = HTMLDivElement>({
  active,
  onEscape,
}: {
  active: boolean;
  onEscape?: () => void;
}): RefObject<T | null> {
  const ref = useRef<T | null>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const container = ref.current;
    if (!active || !container) return;
    const doc = container.ownerDocument;
    const previous = doc.activeElement as HTMLElement | null;
    const first =
      container.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(container)[0] ?? null;
    if (first) {
      first.focus();
    } else {
      container.tabIndex = -1;
      container.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        // The dialog owns Escape: the page's key map behind it never sees it.
        e.stopPropagation();
        e.preventDefault();
        escape.current?.();
        return;
      }
      if (e.key !== 'Tab') return;
      e.preventDefault();
      const items = focusableIn(container);
      if (items.length === 0) {
        container.focus();
        return;
      }
      const at = items.indexOf(doc.activeElement as HTMLElement);
      let next: number;
      if (at < 0) next = e.shiftKey ? items.length - 1 : 0;
      else next = (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
      items[next].focus();
    };
    doc.addEventListener('keydown', onKey, true);
    return () => {
      doc.removeEventListener('keydown', onKey, true);
      if (previous && previous !== doc.body && previous.isConnected) previous.focus();
    };
  }, [active]);

  return ref;
}
