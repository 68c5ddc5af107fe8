// Page setup, run once per page before its first render: marks macOS on the document root,
// keeps the web view's own context menu to text fields, and stops the browser keys a desktop
// window must not act on (reload, print, save, find, history, caret browsing) while the
// page's own handlers still receive them. Runs on the page's script thread.
import { PLATFORM, type Platform } from './theme';

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea')) return true;
  const editable = target.closest('[contenteditable]');
  return editable instanceof HTMLElement && editable.isContentEditable;
}

const CTRL_LETTERS = new Set(['p', 's', 'u', 'o', 'j', 'f', 'g']);

/** Whether the web view's default action for this key press is one the page stops. The
 * tests use the Control key on every system. */
export function isBlockedBrowserKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey'>): boolean {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'F5' || key === 'F3' || key === 'F7') return true;
  if (e.ctrlKey && key === 'r') return true;
  if (e.ctrlKey && !e.altKey && CTRL_LETTERS.has(key)) return true;
  if (e.altKey && (key === 'ArrowLeft' || key === 'ArrowRight')) return true;
  return false;
}

/** Installs the page-wide listeners on `win`; returns a function that removes them. */
export function setupPage(win: Window = window, platform: Platform = PLATFORM): () => void {
  const root = win.document.documentElement;
  if (platform === 'mac') root.classList.add('platform-mac');
  const onContextMenu = (e: MouseEvent) => {
    if (!isEditable(e.target)) e.preventDefault();
  };
  // Capture phase: the default is stopped before any page handler runs, and the event goes
  // on to them unchanged.
  const onKeyDown = (e: KeyboardEvent) => {
    if (isBlockedBrowserKey(e)) e.preventDefault();
  };
  win.addEventListener('contextmenu', onContextMenu, true);
  win.addEventListener('keydown', onKeyDown, true);
  return () => {
    win.removeEventListener('contextmenu', onContextMenu, true);
    win.removeEventListener('keydown', onKeyDown, true);
    root.classList.remove('platform-mac');
  };
}
