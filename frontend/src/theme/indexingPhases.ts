// The three phase rows (Scan, Read, Understand) shown for a folder run by the home view, the
// index views and the tray pop-up, computed from one progress record; and the line that says
// search already works. Pure functions.
import type { IndexingProgress } from '../backend';

export type PhaseState = 'pending' | 'active' | 'paused' | 'done';
export interface PhaseRow {
  id: 'scan' | 'read' | 'understand';
  label: string;
  state: PhaseState;
  unit: 'files' | 'chunks';
  count: number | null;
  total: number | null;
  etaSecs: number | null;
}

const INDEXING_STAGES = new Set(['discovering', 'extracting', 'embedding', 'stopping', 'sweeping', 'paused']);

export function isIndexingStage(stage: string): boolean {
  return INDEXING_STAGES.has(stage);
}

export interface PhaseOptions {
  /** The caller knows the run is paused while reading. */
  paused?: boolean;
  /** An estimate of the caller's own, used when the record has none. */
  fallbackEtaSecs?: number | null;
}

function estimate(own: number | undefined, fallback: number | null | undefined): number | null {
  if (typeof own === 'number' && own > 0) return own;
  if (typeof fallback === 'number' && fallback > 0) return fallback;
  return null;
}

export function indexingPhaseRows(p: IndexingProgress, options: PhaseOptions = {}): PhaseRow[] {
  const discovering = p.stage === 'discovering';
  const scan: PhaseRow = discovering
    ? { id: 'scan', label: 'Scan', state: 'active', unit: 'files', count: p.files_found, total: null, etaSecs: null }
    : { id: 'scan', label: 'Scan', state: 'done', unit: 'files', count: p.files_total, total: p.files_total, etaSecs: null };

  let readState: PhaseState;
  if (discovering) readState = 'pending';
  else if (p.stage === 'paused' || (options.paused && isIndexingStage(p.stage))) readState = 'paused';
  else if (['extracting', 'embedding', 'stopping', 'sweeping'].includes(p.stage)) readState = 'active';
  else readState = 'done';
  const reading = readState === 'active' && p.stage !== 'stopping';
  const read: PhaseRow = {
    id: 'read',
    label: 'Read',
    state: readState,
    unit: 'files',
    count: p.files_processed,
    total: p.files_total,
    etaSecs: reading ? estimate(p.estimated_remaining_secs, options.fallbackEtaSecs) : null,
  };

  const done = p.phase_done ?? 0;
  const total = p.phase_total ?? 0;
  let understand: PhaseRow;
  if (p.phase === 'understand' && done < total) {
    const running = !options.paused && p.stage !== 'paused' && p.stage !== 'stopping';
    understand = {
      id: 'understand',
      label: 'Understand',
      state: 'active',
      unit: 'chunks',
      count: done,
      total,
      etaSecs: running ? estimate(p.phase_eta_secs, options.fallbackEtaSecs) : null,
    };
  } else {
    const earlier = scan.state !== 'done' || read.state !== 'done';
    understand = {
      id: 'understand',
      label: 'Understand',
      state: earlier ? 'pending' : 'done',
      unit: 'chunks',
      count: null,
      total: null,
      etaSecs: null,
    };
  }
  return [scan, read, understand];
}

/** "Search works now", with the number of searchable files once there are any. */
export function firstResultsLine(searchableFiles: number, locale?: string): string {
  if (!(searchableFiles > 0)) return 'Search works now';
  const count = searchableFiles.toLocaleString(locale);
  return `Search works now: ${count} ${searchableFiles === 1 ? 'file' : 'files'}`;
}
