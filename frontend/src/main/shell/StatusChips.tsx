// The small chips of the status bar: the job in the background-task slot (with its stop
// button), the files the watcher re-indexed in the last five minutes, and the semantic index
// still being finished.
import { Loader2, RefreshCw, Square, Wrench } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { BackgroundTaskInfo } from '../../backend';
import { cancelBackgroundTask, getSemanticBackfillActive } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { TASK_LABELS } from '../../theme/theme';
import { useMounted, usePoll } from '../useBackend';
import { taskChipText } from './watcherStatus';

const chipStyle = (color: string) => ({
  color,
  background: 'var(--bg-hover)',
  border: '1px solid var(--border-subtle)',
});

export function BackgroundTaskChip({ task }: { task: BackgroundTaskInfo }) {
  const api = useAppStoreApi();
  const [stopping, setStopping] = useState(false);
  const label = TASK_LABELS[task.key] ?? task.key;
  const { text } = taskChipText(label, task, stopping);
  const tooltip = stopping
    ? 'Finishing the current item, then stopping…'
    : task.current
      ? `${text}: ${task.current}`
      : text;
  const open = () => api.getState().setActiveView(task.key === 'find_duplicates' ? 'duplicates' : 'settings');
  const stop = () => {
    if (stopping) return;
    setStopping(true);
    cancelBackgroundTask().catch(() => {});
  };
  return (
    <span
      data-vn-task-chip={task.key}
      className="inline-flex items-center gap-1 rounded-full pl-2 pr-1 text-[11px]"
      style={chipStyle(stopping ? '#F59E0B' : 'var(--accent-text)')}
    >
      <Tooltip content={tooltip}>
        <button type="button" onClick={open} className="inline-flex items-center gap-1">
          <Wrench size={11} aria-hidden="true" />
          <span className="max-w-[260px] truncate">{text}</span>
        </button>
      </Tooltip>
      <Tooltip content={stopping ? 'Stopping…' : 'Stop this task'}>
        <button
          type="button"
          aria-label={stopping ? 'Stopping' : 'Stop this task'}
          disabled={stopping}
          onClick={stop}
          className="rounded-full p-0.5 disabled:opacity-60"
        >
          {stopping ? <Loader2 size={10} className="animate-spin-1s" aria-hidden="true" /> : <Square size={10} aria-hidden="true" />}
        </button>
      </Tooltip>
    </span>
  );
}

export const RECENT_WINDOW_MS = 300_000;

export function RecentlyUpdatedChip() {
  const { count, lastBumpAt } = useAppStore((s) => s.recentlyUpdatedFiles);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => setNow(Date.now()), [lastBumpAt]);
  if (!(count > 0) || now - lastBumpAt > RECENT_WINDOW_MS) return null;
  return (
    <Tooltip content="The file watcher reindexed these files automatically in the last 5 minutes.">
      <span data-vn-recent-chip className="inline-flex items-center gap-1 rounded-full px-2 text-[11px]" style={chipStyle('var(--success-text)')}>
        <RefreshCw size={11} aria-hidden="true" />
        {count} file{count === 1 ? '' : 's'} updated
      </span>
    </Tooltip>
  );
}

export function FinishingIndexChip() {
  const [active, setActive] = useState(false);
  const mounted = useMounted();
  usePoll(
    () =>
      getSemanticBackfillActive().then((v) => {
        if (mounted.current && typeof v === 'boolean') setActive(v);
        return false;
      }),
    5000,
  );
  if (!active) return null;
  return (
    <Tooltip content="Your files are already searchable by name and keyword. Vantorel is finishing the semantic index in the background. It will be complete shortly.">
      <span data-vn-finishing-chip className="inline-flex items-center gap-1 rounded-full px-2 text-[11px]" style={chipStyle('var(--accent-text)')}>
        <Loader2 size={11} className="animate-spin-1s" aria-hidden="true" />
        Finishing search index…
      </span>
    </Tooltip>
  );
}
