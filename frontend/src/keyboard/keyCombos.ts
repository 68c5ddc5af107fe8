// Key combinations as the settings store them ("Ctrl+Shift+K"): reading one from a key press,
// parsing and checking the text, and formatting it with the platform's key labels. Pure
// functions.
import { PLATFORM, PLATFORM_WORDS, modifierLabel, type Platform } from '../theme/theme';

export const KEY_NAMES: Readonly<Record<string, string>> = Object.freeze({
  ' ': 'Space',
  Spacebar: 'Space',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Escape: 'Esc',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  Enter: 'Enter',
  Tab: 'Tab',
});

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS']);

type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>;

function keyPart(key: string): string {
  if (KEY_NAMES[key]) return KEY_NAMES[key];
  return key.length === 1 ? key.toUpperCase() : key;
}

/** The combination of a key press ("Ctrl+Shift+K"); none for a modifier pressed alone. */
export function comboFromKeyEvent(e: KeyPress): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  if (e.metaKey) parts.push('Super');
  parts.push(keyPart(e.key));
  return parts.join('+');
}

export interface ParsedCombo {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
  key: string;
}

const MODIFIER_WORDS: Readonly<Record<string, keyof Omit<ParsedCombo, 'key'>>> = {
  ctrl: 'ctrl',
  control: 'ctrl',
  shift: 'shift',
  alt: 'alt',
  option: 'alt',
  super: 'meta',
  meta: 'meta',
  win: 'meta',
  cmd: 'meta',
  command: 'meta',
};

/** The parts of a combination text; none when it has no key or two keys. */
export function parseCombo(text: string): ParsedCombo | null {
  const combo: ParsedCombo = { ctrl: false, shift: false, alt: false, meta: false, key: '' };
  const parts = text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  for (const part of parts) {
    const modifier = MODIFIER_WORDS[part.toLowerCase()];
    if (modifier) {
      combo[modifier] = true;
    } else {
      if (combo.key !== '') return null;
      combo.key = part.length === 1 ? part.toUpperCase() : part;
    }
  }
  return combo.key === '' ? null : combo;
}

/** The key caps of a combination in the platform's labels; an invalid text as one cap. */
export function comboParts(text: string, platform: Platform = PLATFORM): string[] {
  const c = parseCombo(text);
  if (!c) return [text];
  const parts: string[] = [];
  if (c.ctrl) parts.push(modifierLabel('ctrl', platform));
  if (c.shift) parts.push(modifierLabel('shift', platform));
  if (c.alt) parts.push(modifierLabel('alt', platform));
  if (c.meta) parts.push(modifierLabel('meta', platform));
  parts.push(c.key);
  return parts;
}

/** A combination for reading ("Alt + Space"); an invalid text unchanged. */
export function formatCombo(text: string, separator = ' + ', platform: Platform = PLATFORM): string {
  return parseCombo(text) ? comboParts(text, platform).join(separator) : text;
}

/** The default search hot key as one label ("⌥Space" on macOS, "Alt+Space" elsewhere). */
export function defaultHotkeyLabel(platform: Platform = PLATFORM): string {
  return comboParts(PLATFORM_WORDS[platform].defaultSearchHotkey, platform).join(platform === 'mac' ? '' : '+');
}
