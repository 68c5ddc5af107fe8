// What every page shares about its platform and its look: the platform words (chosen once per
// page from the browser's platform string), the default hot keys and search filters, display
// labels, and applying and reading the colour theme. The page's theme lives in the document
// root's classes and, for the next page's first paint, in local storage under "vn:theme".
// Runs on the page's script thread.

export type Platform = 'mac' | 'linux';

/** macOS when the platform or user-agent text names a Mac or an iOS device; Linux otherwise. */
export function detectPlatform(text: string): Platform {
  return /mac|iphone|ipad|ipod/i.test(text) ? 'mac' : 'linux';
}

function pagePlatformText(): string {
  if (typeof navigator === 'undefined') return '';
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData;
  return [data?.platform, navigator.platform, navigator.userAgent].filter(Boolean).join(' ');
}

/** This page's platform, fixed for its life. */
export const PLATFORM: Platform = detectPlatform(pagePlatformText());
export const IS_MAC = PLATFORM === 'mac';

export interface PlatformWords {
  /** The primary modifier as text ("Cmd" / "Ctrl"). */
  primaryModifier: string;
  /** The primary modifier as it is drawn on a key cap. */
  primaryModifierSymbol: string;
  trashName: string;
  /** Where the status icon lives ("menu bar" / "tray"). */
  statusIconPlace: string;
  defaultSearchHotkey: string;
  defaultModeToggleHotkey: string;
}

export const PLATFORM_WORDS: Readonly<Record<Platform, PlatformWords>> = Object.freeze({
  mac: {
    primaryModifier: 'Cmd',
    primaryModifierSymbol: '⌘',
    trashName: 'Trash',
    statusIconPlace: 'menu bar',
    defaultSearchHotkey: 'Alt+Space',
    defaultModeToggleHotkey: 'Alt+Shift+Space',
  },
  // What the back end registers when no hot key is stored.
  linux: {
    primaryModifier: 'Ctrl',
    primaryModifierSymbol: 'Ctrl',
    trashName: 'Trash',
    statusIconPlace: 'tray',
    defaultSearchHotkey: 'Alt+Space',
    defaultModeToggleHotkey: 'Alt+Shift+Space',
  },
});

export const WORDS: PlatformWords = PLATFORM_WORDS[PLATFORM];

export type ModifierName = 'ctrl' | 'shift' | 'alt' | 'meta';

const MODIFIER_LABELS: Readonly<Record<Platform, Record<ModifierName, string>>> = {
  mac: { ctrl: '⌃', shift: '⇧', alt: '⌥', meta: '⌘' },
  linux: { ctrl: 'Ctrl', shift: 'Shift', alt: 'Alt', meta: 'Super' },
};

/** The label of a modifier key on `platform`. */
export function modifierLabel(key: ModifierName, platform: Platform = PLATFORM): string {
  return MODIFIER_LABELS[platform][key];
}

interface ModifierState {
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The Command key on macOS, the Control key elsewhere. */
export function isPrimaryModifier(e: ModifierState, platform: Platform = PLATFORM): boolean {
  return platform === 'mac' ? e.metaKey : e.ctrlKey;
}

/** Whether the key that keeps the overlay open is held: "alt" means Alt, anything else Shift. */
export function isKeepOpenModifier(e: ModifierState, setting: string | null | undefined): boolean {
  return setting === 'alt' ? e.altKey : e.shiftKey;
}

export type Theme = 'light' | 'dark' | 'system';
const THEME_KEY = 'vn:theme';

function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark' || value === 'system';
}

/** Sets the root's theme class ("dark", "light", or none to follow the system) and keeps the
 * choice for the next page's first paint. */
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  root.classList.remove('dark', 'light');
  if (theme === 'dark' || theme === 'light') root.classList.add(theme);
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage may be unavailable; the page keeps its theme for this load.
  }
}

/** The theme the last page kept; "system" when none or an unknown value was kept. */
export function readStoredTheme(): Theme {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    return isTheme(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

/** The search-filter object sent with every search; key order is the back end's. */
export const DEFAULT_FILTERS = Object.freeze({
  mode: 'hybrid' as string,
  scope: null as string | null,
  scopes: [] as string[],
  fileTypes: [] as string[],
  excludePatterns: [] as string[],
  dateFrom: null as string | null,
  dateTo: null as string | null,
  dateField: 'modified' as string,
  sizeMin: null as number | null,
  sizeMax: null as number | null,
  camera: null as string | null,
  hasGps: null as string | null,
  artist: null as string | null,
  album: null as string | null,
  yearFrom: null as number | null,
  yearTo: null as number | null,
  author: null as string | null,
  pageCountMin: null as number | null,
  pageCountMax: null as number | null,
  hasOcr: null as string | null,
});
export type Filters = { -readonly [K in keyof typeof DEFAULT_FILTERS]: (typeof DEFAULT_FILTERS)[K] };

/** A fresh, unshared copy of the default filters. */
export function defaultFilters(): Filters {
  return structuredClone({ ...DEFAULT_FILTERS }) as Filters;
}

export const MODE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  active: 'Active',
  performance: 'Performance',
  gaming: 'Gaming',
});

export const TASK_LABELS: Readonly<Record<string, string>> = Object.freeze({
  backfill_captions: 'Add AI captions',
  reindex_scanned_pdfs: 'Re-index scanned PDFs',
  scrub_blip_artifacts: 'Clean AI image captions',
  find_duplicates: 'Find duplicates',
  model_reload: 'Model reload',
  regenerate_summaries: 'Regenerate AI summaries',
});
