// The first-run wizard's texts and figures, computed from what the back end reports: the scope
// step's cards and details, the model-download rows with their overall progress, the first
// search's live line and the hot key's key caps. Pure functions.
import type { HardwareInfo, ModelDownloadProgress, ModelRecord } from '../backend';
import { formatBytes } from '../models/modelStatus';

export const SPLASH_MS = 1300;
export const FINISH_DELAY_MS = 700;
export const ESTIMATE_DEBOUNCE_MS = 400;
export const BIG_SCOPE_FILES = 60_000;
export const LOW_MEMORY_MB = 12_288;

export const TYPE_GROUP_LABELS: Readonly<Record<string, string>> = {
  documents: 'Documents',
  images: 'Photos and screenshots',
  mail_books: 'Email and ebooks',
  code_config: 'Code and config',
  media: 'Audio and video',
};

export interface TypeGroup {
  id: string;
  label: string;
  default_on: boolean;
}

/** The type groups of `get_type_groups`; entries without an id are dropped. */
export function parseTypeGroups(list: unknown): TypeGroup[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((g) => {
    if (!g || typeof g !== 'object') return [];
    const r = g as Record<string, unknown>;
    if (typeof r.id !== 'string' || r.id === '') return [];
    return [{ id: r.id, label: typeof r.label === 'string' ? r.label : r.id, default_on: r.default_on === true }];
  });
}

export function typeGroupLabel(g: TypeGroup): string {
  return TYPE_GROUP_LABELS[g.id] ?? g.label;
}

/** "A", "A and B", "A, B and C". */
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

/** The last part of a path. */
export function folderName(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** The home-folder lookup's groups: the three defaults, and media while that group is on. */
export function homeLookupGroups(typeGroups: readonly string[] | undefined): string[] {
  const groups = ['documents', 'images', 'mail_books'];
  if (typeGroups?.includes('media')) groups.push('media');
  return groups;
}

export function isLowMemory(hw: HardwareInfo | null): boolean {
  const mb = hw?.total_ram_mb ?? 0;
  return mb > 0 && mb <= LOW_MEMORY_MB;
}

export function lowMemoryLine(totalMb: number): string {
  const gb = Math.max(1, Math.round(totalMb / 1024));
  return `This machine has ${gb} GB of memory, so home folders are the smoother start. Everything else can be added later from the Index page.`;
}

/** The home card's second line: null while looking up. */
export function homeCardText(roots: readonly string[] | null): string {
  if (roots === null) return 'Desktop, Documents, Downloads and Pictures.';
  if (roots.length === 0) return 'None of the standard folders were found for this account.';
  return `${joinNames(roots.map(folderName))}.`;
}

export interface ScopeEstimate {
  roots: string[];
  files_matched: number;
  files_skipped_by_type: number;
  dirs_excluded: number;
  capped: boolean;
}

export function parseEstimate(v: unknown): ScopeEstimate | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.files_matched !== 'number') return null;
  return {
    roots: Array.isArray(r.roots) ? r.roots.filter((x): x is string => typeof x === 'string') : [],
    files_matched: r.files_matched,
    files_skipped_by_type: typeof r.files_skipped_by_type === 'number' ? r.files_skipped_by_type : 0,
    dirs_excluded: typeof r.dirs_excluded === 'number' ? r.dirs_excluded : 0,
    capped: r.capped === true,
  };
}

/** The two detail lines of the whole-PC scope. */
export function wholePcDetails(
  estimate: ScopeEstimate | null,
  groupsKnown: boolean,
  locale?: string,
): { first: string; second: string } {
  if (estimate) {
    const first = `${estimate.capped ? 'More than' : 'About'} ${estimate.files_matched.toLocaleString(locale)} files to index`;
    const big = estimate.capped || estimate.files_matched >= BIG_SCOPE_FILES;
    const second = big
      ? 'That many files take hours to index and keep the machine busier meanwhile. Start with your home folders; everything else can be added later from the Index page.'
      : `${estimate.files_skipped_by_type} other files skipped by type · ${estimate.dirs_excluded} system folders left out · ${estimate.roots.join(', ')}`;
    return { first, second };
  }
  return {
    first: groupsKnown ? 'Counting your files…' : 'Counting starts when the types are loaded.',
    second:
      'System and program folders are left out. The count is an estimate; it stops after ten seconds on very large drives.',
  };
}

// The download step's rows.

export type DownloadRowKind = 'ready' | 'failed' | 'downloading' | 'loading' | 'lazy' | 'queued';
export interface DownloadRow {
  kind: DownloadRowKind;
  text: string;
  percent: number | null;
  bytes: string | null;
}

export function downloadRowStatus(
  model: ModelRecord,
  progress: ModelDownloadProgress | undefined,
  failed: boolean,
): DownloadRow {
  if (model.loaded) return { kind: 'ready', text: 'Ready', percent: null, bytes: null };
  if (failed || model.failed === true || (typeof model.error === 'string' && model.error !== ''))
    return { kind: 'failed', text: 'Failed', percent: null, bytes: null };
  if (progress && !progress.done) {
    if (progress.total > 0) {
      const percent = Math.min(99, Math.floor((progress.downloaded * 100) / progress.total));
      return {
        kind: 'downloading',
        text: `${percent}%`,
        percent,
        bytes: `${formatBytes(progress.downloaded)} / ${formatBytes(progress.total)}`,
      };
    }
    return { kind: 'downloading', text: 'Downloading', percent: null, bytes: `${formatBytes(progress.downloaded)} so far` };
  }
  if (model.on_disk) return { kind: 'loading', text: 'Loading', percent: null, bytes: null };
  if (model.lazy) return { kind: 'lazy', text: 'On first use', percent: null, bytes: null };
  return { kind: 'queued', text: 'Queued', percent: null, bytes: null };
}

export interface DownloadFigures {
  counted: number;
  ready: number;
  failed: number;
  done: number;
  expected: number;
  remaining: number;
  percent: number;
  indeterminate: boolean;
}

/** The overall figures over the rows of models that load at start (lazy ones are left out). */
export function downloadFigures(
  models: readonly ModelRecord[],
  progress: Readonly<Record<string, ModelDownloadProgress>>,
  rows: readonly DownloadRow[],
): DownloadFigures {
  let counted = 0;
  let ready = 0;
  let failed = 0;
  let done = 0;
  let expected = 0;
  let indeterminate = false;
  models.forEach((m, i) => {
    if (m.lazy) return;
    const row = rows[i];
    const p = progress[m.key];
    counted += 1;
    if (row.kind === 'ready') ready += 1;
    if (row.kind === 'failed') failed += 1;
    const rowExpected = p && p.total > 0 ? p.total : m.size_mb * 1_048_576;
    expected += rowExpected;
    if (row.kind === 'ready' || row.kind === 'loading' || p?.done === true || m.on_disk) done += rowExpected;
    else if (row.kind === 'downloading' && p) {
      done += Math.min(p.downloaded, rowExpected);
      if (!(p.total > 0)) indeterminate = true;
    }
  });
  const percent =
    counted > 0 && ready === counted ? 100 : expected > 0 ? Math.min(99, Math.floor((done * 100) / expected)) : 0;
  return { counted, ready, failed, done, expected, remaining: Math.max(0, expected - done), percent, indeterminate };
}

export function downloadStatusLine(f: DownloadFigures, lazyListed: boolean): string {
  if (f.counted === 0) return 'Checking what needs downloading.';
  if (f.failed > 0) return 'A download did not finish. Retry it above, or later in Settings → AI & Models.';
  if (f.ready === f.counted)
    return lazyListed ? 'All models ready. The AI assistant loads on first use.' : 'All models ready.';
  const left = f.indeterminate ? 'size still unknown' : `${formatBytes(f.remaining)} left`;
  return `${f.ready} of ${f.counted} ready, ${left}, keeps going in the background.`;
}

/** The progress summary beside the bar. */
export function downloadBarText(f: DownloadFigures): { label: string; bytes: string } {
  if (f.indeterminate) return { label: 'Downloading', bytes: `${formatBytes(f.done)} so far` };
  return { label: `${f.percent}%`, bytes: `${formatBytes(f.done)} / ${formatBytes(f.expected)}` };
}

// The first search and the hot key.

const IDLE_STAGES = new Set(['idle', 'complete', 'stopped']);

export function indexingRuns(stage: string): boolean {
  return !IDLE_STAGES.has(stage);
}

export function firstSearchLine(fileCount: number, indexing: boolean, locale?: string): string {
  if (fileCount > 0) return `${fileCount.toLocaleString(locale)} files searchable${indexing ? ', more arriving' : ''}`;
  return indexing ? 'Finding your files' : 'Nothing indexed yet';
}

/** A hot key's tokens as stored ("Alt+Space" → ["Alt", "Space"]). */
export function hotkeyTokens(hotkey: string): string[] {
  return hotkey
    .split('+')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}
