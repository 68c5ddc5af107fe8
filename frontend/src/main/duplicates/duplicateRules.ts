// The duplicates view's rules without the view: group keys and keepers, wasted sizes, the
// lists a tab shows (filters and sorts), what may be selected, the texts of sizes, ages, paths,
// scan failures and trash outcomes, and the stored excluded set. Pure functions, called from
// the page's thread only.
import { sha256Hex } from './sha256';

// Sizes read as the status bar writes them.
export { formatIndexSize as formatSize } from '../shell/watcherStatus';

export interface DuplicateFile {
  path: string;
  filename: string;
  extension: string;
  size_bytes: number;
  modified_at: string;
}

export interface DuplicateGroup {
  files: DuplicateFile[];
  count: number;
  match_type: 'identical' | 'near' | string;
  similarity: number;
  similarity_band?: string | null;
}

/** One group with what is computed once per scan result. */
export interface ScannedGroup {
  group: DuplicateGroup;
  key: string;
  /** The SHA-256 (hex) of `key`: what the excluded set stores. */
  hash: string;
  keeper: string;
  wasted: number;
}

export type ScanMode = 'strict' | 'loose';
export const SCAN_THRESHOLDS: Readonly<Record<ScanMode, number>> = Object.freeze({ strict: 0.95, loose: 0.85 });

export const SIMILARITY_FILTERS: ReadonlyArray<{ label: string; value: number }> = Object.freeze([
  { label: 'All', value: 0 },
  { label: 'Likely+', value: 0.93 },
  { label: 'Very similar only', value: 0.97 },
]);

export type SortKey = 'wasted' | 'count' | 'name' | 'sim_high' | 'sim_low';
const BASE_SORTS: ReadonlyArray<{ value: SortKey; label: string }> = [
  { value: 'wasted', label: 'Wasted size' },
  { value: 'count', label: 'File count' },
  { value: 'name', label: 'Name' },
];
const NEAR_SORTS: ReadonlyArray<{ value: SortKey; label: string }> = [
  { value: 'sim_high', label: 'Similarity (highest)' },
  { value: 'sim_low', label: 'Similarity (lowest)' },
];
export function sortOptions(near: boolean): ReadonlyArray<{ value: SortKey; label: string }> {
  return near ? [...BASE_SORTS, ...NEAR_SORTS] : BASE_SORTS;
}

export const PAGE_OF_CARDS = 150;
export const EXCLUDED_KEY = 'vantorel_excluded_duplicates';

function isDuplicateFile(v: unknown): v is DuplicateFile {
  if (typeof v !== 'object' || v === null) return false;
  const f = v as Record<string, unknown>;
  return typeof f.path === 'string' && typeof f.filename === 'string' && typeof f.size_bytes === 'number';
}

/** The groups of a `find_all_duplicates` answer; malformed groups and files are left out. */
export function groupsOfAnswer(answer: unknown): DuplicateGroup[] {
  const groups = (answer as { groups?: unknown } | null)?.groups;
  if (!Array.isArray(groups)) return [];
  const out: DuplicateGroup[] = [];
  for (const g of groups) {
    if (typeof g !== 'object' || g === null) continue;
    const r = g as Record<string, unknown>;
    const files = Array.isArray(r.files)
      ? r.files.filter(isDuplicateFile).map((f) => ({
          ...f,
          extension: typeof f.extension === 'string' ? f.extension : '',
          modified_at: typeof f.modified_at === 'string' ? f.modified_at : '',
        }))
      : [];
    if (files.length < 2) continue;
    out.push({
      files,
      count: typeof r.count === 'number' ? r.count : files.length,
      match_type: typeof r.match_type === 'string' ? r.match_type : 'identical',
      similarity: typeof r.similarity === 'number' ? r.similarity : 1,
      similarity_band: typeof r.similarity_band === 'string' ? r.similarity_band : null,
    });
  }
  return out;
}

export function duplicateGroupKey(group: DuplicateGroup): string {
  return group.files
    .map((f) => f.path)
    .sort()
    .join('|');
}

function timeOf(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

/** The newest copy; on equal times the larger one; on equal sizes too, the first listed. */
export function keeperOf(files: readonly DuplicateFile[]): DuplicateFile {
  let keeper = files[0];
  for (const f of files.slice(1)) {
    const a = timeOf(f.modified_at);
    const b = timeOf(keeper.modified_at);
    if (a > b || (a === b && f.size_bytes > keeper.size_bytes)) keeper = f;
  }
  return keeper;
}

export function scanned(groups: readonly DuplicateGroup[]): ScannedGroup[] {
  return groups.map((group) => {
    const key = duplicateGroupKey(group);
    const keeper = keeperOf(group.files);
    const wasted = group.files.reduce((sum, f) => (f === keeper ? sum : sum + f.size_bytes), 0);
    return { group, key, hash: sha256Hex(key), keeper: keeper.path, wasted };
  });
}

/** The keeper paths of the groups not excluded: protected in every group. */
export function keepersOf(visible: readonly ScannedGroup[]): Set<string> {
  return new Set(visible.map((g) => g.keeper));
}

export function isSelectable(path: string, group: ScannedGroup, keepers: ReadonlySet<string>): boolean {
  return path !== group.keeper && !keepers.has(path);
}

export interface ListFilters {
  names: string;
  extensions: readonly string[];
  minSimilarity: number;
  sort: SortKey;
  near: boolean;
}

export function shownGroups(list: readonly ScannedGroup[], f: ListFilters): ScannedGroup[] {
  const exts = new Set(f.extensions.map((e) => e.toLowerCase()));
  const needle = f.names.trim().toLowerCase();
  const kept = list.filter(
    (g) =>
      (exts.size === 0 || g.group.files.some((file) => exts.has(file.extension.toLowerCase()))) &&
      (needle === '' || g.group.files[0].filename.toLowerCase().includes(needle)) &&
      (!f.near || g.group.similarity >= f.minSimilarity),
  );
  const by: Record<SortKey, (a: ScannedGroup, b: ScannedGroup) => number> = {
    wasted: (a, b) => b.wasted - a.wasted,
    count: (a, b) => b.group.count - a.group.count,
    name: (a, b) => a.group.files[0].filename.localeCompare(b.group.files[0].filename),
    sim_high: (a, b) => b.group.similarity - a.group.similarity,
    sim_low: (a, b) => a.group.similarity - b.group.similarity,
  };
  return kept.sort(by[f.sort]);
}

export function extensionOptions(list: readonly ScannedGroup[]): string[] {
  const all = new Set<string>();
  for (const g of list) for (const f of g.group.files) if (f.extension !== '') all.add(f.extension.toLowerCase());
  return Array.from(all).sort();
}

export function similarityCounts(list: readonly ScannedGroup[]): number[] {
  return SIMILARITY_FILTERS.map((s) => list.filter((g) => g.group.similarity >= s.value).length);
}

export interface MatchBadge {
  label: string;
  color: string;
}

export function matchBadge(group: DuplicateGroup): MatchBadge {
  if (group.match_type !== 'near') return { label: 'IDENTICAL', color: 'var(--accent-text)' };
  const band =
    group.similarity_band ??
    (group.similarity >= 0.97 ? 'very_high' : group.similarity >= 0.93 ? 'high' : 'medium');
  if (band === 'very_high') return { label: 'Very similar', color: 'var(--danger-text)' };
  if (band === 'high') return { label: 'Likely similar', color: '#F97316' };
  return { label: 'Possibly similar', color: '#D97706' };
}

/** The trash set: selected paths of the current list's groups, without any keeper. */
export function trashSet(selected: ReadonlySet<string>, list: readonly ScannedGroup[], keepers: ReadonlySet<string>) {
  const sizes = new Map<string, number>();
  for (const g of list) {
    for (const f of g.group.files) {
      if (selected.has(f.path) && f.path !== g.keeper && !keepers.has(f.path)) sizes.set(f.path, f.size_bytes);
    }
  }
  let bytes = 0;
  for (const s of sizes.values()) bytes += s;
  return { paths: Array.from(sizes.keys()), bytes };
}

/** "Today", "Yesterday", "Nd ago" below 30 days, else the local date; no date: as it is. */
export function formatAge(modifiedAt: string, now: Date = new Date()): string {
  const t = Date.parse(modifiedAt);
  if (Number.isNaN(t)) return modifiedAt;
  const days = Math.floor((now.getTime() - t) / 86_400_000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 30) return `${days}d ago`;
  return new Date(t).toLocaleDateString();
}

export function shortenPath(path: string): string {
  const p = path.replace(/\\/g, '/');
  if (p.length <= 50) return p;
  const parts = p.split('/').filter((s) => s !== '');
  const name = parts[parts.length - 1] ?? '';
  const folders = parts.slice(-3, -1);
  return `.../${folders.join('/')}/${name}`;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The alert of a failed scan; null for a refusal that a running scan gives. */
export function scanErrorText(error: unknown): string | null {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text.startsWith('task_already_running:')) return null;
  if (text.startsWith('mode_blocked:')) {
    const mode = text.slice('mode_blocked:'.length).trim();
    return `Duplicate scans are paused in ${mode.charAt(0).toUpperCase()}${mode.slice(1)} mode.`;
  }
  return `Couldn't scan for duplicates: ${text.slice(0, 160)}`;
}

export interface TrashOutcome {
  trashed: number;
  failed: number;
  failures: Array<{ path: string; reason: string }>;
}

export function outcomeOfAnswer(answer: unknown, asked: number): TrashOutcome {
  const a = (answer ?? {}) as Record<string, unknown>;
  const failures = Array.isArray(a.failures)
    ? a.failures
        .filter((f): f is { path: string; reason: string } => typeof f?.path === 'string')
        .map((f) => ({ path: f.path, reason: typeof f.reason === 'string' ? f.reason : '' }))
    : [];
  const failed = typeof a.failed === 'number' ? a.failed : failures.length;
  const trashed = typeof a.trashed === 'number' ? a.trashed : Math.max(0, asked - failed);
  return { trashed, failed, failures };
}

export function outcomeLine(o: TrashOutcome, trashWord: string): string {
  if (o.trashed === 0) {
    const what = o.failed === 1 ? 'the file' : `any of the ${o.failed} files`;
    return `Couldn't move ${what} to ${trashWord}`;
  }
  const moved = `Moved ${o.trashed} ${o.trashed === 1 ? 'file' : 'files'} to ${trashWord}`;
  return o.failed > 0 ? `${moved}, ${o.failed} could not be moved` : moved;
}

/** The stored excluded set (hashes of group keys); missing or unreadable: empty. */
export function readExcluded(storage: Storage | undefined = globalThis.localStorage): Set<string> {
  try {
    const raw = storage?.getItem(EXCLUDED_KEY);
    const v: unknown = raw ? JSON.parse(raw) : [];
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && /^[0-9a-f]{64}$/.test(x)) : []);
  } catch {
    return new Set();
  }
}

export function writeExcluded(set: ReadonlySet<string>, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(EXCLUDED_KEY, JSON.stringify(Array.from(set)));
  } catch (e) {
    console.warn('excluded duplicates not stored:', e);
  }
}

export const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tiff', 'tif']);
const CODE = new Set(['py', 'js', 'ts', 'tsx', 'jsx', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'cs', 'rb', 'php']);
const AUDIO = new Set(['mp3', 'flac', 'wav', 'aac', 'ogg', 'wma', 'm4a']);
const VIDEO = new Set(['mp4', 'mkv', 'avi', 'mov', 'wmv', 'webm', 'flv']);
const DOCS = new Set(['pdf', 'docx', 'doc', 'xlsx', 'xls', 'pptx', 'ppt', 'txt', 'md', 'csv', 'rtf', 'epub']);

export type FileKind = 'image' | 'code' | 'audio' | 'video' | 'document' | 'file';
export function fileKind(extension: string): FileKind {
  const e = extension.toLowerCase();
  if (IMAGE_EXTENSIONS.has(e)) return 'image';
  if (CODE.has(e)) return 'code';
  if (AUDIO.has(e)) return 'audio';
  if (VIDEO.has(e)) return 'video';
  if (DOCS.has(e)) return 'document';
  return 'file';
}
