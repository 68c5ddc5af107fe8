// What the status bar says about the file watcher: the state from the facts the window
// knows (first rule that matches wins) and its text, tone and tooltip. Pure functions.
import type { FolderRecord } from '../../backend';

export type WatcherState =
  | { kind: 'reindexing' }
  | { kind: 'paused'; mode: 'performance' | 'gaming' }
  | { kind: 'off' }
  | { kind: 'unknown' }
  | { kind: 'nothing_to_watch' }
  | { kind: 'not_running' }
  | { kind: 'watching'; count: number };

export interface WatcherFacts {
  reindexing: boolean;
  appMode: string | null;
  watcherEnabled: boolean;
  foldersLoaded: boolean;
  folders: readonly FolderRecord[];
  /** Whether the back end's watcher runs; null until it first answered. */
  running: boolean | null;
}

export function watcherStatusOf(f: WatcherFacts): WatcherState {
  if (f.reindexing) return { kind: 'reindexing' };
  if (f.appMode === 'performance' || f.appMode === 'gaming') return { kind: 'paused', mode: f.appMode };
  if (!f.watcherEnabled) return { kind: 'off' };
  if (!f.foldersLoaded) return { kind: 'unknown' };
  const watched = f.folders.filter((d) => d.enabled && d.fully_indexed_at !== null && d.watcher_enabled !== false);
  if (watched.length === 0) return { kind: 'nothing_to_watch' };
  if (f.running === false) return { kind: 'not_running' };
  return { kind: 'watching', count: watched.length };
}

export type Tone = 'busy' | 'ok' | 'muted';
export interface WatcherLabel {
  text: string;
  tone: Tone;
  tooltip: string;
}

export function watcherStatusLabel(s: WatcherState): WatcherLabel {
  switch (s.kind) {
    case 'unknown':
      return { text: 'Checking watcher…', tone: 'muted', tooltip: 'Reading which folders are watched.' };
    case 'reindexing':
      return {
        text: 'Reindexing…',
        tone: 'busy',
        tooltip: 'A watched file changed; Vantorel is updating its index.',
      };
    case 'paused':
      return {
        text: `Watcher paused: ${s.mode === 'gaming' ? 'Gaming' : 'Performance'} mode`,
        tone: 'muted',
        tooltip:
          'File changes are not picked up in Performance or Gaming mode. Switch back to Active to resume.',
      };
    case 'off':
      return { text: 'Watcher off', tone: 'muted', tooltip: 'Automatic reindexing is off (Settings > General).' };
    case 'nothing_to_watch':
      return {
        text: 'Nothing to watch yet',
        tone: 'muted',
        tooltip: 'A folder is watched for changes once it has finished indexing.',
      };
    case 'not_running':
      return {
        text: 'Watcher not running',
        tone: 'muted',
        tooltip: 'The file watcher has not started. Restart Vantorel if this persists.',
      };
    case 'watching':
      return {
        text: `Watching ${s.count} folder${s.count === 1 ? '' : 's'}`,
        tone: 'ok',
        tooltip: 'Changes in these folders are picked up automatically.',
      };
  }
}

export const TONE_COLORS: Readonly<Record<Tone, string>> = {
  busy: '#F59E0B',
  ok: '#22C55E',
  muted: 'var(--text-tertiary)',
};

/** The model part of the status bar: dot colour and text. */
export function modelStatusLabel(status: string, deviceType: string): { text: string; color: string } {
  if (status === 'ready') {
    const gpu = deviceType === 'cuda' || deviceType === 'metal';
    return { text: `Model Ready (${gpu ? 'GPU' : 'CPU'})`, color: '#22C55E' };
  }
  if (status === 'failed') return { text: 'Model Error', color: '#EF4444' };
  if (status === 'loading') return { text: 'Loading Model...', color: '#F59E0B' };
  if (status === 'downloading') return { text: 'Downloading...', color: '#F59E0B' };
  return { text: 'Model Error', color: '#F59E0B' };
}

/** The language-model part of the status bar. */
export function llmStatusLabel(s: { loaded: boolean; loading: boolean; modelId: string | null }): {
  text: string;
  tooltip: string;
} {
  if (s.loaded) return { text: `AI ${s.modelId ?? ''}`.trim(), tooltip: `AI loaded (${s.modelId ?? 'model'})` };
  if (s.loading) return { text: 'AI loading', tooltip: 'Loading AI…' };
  return { text: 'AI idle', tooltip: 'AI idle' };
}

/** An index size: bytes below 1 KB, else KB, MB or GB with one decimal. */
export function formatIndexSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** A background task's chip: text and percentage. */
export function taskChipText(
  label: string,
  task: { done: number; total: number },
  stopping: boolean,
): { text: string; percent: number | null } {
  const percent = task.total > 0 ? Math.min(100, Math.round((task.done / task.total) * 100)) : null;
  if (stopping) return { text: `Stopping ${label}…`, percent };
  if (percent !== null) return { text: `${label}: ${task.done}/${task.total} (${percent}%)`, percent };
  return { text: `${label}: working…`, percent };
}
