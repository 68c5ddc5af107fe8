// What the tray pop-up's card says and offers, computed from its own state: the model state,
// the one status line (the first rule that applies), the progress bar, and each button's
// label, whether it is enabled and its tooltip. Pure functions.
import type { BackgroundSummaryState, ModelDownloadProgress } from '../backend';
import { appModeIndicator, type AppModeIndicator } from '../theme/appModeIndicator';
import { isIndexingStage } from '../theme/indexingPhases';
import { MODE_LABELS } from '../theme/theme';

export type TrayMode = 'active' | 'performance' | 'gaming';

export interface TrayProgress {
  stage: string;
  filesProcessed: number;
  filesTotal: number;
  currentFile: string | null;
  phase: string;
  phaseDone: number;
  phaseTotal: number;
}

export const IDLE_TRAY_PROGRESS: TrayProgress = {
  stage: 'idle',
  filesProcessed: 0,
  filesTotal: 0,
  currentFile: null,
  phase: 'read',
  phaseDone: 0,
  phaseTotal: 0,
};

/** The card's progress from an "indexing-progress" payload, with the defaults for what is missing. */
export function trayProgressOf(payload: unknown): TrayProgress {
  const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    stage: typeof p.stage === 'string' ? p.stage : 'idle',
    filesProcessed: num(p.files_processed),
    filesTotal: num(p.files_total),
    currentFile: typeof p.current_file === 'string' ? p.current_file : null,
    phase: typeof p.phase === 'string' ? p.phase : 'read',
    phaseDone: num(p.phase_done),
    phaseTotal: num(p.phase_total),
  };
}

export type ModelState =
  | { kind: 'none' }
  | { kind: 'failed' }
  | { kind: 'loading' }
  | { kind: 'ready'; moreDownloading: boolean; percent: number | null }
  | { kind: 'downloading'; percent: number | null };

/** A download's share in whole percent, at most 99; none when done or of unknown size. */
export function downloadShare(p: ModelDownloadProgress | undefined): number | null {
  if (!p || p.done || !(p.total > 0)) return null;
  return Math.min(99, Math.floor((p.downloaded * 100) / p.total));
}

export function modelState(status: string | null, downloads: Readonly<Record<string, ModelDownloadProgress>>): ModelState {
  if (status === null) return { kind: 'none' };
  if (status === 'failed') return { kind: 'failed' };
  if (status === 'ready') {
    const other = Object.values(downloads).find((d) => d.key !== 'embedder' && !d.done);
    return other ? { kind: 'ready', moreDownloading: true, percent: downloadShare(other) } : { kind: 'ready', moreDownloading: false, percent: null };
  }
  const embedder = downloads.embedder;
  if (embedder && !embedder.done) return { kind: 'downloading', percent: downloadShare(embedder) };
  if (status === 'loading') return { kind: 'loading' };
  return { kind: 'downloading', percent: null };
}

export interface TrayFacts {
  mode: TrayMode;
  progress: TrayProgress;
  summary: BackgroundSummaryState | null;
  model: ModelState;
}

export function indexing(f: TrayFacts): boolean {
  return ['discovering', 'extracting', 'embedding', 'stopping', 'paused'].includes(f.progress.stage);
}
export function stopping(f: TrayFacts): boolean {
  return f.progress.stage === 'stopping';
}
export function summariesRunning(f: TrayFacts): boolean {
  const s = f.summary;
  if (!s || !s.enabled || s.paused_by_user || s.pause_reason) return false;
  return (typeof s.current === 'string' && s.current !== '') || s.total > s.done;
}
export function summariesPaused(f: TrayFacts): boolean {
  return f.summary?.paused_by_user === true;
}
export function summariesStopped(f: TrayFacts): boolean {
  return f.summary?.stopped_by_user === true;
}
export function showingPaused(f: TrayFacts): boolean {
  return f.progress.stage === 'paused' || (!indexing(f) && (summariesPaused(f) || summariesStopped(f)));
}

function percentText(percent: number | null): string {
  return percent === null ? '…' : `, ${percent}%`;
}

function cut(name: string, n: number): string {
  return name.length > n ? `${name.slice(0, n - 1)}…` : name;
}

export function statusLine(f: TrayFacts, locale?: string): string {
  if (f.mode === 'gaming') return 'Gaming mode: Vantorel paused';
  if (f.mode === 'performance') return 'Performance: search + duplicates only';
  if (f.model.kind === 'downloading') return `Downloading AI models${percentText(f.model.percent)}`;
  if (f.model.kind === 'loading') return 'Loading AI models…';
  if (f.model.kind === 'failed') return 'AI model failed to load. Open Settings to retry';
  const p = f.progress;
  if (p.stage === 'discovering') return 'Discovering files…';
  if (p.stage === 'extracting' || p.stage === 'embedding') {
    if (p.filesTotal > 0) {
      const percent = Math.min(100, Math.round((p.filesProcessed * 100) / p.filesTotal));
      return `Indexing ${p.filesProcessed.toLocaleString(locale)} / ${p.filesTotal.toLocaleString(locale)} (${percent}%)`;
    }
    return 'Indexing…';
  }
  if (p.stage === 'paused') return 'Indexing paused';
  if (p.phase === 'understand' && p.phaseDone < p.phaseTotal && !isIndexingStage(p.stage))
    return `Finishing search index, ${p.phaseDone} of ${p.phaseTotal}`;
  const s = f.summary;
  if (s?.enabled && typeof s.current === 'string' && s.current !== '' && !s.paused_by_user && !s.pause_reason)
    return `Adding AI summary: ${cut(s.current, 36)}`;
  if (s?.enabled && s.total > 0 && s.done < s.total) return `AI summaries ${s.done} / ${s.total}`;
  if (f.model.kind === 'ready' && f.model.moreDownloading)
    return `Ready to search. Downloading more AI models${percentText(f.model.percent)}`;
  return 'Idle: ready to search';
}

/** The progress bar's percent, or null when it is hidden. */
export function progressPercent(f: TrayFacts): number | null {
  if (indexing(f)) {
    const { filesProcessed, filesTotal } = f.progress;
    return filesTotal > 0 ? Math.min(100, Math.round((filesProcessed * 100) / filesTotal)) : 0;
  }
  if (summariesRunning(f) && f.summary) {
    const { done, total } = f.summary;
    return total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
  }
  return null;
}

export type TrayAction =
  | 'search'
  | 'settings'
  | 'mode'
  | 'pause_indexing'
  | 'resume_indexing'
  | 'pause_summaries'
  | 'resume_summaries'
  | 'stop_indexing'
  | 'stop_summaries'
  | 'none';

export interface TrayButton {
  id: 'search' | 'settings' | 'mode' | 'pause' | 'stop';
  label: string;
  enabled: boolean;
  title: string;
  action: TrayAction;
}

/** The grid's buttons, in order; the mode button only with the switcher. */
export function trayButtons(f: TrayFacts, indicator: AppModeIndicator, hotkey: string): TrayButton[] {
  const active = f.mode === 'active';
  const modeLabel = MODE_LABELS[f.mode];
  const idx = indexing(f);
  const running = summariesRunning(f);
  const paused = summariesPaused(f);
  const stopped = summariesStopped(f);
  const buttons: TrayButton[] = [
    {
      id: 'search',
      label: 'Search',
      enabled: f.mode !== 'gaming',
      title: f.mode === 'gaming' ? `Gaming mode: ${hotkey} paused` : `Open ${hotkey} search`,
      action: 'search',
    },
    { id: 'settings', label: 'Settings', enabled: true, title: 'Show the Vantorel window', action: 'settings' },
  ];
  if (indicator.kind === 'switcher')
    buttons.push({ id: 'mode', label: 'Mode', enabled: true, title: 'Active / Performance / Gaming', action: 'mode' });

  let pauseAction: TrayAction;
  if (idx) pauseAction = f.progress.stage === 'paused' ? 'resume_indexing' : 'pause_indexing';
  else pauseAction = paused || stopped ? 'resume_summaries' : running ? 'pause_summaries' : 'none';
  let pauseTitle: string;
  if (!active) pauseTitle = `${modeLabel} mode: already paused`;
  else if (idx) pauseTitle = f.progress.stage === 'paused' ? 'Resume indexing' : 'Pause indexing';
  else if (paused || stopped) pauseTitle = 'Resume AI summaries';
  else if (running) pauseTitle = 'Pause AI summaries';
  else pauseTitle = 'Nothing to pause';
  buttons.push({
    id: 'pause',
    label: showingPaused(f) ? 'Resume' : 'Pause',
    enabled: active && !stopping(f) && (idx || running || paused || stopped),
    title: pauseTitle,
    action: pauseAction,
  });

  let stopTitle: string;
  if (!active) stopTitle = `${modeLabel} mode: nothing running`;
  else if (stopping(f)) stopTitle = 'Finishing the current file, then stopping…';
  else if (idx) stopTitle = 'Stop indexing + clear pending queue';
  else stopTitle = 'No active indexing. AI summaries can only be paused';
  buttons.push({
    id: 'stop',
    label: stopping(f) ? 'Stopping…' : 'Stop',
    enabled: active && !stopping(f) && (idx || running || paused),
    title: stopTitle,
    action: idx ? 'stop_indexing' : running || paused ? 'stop_summaries' : 'none',
  });
  return buttons;
}

/** The advanced flag as the indicator reads it: unknown counts as on. */
export function trayIndicator(mode: TrayMode, advanced: boolean | null): AppModeIndicator {
  return appModeIndicator(mode, advanced ?? true);
}

/** Whether the block that leaves a restricted mode shows. */
export function showsLeaveBlock(mode: TrayMode, indicator: AppModeIndicator): boolean {
  return mode === 'gaming' || (mode === 'performance' && indicator.kind === 'badge');
}

export function updateFailureText(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  return `Couldn't check: ${text.slice(0, 60)}`;
}
