// What the home view decides from the store's state: its heading, which activity card it
// shows, the scheduled card's time text, the recent list's ages and badge colours. Pure
// functions; the clock is passed in.
import type { BackgroundSummaryState, FolderRecord, IndexingProgress, QueueItem, Stats } from '../../backend';

const IDLE_STAGES = new Set(['idle', 'complete', 'error', 'stopped']);

/** A stage other than idle, complete, error and stopped is a run in progress. */
export function isRunInProgress(stage: string): boolean {
  return !IDLE_STAGES.has(stage);
}

export function isLibraryEmpty(stats: Stats | null, folders: readonly FolderRecord[]): boolean {
  return !(stats && stats.file_count > 0) && folders.length === 0;
}

export function homeHeading(
  progress: IndexingProgress,
  stats: Stats | null,
  folders: readonly FolderRecord[],
): { title: string; line: string } {
  if (isRunInProgress(progress.stage)) {
    return { title: 'Indexing Your Files', line: 'Please keep the app running while we process your files.' };
  }
  if (isLibraryEmpty(stats, folders)) return { title: 'Welcome to Vantorel', line: 'Get started in 3 easy steps.' };
  return { title: 'Ready to Search', line: 'Your files are indexed and ready to search.' };
}

export type ActivityCard =
  | { kind: 'none' }
  | { kind: 'indexing'; progress: IndexingProgress; paused: boolean }
  | { kind: 'understanding'; done: number; total: number; etaSecs: number | null }
  | { kind: 'summarizing'; summary: BackgroundSummaryState; paused: boolean; interrupted: number };

/** Which activity card shows; the first rule that matches wins. */
export function activityCard(
  appMode: string | null,
  progress: IndexingProgress,
  summary: BackgroundSummaryState | null,
  interrupted: number,
): ActivityCard {
  if (appMode === 'performance' || appMode === 'gaming') return { kind: 'none' };
  if (isRunInProgress(progress.stage)) return { kind: 'indexing', progress, paused: progress.stage === 'paused' };
  const done = progress.phase_done ?? 0;
  const total = progress.phase_total ?? 0;
  if (progress.phase === 'understand' && done < total) {
    return { kind: 'understanding', done, total, etaSecs: progress.phase_eta_secs ?? null };
  }
  if (!summary || !summary.enabled) return { kind: 'none' };
  if (summary.total > summary.done || summary.current) {
    const paused = summary.paused_by_user || summary.stopped_by_user || Boolean(summary.pause_reason);
    return { kind: 'summarizing', summary, paused, interrupted };
  }
  return { kind: 'none' };
}

/** The pending queue items scheduled after `now`, earliest first. */
export function scheduledItems(queue: readonly QueueItem[], now: number): QueueItem[] {
  return queue
    .filter((q) => q.status === 'pending' && typeof q.scheduled_at_ms === 'number' && q.scheduled_at_ms > now)
    .sort((a, b) => (a.scheduled_at_ms ?? 0) - (b.scheduled_at_ms ?? 0));
}

function timeOfDay(d: Date): string {
  return d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

function dayNumber(d: Date): number {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** When a scheduled folder runs, as the scheduled card says it. */
export function scheduleTimeText(t: number, now: number): string {
  const ahead = t - now;
  if (ahead < 60_000) return 'any moment';
  if (ahead < 3_600_000) return `in ${plural(Math.floor(ahead / 60_000), 'minute')}`;
  const when = new Date(t);
  const today = new Date(now);
  const days = dayNumber(when) - dayNumber(today);
  if (days === 0) {
    const hours = Math.round(ahead / 3_600_000);
    return hours < 12 ? `in ${plural(hours, 'hour')} (${timeOfDay(when)})` : `tonight at ${timeOfDay(when)}`;
  }
  if (days === 1) return `tomorrow at ${timeOfDay(when)}`;
  const date = when.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  return `${date} at ${timeOfDay(when)}`;
}

/** The age of an indexing time in the recent list. */
export function recentAge(indexedAt: string | null, now: number): string {
  if (!indexedAt) return '';
  const at = new Date(indexedAt).getTime();
  if (Number.isNaN(at)) return indexedAt;
  const secs = Math.max(0, Math.floor((now - at) / 1000));
  if (secs < 60) return 'just now';
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86_400) return `${Math.floor(secs / 3600)}h ago`;
  if (secs < 7 * 86_400) return `${Math.floor(secs / 86_400)}d ago`;
  return new Date(at).toLocaleDateString();
}

const BADGE_COLORS: Readonly<Record<string, string>> = {
  pdf: '#EF4444',
  docx: '#3B82F6',
  xlsx: '#22C55E',
  pptx: '#F59E0B',
  txt: '#9CA3AF',
  md: '#9CA3AF',
  py: '#3B82F6',
  js: '#F59E0B',
  ts: '#3B82F6',
  rs: '#F97316',
  go: '#06B6D4',
  java: '#EF4444',
  json: '#F59E0B',
  html: '#F97316',
  css: '#3B82F6',
  jpg: '#22C55E',
  png: '#22C55E',
  mp3: '#8B5CF6',
  mp4: '#EC4899',
};

export function recentBadgeColor(extension: string): string {
  return BADGE_COLORS[extension.toLowerCase()] ?? '#6B7280';
}

export const RECENT_PAGE_SIZE = 50;
export const RECENT_MAX_PAGES = 99;

export function recentPageCount(total: number): number {
  return Math.min(Math.ceil(Math.max(0, total) / RECENT_PAGE_SIZE), RECENT_MAX_PAGES);
}

export const TIER_TOASTS: Readonly<Record<string, { label: string; tagline: string }>> = {
  lite: { label: 'Lite', tagline: 'Core search only, no heavy AI.' },
  balanced: { label: 'Balanced', tagline: 'AI Q&A on, transcription opt-in.' },
  max: { label: 'Max', tagline: 'All AI features available.' },
};

/** The title of the crash report for this platform. */
export function crashReportTitle(isMac: boolean): string {
  return `Crash on ${isMac ? 'macOS' : 'Linux'}`;
}

/** An address the crash card may open: an https: one only (it comes from a remote answer). */
export function safePortalUrl(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}
