// The fixed tables of the filter rows (type kinds, type-dropdown categories, search modes)
// and the pure rules over the filter object: which kind a file-type list is, how many
// filters are set, each active filter's chip label, and what the type dropdown shows and
// sets. Shared by the overlay and the main window's search view.
import type { Filters } from '../theme/theme';
import { localDay, sizeText } from './filterFormat';

export type KindValue = 'all' | 'documents' | 'images' | 'videos' | 'audio';

export const TYPE_KINDS: ReadonlyArray<{ value: KindValue; label: string; extensions: readonly string[] }> = [
  { value: 'all', label: 'All', extensions: [] },
  {
    value: 'documents',
    label: 'Documents',
    extensions: ['pdf', 'docx', 'doc', 'xlsx', 'xls', 'pptx', 'ppt', 'odt', 'ods', 'odp', 'txt', 'md', 'rtf', 'csv', 'epub'],
  },
  { value: 'images', label: 'Images', extensions: ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'svg', 'webp', 'tiff', 'heic'] },
  { value: 'videos', label: 'Videos', extensions: ['mp4', 'mkv', 'avi', 'mov', 'wmv', 'webm', 'flv'] },
  { value: 'audio', label: 'Audio', extensions: ['mp3', 'flac', 'wav', 'aac', 'ogg', 'wma', 'm4a', 'opus'] },
];

const kindList = (v: KindValue) => TYPE_KINDS.find((k) => k.value === v)!.extensions;

export const TYPE_CATEGORIES: ReadonlyArray<{ value: string; label: string; color: string; extensions: readonly string[] }> = [
  { value: '_cat:documents', label: 'Documents', color: '#3B82F6', extensions: kindList('documents') },
  {
    value: '_cat:code',
    label: 'Code',
    color: '#10B981',
    extensions: ['py', 'js', 'ts', 'tsx', 'jsx', 'rs', 'go', 'java', 'c', 'cpp', 'cs', 'rb', 'php', 'swift', 'kt', 'html', 'css', 'json', 'yaml', 'yml', 'sh', 'sql'],
  },
  { value: '_cat:images', label: 'Images', color: '#A855F7', extensions: kindList('images') },
  { value: '_cat:audio', label: 'Audio', color: '#F59E0B', extensions: kindList('audio') },
  { value: '_cat:video', label: 'Video', color: '#EF4444', extensions: kindList('videos') },
  { value: '_cat:email', label: 'Email', color: '#06B6D4', extensions: ['eml'] },
];

export interface SearchMode {
  value: string;
  label: string;
  subtitle: string;
  description: string;
  sample: string;
  color: string;
}

export const SEARCH_MODES: readonly SearchMode[] = [
  {
    value: 'hybrid',
    label: 'Hybrid',
    subtitle: 'AI + keyword',
    description: 'The smart default. Combines all techniques and ranks the best result.',
    sample: 'Q4 budget proposal',
    color: '#5B7FFF',
  },
  {
    value: 'semantic',
    label: 'Semantic',
    subtitle: 'meaning-based',
    description: 'Finds files by concept, not exact words. Great for natural language.',
    sample: 'vacation photos in Italy',
    color: '#A78BFA',
  },
  {
    value: 'keyword',
    label: 'Keyword',
    subtitle: 'exact words',
    description: 'Classic full-text search. Use when you remember specific terms.',
    sample: 'renew lease',
    color: '#22C55E',
  },
  {
    value: 'exact',
    label: 'Exact',
    subtitle: 'literal phrase',
    description: 'Strict substring match. Use for exact phrases like log messages.',
    sample: '"TODO: review"',
    color: '#F59E0B',
  },
];

/** The mode's table row; an unknown mode reads as Hybrid. */
export function searchMode(value: string): SearchMode {
  return SEARCH_MODES.find((m) => m.value === value) ?? SEARCH_MODES[0];
}

/** The example line of a mode. */
export function modeExample(m: SearchMode): string {
  return `Try: ${m.sample.startsWith('"') ? m.sample : `"${m.sample}"`}`;
}

const sameSet = (a: readonly string[], b: readonly string[]) => a.length === b.length && b.every((x) => a.includes(x));

/** The kind a file-type list forms: "all" when empty, the kind of the same members in any
 * order, else null (a selection of the user's own). */
export function kindOf(fileTypes: readonly string[]): KindValue | null {
  if (fileTypes.length === 0) return 'all';
  return TYPE_KINDS.find((k) => k.value !== 'all' && sameSet(k.extensions, fileTypes))?.value ?? null;
}

export function isImagesKind(fileTypes: readonly string[]): boolean {
  return kindOf(fileTypes) === 'images';
}

/** How many filters other than the mode and the file types are set. */
export function activeFilterCount(f: Filters): number {
  const set = (v: unknown) => v !== null && v !== undefined && v !== '';
  return [
    f.scopes.length > 0 || (set(f.scope) && f.scope !== 'all'),
    set(f.dateFrom) || set(f.dateTo),
    set(f.sizeMin) || set(f.sizeMax),
    set(f.camera),
    set(f.hasGps),
    set(f.artist),
    set(f.album),
    set(f.yearFrom) || set(f.yearTo),
    set(f.author),
    set(f.pageCountMin) || set(f.pageCountMax),
    set(f.hasOcr),
    f.excludePatterns.length > 0,
  ].filter(Boolean).length;
}

const lastSegment = (p: string) => {
  const parts = p.replace(/\\/g, '/').split('/').filter((s) => s !== '');
  return parts[parts.length - 1] ?? p;
};

/** Up to `max` items joined by ", "; with more, the first max−1, " +" and the rest's count. */
function listText(items: readonly string[], max: number): string {
  if (items.length <= max) return items.join(', ');
  return `${items.slice(0, max - 1).join(', ')} +${items.length - (max - 1)}`;
}

function rangeText<T>(lo: T | null, hi: T | null, show: (v: T) => string, below: string, above: string, sep = '–'): string | null {
  if (lo !== null && hi !== null) return `${show(lo)}${sep}${show(hi)}`;
  if (hi !== null) return `${below}${show(hi)}`;
  if (lo !== null) return `${above}${show(lo)}`;
  return null;
}

/** The filter keys a chip clears. */
export type ChipId = 'fileTypes' | 'folders' | 'date' | 'size' | 'camera' | 'gps' | 'artist' | 'album' | 'year' | 'author' | 'pages' | 'ocr' | 'exclude';

export interface FilterChip {
  id: ChipId;
  label: string;
  clears: Partial<Filters>;
}

/** One chip per set filter, in display order. With `showAdvanced` off, a file-type list that
 * forms a kind is left to the type chips. */
export function activeFilterChips(f: Filters, showAdvanced: boolean): FilterChip[] {
  const chips: FilterChip[] = [];
  const kind = kindOf(f.fileTypes);
  if (f.fileTypes.length > 0 && !(kind !== null && !showAdvanced)) {
    const label = kind !== null ? TYPE_KINDS.find((k) => k.value === kind)!.label : listText(f.fileTypes.map((e) => `.${e}`), 3);
    chips.push({ id: 'fileTypes', label, clears: { fileTypes: [] } });
  }
  if (f.scopes.length > 0) {
    chips.push({ id: 'folders', label: `📁 ${listText(f.scopes.map(lastSegment), 2)}`, clears: { scopes: [], scope: null } });
  } else if (f.scope && f.scope !== 'all') {
    chips.push({ id: 'folders', label: `📁 ${lastSegment(f.scope)}`, clears: { scope: null } });
  }
  const date = rangeText(f.dateFrom ? localDay(f.dateFrom) : null, f.dateTo ? localDay(f.dateTo) : null, (d) => d, 'Until ', 'Since ', ' → ');
  if (date !== null) {
    const suffix = f.dateField && f.dateField !== 'modified' ? ` (${f.dateField})` : '';
    chips.push({ id: 'date', label: date + suffix, clears: { dateFrom: null, dateTo: null } });
  }
  const size = rangeText(f.sizeMin, f.sizeMax, (b) => sizeText(b, false), '< ', '> ');
  if (size !== null) chips.push({ id: 'size', label: size, clears: { sizeMin: null, sizeMax: null } });
  if (f.camera) chips.push({ id: 'camera', label: `📷 ${f.camera}`, clears: { camera: null } });
  if (f.hasGps) chips.push({ id: 'gps', label: `${f.hasGps === 'yes' ? 'Has' : 'No'} GPS`, clears: { hasGps: null } });
  if (f.artist) chips.push({ id: 'artist', label: `🎤 ${f.artist}`, clears: { artist: null } });
  if (f.album) chips.push({ id: 'album', label: `💿 ${f.album}`, clears: { album: null } });
  const year = rangeText(f.yearFrom, f.yearTo, String, 'Until ', 'Since ');
  if (year !== null) chips.push({ id: 'year', label: year, clears: { yearFrom: null, yearTo: null } });
  if (f.author) chips.push({ id: 'author', label: `✍ ${f.author}`, clears: { author: null } });
  const pages = rangeText(f.pageCountMin, f.pageCountMax, String, '< ', '> ');
  if (pages !== null) chips.push({ id: 'pages', label: `${pages} pages`, clears: { pageCountMin: null, pageCountMax: null } });
  if (f.hasOcr) chips.push({ id: 'ocr', label: `${f.hasOcr === 'yes' ? 'Has' : 'No'} OCR`, clears: { hasOcr: null } });
  if (f.excludePatterns.length > 0) {
    chips.push({ id: 'exclude', label: `⊘ ${f.excludePatterns.length} excluded`, clears: { excludePatterns: [] } });
  }
  return chips;
}

/** An extension as the filter keeps it: trimmed, lower-case, without a leading dot. */
export function normaliseExtension(value: string): string {
  return value.trim().toLowerCase().replace(/^\.+/, '');
}

/** The values the type dropdown shows as selected: each category all of whose extensions
 * are in the list, then every file type no selected category covers. */
export function typeDropdownSelection(fileTypes: readonly string[]): string[] {
  const cats = TYPE_CATEGORIES.filter((c) => c.extensions.every((e) => fileTypes.includes(e)));
  const covered = new Set(cats.flatMap((c) => c.extensions));
  return [...cats.map((c) => c.value), ...fileTypes.filter((e) => !covered.has(e))];
}

/** The file-type list a type-dropdown change sets: categories expanded to their extensions,
 * other values normalised, blanks and duplicates dropped. */
export function fileTypesFromDropdown(values: readonly string[]): string[] {
  const out: string[] = [];
  for (const v of values) {
    const cat = TYPE_CATEGORIES.find((c) => c.value === v);
    for (const e of cat ? cat.extensions : [normaliseExtension(v)]) {
      if (e !== '' && !out.includes(e)) out.push(e);
    }
  }
  return out;
}
