// The preview key of a result list. The system previewer it opens exists on macOS only; on
// Linux no key is claimed and the key goes on to the page. Page script thread.
import { quickLookFile } from '../commandClient';
import { PLATFORM, type Platform } from '../theme/theme';

type KeyPress = Pick<
  KeyboardEvent,
  'key' | 'metaKey' | 'ctrlKey' | 'altKey' | 'target' | 'preventDefault'
>;

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable;
}

/** Opens the system preview of `path` for Command+Y, or for Space outside a text field;
 * returns whether the key was taken. */
export function handleQuickLookKey(e: KeyPress, path: string | null | undefined, platform: Platform = PLATFORM): boolean {
  if (platform !== 'mac' || !path) return false;
  const commandY = e.metaKey && !e.ctrlKey && !e.altKey && (e.key === 'y' || e.key === 'Y');
  const space = e.key === ' ' && !e.metaKey && !e.ctrlKey && !e.altKey && !inTextField(e.target);
  if (!commandY && !space) return false;
  e.preventDefault();
  quickLookFile(path).catch(() => {});
  return true;
}
