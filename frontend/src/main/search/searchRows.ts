// The main search view's rules for the rows it shows: which rows show for the state of the
// search, their order (rows without a usable date or size go last, whichever the direction),
// similar-file hits as rows, the selection kept on the same file, the pinned preview tabs,
// and what the tier and the app mode allow. Pure functions.
import type { PerformanceInfo, SearchResult, SimilarHit } from '../../backend';
import type { SortDir, SortKey } from '../../filters/SortMenu';
import { DEFAULT_FILTERS, type Filters } from '../../theme/theme';

export const MAX_PINNED_TABS = 10;

/** The rows the list shows before sorting. `lastShown` is what it showed the render before.
 * Rows of an earlier query stay on screen (uncommitted, with the Enter hint) while the user
 * types a new one, unless `emptyUntilCommitted`, and while a search runs that has nothing new
 * yet. */
export function sourceRows(
  s: { query: string; results: readonly SearchResult[]; busy: boolean; emptyUntilCommitted?: boolean; committed?: boolean },
  lastShown: readonly SearchResult[],
): readonly SearchResult[] {
  if (s.query.trim() === '') return [];
  // The overlay shows nothing for a text that waits for Enter.
  if (s.emptyUntilCommitted && !s.committed && !s.busy) return [];
  if (s.busy && s.results.length === 0) return lastShown;
  return s.results;
}

function time(v: string | null | undefined): number | null {
  if (!v) return null;
  const t = new Date(v).getTime();
  return Number.isNaN(t) ? null : t;
}

/** A sorted copy; rows without the sort's value go last either way. */
export function sortRows(rows: readonly SearchResult[], by: SortKey, dir: SortDir): SearchResult[] {
  if (by === 'relevance') return [...rows];
  const key = (r: SearchResult): number | string | null => {
    if (by === 'date') return time(r.modified_at);
    if (by === 'indexed') return time(r.indexed_at);
    if (by === 'size') return typeof r.size_bytes === 'number' && Number.isFinite(r.size_bytes) ? r.size_bytes : null;
    return r.filename;
  };
  const sign = dir === 'asc' ? 1 : -1;
  return rows
    .map((r, i) => ({ r, i, k: key(r) }))
    .sort((a, b) => {
      if (a.k === null || b.k === null) return a.k === b.k ? a.i - b.i : a.k === null ? 1 : -1;
      const c = typeof a.k === 'string' ? a.k.localeCompare(b.k as string) : (a.k as number) - (b.k as number);
      return c !== 0 ? sign * c : a.i - b.i;
    })
    .map((x) => x.r);
}

/** The hits of `find_similar_files` as rows, the source (when known) first. */
export function similarRows(hits: readonly SimilarHit[], source: SearchResult | null): SearchResult[] {
  const rows: SearchResult[] = hits.map((h) => ({
    file_id: h.file_id,
    file_path: h.file_path,
    filename: h.filename,
    extension: h.extension,
    chunk_text: h.chunk_text ?? '',
    chunk_index: 0,
    relevance: 'medium',
    score: h.score ?? null,
    modified_at: h.modified_at ?? null,
    size_bytes: h.size_bytes,
    match_type: h.match_type ?? 'similar',
    matching_chunk_count: 1,
  }));
  return source ? [{ ...source, match_type: 'source' }, ...rows] : rows;
}

/** The selection after the list changed: the remembered file if it is still there. */
export function reselect(rows: readonly SearchResult[], index: number, fileId: number | null): { index: number; fileId: number | null } {
  if (rows.length === 0) return { index: 0, fileId: null };
  const again = fileId === null ? -1 : rows.findIndex((r) => r.file_id === fileId);
  if (again >= 0) return { index: again, fileId };
  const at = Math.min(Math.max(0, index), rows.length - 1);
  return { index: at, fileId: rows[at].file_id };
}

const sameRow = (a: SearchResult, b: SearchResult) => a.file_id === b.file_id && (a.chunk_index ?? 0) === (b.chunk_index ?? 0);

/** Pins a row as a preview tab, or unpins it when it is pinned; an eleventh pin is ignored. */
export function togglePin(tabs: readonly SearchResult[], active: number, row: SearchResult): { tabs: SearchResult[]; active: number } {
  const at = tabs.findIndex((t) => sameRow(t, row));
  if (at >= 0) {
    const next = tabs.filter((_, i) => i !== at);
    return { tabs: next, active: Math.min(active, Math.max(0, next.length - 1)) };
  }
  if (tabs.length >= MAX_PINNED_TABS) return { tabs: [...tabs], active };
  return { tabs: [...tabs, row], active };
}

export interface AiGates {
  chatAllowed: boolean;
  chatEnabled: boolean;
  renameAllowed: boolean;
  summariesEnabled: boolean;
  modeReason: 'performance' | 'gaming' | null;
}

export function aiGates(performance: PerformanceInfo | null, appMode: string | null): AiGates {
  const notLite = !performance || performance.profile !== 'lite';
  const feature = (name: string) => !performance || performance.features[name] !== false;
  const modeActive = appMode === null || appMode === 'active';
  const chatAllowed = notLite && feature('rag');
  return {
    chatAllowed,
    chatEnabled: chatAllowed && modeActive,
    renameAllowed: notLite && feature('rename'),
    summariesEnabled: (!performance || performance.profile !== 'lite') && feature('summaries') && modeActive,
    modeReason: appMode === 'performance' || appMode === 'gaming' ? appMode : null,
  };
}

/** Whether any filter other than the mode differs from its default. */
export function hasNonModeFilters(filters: Filters): boolean {
  return (Object.keys(DEFAULT_FILTERS) as Array<keyof Filters>).some(
    (k) => k !== 'mode' && JSON.stringify(filters[k]) !== JSON.stringify(DEFAULT_FILTERS[k]),
  );
}



export { isImagesKind } from '../../filters/filterKinds';

const INDEXING_STAGES = new Set(['discovering', 'extracting', 'embedding', 'sweeping', 'stopping']);
export function isIndexing(stage: string): boolean {
  return INDEXING_STAGES.has(stage);
}
