// The search overlay's key map, taken on the window after the focused control had its turn:
// what a key press means given the focused element, the help panel, command mode and open
// dropdowns. Also the page-wide help keys. Pure functions; the overlay runs the result.
import { isKeepOpenModifier, isPrimaryModifier } from '../theme/theme';
import { isTextEntry, ownsArrowKeys, ownsEnter, ownsSpace } from './focusScopes';

type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'> & { target: EventTarget | null };

export type OverlayKeyAction =
  | { kind: 'close-help' }
  | { kind: 'dismiss' }
  | { kind: 'quick-look' }
  | { kind: 'move'; by: 1 | -1 }
  | { kind: 'enter'; keepOpen: boolean }
  | { kind: 'none' };

export interface OverlayKeyState {
  helpOpen: boolean;
  commandMode: boolean;
  dropdownOpen: boolean;
  keepOpenModifier: string;
}

const asElement = (t: EventTarget | null): Element | null => (t instanceof Element ? t : null);

/** The overlay's reading of a key press, in the order of its rules: help first, then command
 * mode, the preview key, the arrows, Escape and Enter. A "quick-look" answer is only a
 * candidate: the overlay asks the preview key's handler, and a key it leaves is "none". */
export function overlayKeyAction(e: KeyPress, s: OverlayKeyState): OverlayKeyAction {
  const focused = asElement(e.target);
  if (e.key === 'Escape' && s.helpOpen) return { kind: 'close-help' };
  if (s.commandMode) return e.key === 'Escape' && !s.dropdownOpen ? { kind: 'dismiss' } : { kind: 'none' };
  if ((e.key === ' ' && ownsSpace(focused)) || (e.key !== ' ' && e.metaKey && (e.key === 'y' || e.key === 'Y'))) {
    return { kind: 'quick-look' };
  }
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && ownsArrowKeys(focused)) {
    return { kind: 'move', by: e.key === 'ArrowDown' ? 1 : -1 };
  }
  if (e.key === 'Escape') return s.dropdownOpen ? { kind: 'none' } : { kind: 'dismiss' };
  if (e.key === 'Enter' && ownsEnter(focused)) return { kind: 'enter', keepOpen: isKeepOpenModifier(e, s.keepOpenModifier) };
  return { kind: 'none' };
}

/** Whether a press opens the help panel: the command key with "/" anywhere, "?" (or Shift
 * with "/") unless typed into a text field. */
export function opensHelp(e: KeyPress): boolean {
  if (e.key === '/' && (isPrimaryModifier(e) || e.ctrlKey)) return true;
  const question = e.key === '?' || (e.key === '/' && e.shiftKey);
  return question && !isTextEntry(asElement(e.target));
}
