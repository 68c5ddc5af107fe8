// The checks of a new file name. On Linux the file system refuses an empty name, "." and
// "..", a slash, a NUL character and more than 255 bytes of UTF-8; Windows' own rules only
// warn, since the file works here but not for someone opening it on Windows. Pure functions.
import { PLATFORM } from '../theme/theme';

export type RenamePlatform = 'linux' | 'macos' | 'windows';
export const RENAME_PLATFORM: RenamePlatform = PLATFORM === 'mac' ? 'macos' : 'linux';

export interface NameCheck {
  error: string | null;
  warning: string | null;
}

/** The base name shown in the field: the current name without ".ext" (any case). */
export function baseName(name: string, extension: string): string {
  if (!extension) return name;
  const suffix = `.${extension}`;
  return name.toLowerCase().endsWith(suffix.toLowerCase()) ? name.slice(0, -suffix.length) : name;
}

/** The whole new name: the trimmed field with ".ext" unless it already ends with it. */
export function fullName(field: string, extension: string): string {
  const t = field.trim();
  if (!extension) return t;
  return t.toLowerCase().endsWith(`.${extension}`.toLowerCase()) ? t : `${t}.${extension}`;
}

const WINDOWS_CHARS = ['<', '>', ':', '"', '/', '\\', '|', '?', '*'];
const DEVICE_NAMES = new Set([
  'con',
  'prn',
  'aux',
  'nul',
  ...Array.from({ length: 9 }, (_, i) => `com${i + 1}`),
  ...Array.from({ length: 9 }, (_, i) => `lpt${i + 1}`),
]);

function windowsFinding(name: string): string | null {
  const found: string[] = [];
  for (const ch of name) if (WINDOWS_CHARS.includes(ch) && !found.includes(ch)) found.push(ch);
  if (found.length > 0) return `contains ${found.map((c) => `'${c}'`).join(' ')}, which Windows doesn't allow in file names`;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f]/.test(name)) return "contains a control character, which Windows doesn't allow";
  if (/[. ]$/.test(name)) return "ends with a dot or a space, which Windows doesn't allow";
  const stem = name.split('.')[0].toLowerCase();
  if (DEVICE_NAMES.has(stem)) return `is "${stem}", a device name reserved by Windows`;
  return null;
}

function nameLength(name: string, platform: RenamePlatform): number {
  return platform === 'linux' ? new TextEncoder().encode(name).length : [...name].length;
}

export function checkFileName(name: string, platform: RenamePlatform = RENAME_PLATFORM): NameCheck {
  const error = (text: string): NameCheck => ({ error: text, warning: null });
  if (name === '') return error('Enter a name');
  if (name === '.' || name === '..') return error(`"${name}" isn't a file name`);
  if (nameLength(name, platform) > 255) return error('File names are limited to 255 characters');
  if (name.includes('/')) return error("This name contains '/', which no file name can contain");
  if (name.includes('\u0000')) return error('This name contains a NUL character, which no file name can contain');
  const finding = windowsFinding(name);
  if (!finding) return { error: null, warning: null };
  if (platform === 'windows') return error(`This name ${finding}.`);
  return { error: null, warning: `This name ${finding}. It works here, but not for anyone opening these files on Windows.` };
}
