// The card above the settings tabs after an AI-tier upgrade left images without captions: how
// many, a button that captions them in the background (the task's progress while it runs) and
// Skip; then the note of how many were captioned. It reads the pending migration when it
// mounts and again whenever no task runs while a migration is shown (answers after it went are
// dropped); it follows the store's task slot.
import { Loader2, Sparkles, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { backfillAiMetadata, dismissPendingMigration, getPendingMigration } from '../commandClient';
import { useMounted } from '../main/useBackend';
import { useAppStore } from '../store/appStore';
import { TASK_LABELS } from '../theme/theme';

export interface PendingMigration {
  from: string;
  to: string;
  missing_captions: number;
}

function asMigration(v: unknown): PendingMigration | null {
  const m = v as PendingMigration | null;
  if (typeof m !== 'object' || m === null) return null;
  if (typeof m.from !== 'string' || typeof m.to !== 'string' || typeof m.missing_captions !== 'number') return null;
  return m;
}

const upper = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
const plural = (n: number) => (n === 1 ? '' : 's');

export function PendingMigrationBanner() {
  const task = useAppStore((s) => s.backgroundTask);
  const [migration, setMigration] = useState<PendingMigration | null>(null);
  const [doneCount, setDoneCount] = useState<number | null>(null);
  const mounted = useMounted();
  const migrationRef = useRef(migration);
  migrationRef.current = migration;

  useEffect(() => {
    let live = true;
    getPendingMigration().then(
      (v) => {
        if (live) setMigration(asMigration(v));
      },
      (e) => console.warn('getPendingMigration failed:', e),
    );
    return () => {
      live = false;
    };
  }, []);

  const captioning = task?.key === 'backfill_captions';
  const otherTask = task !== null && !captioning;
  const anyTask = task !== null;

  // With the slot free again, a migration that was shown may have finished.
  useEffect(() => {
    if (anyTask || migration === null) return;
    let live = true;
    getPendingMigration().then(
      (v) => {
        if (!live || asMigration(v) !== null) return;
        const shown = migrationRef.current;
        if (shown) setDoneCount(shown.missing_captions);
        setMigration(null);
      },
      (e) => console.warn('getPendingMigration failed:', e),
    );
    return () => {
      live = false;
    };
  }, [anyTask, migration]);

  const dismiss = () => {
    dismissPendingMigration()
      .catch((e) => console.warn('dismissPendingMigration failed:', e))
      .finally(() => {
        if (!mounted.current) return;
        setMigration(null);
        setDoneCount(null);
      });
  };

  const addCaptions = () => {
    if (anyTask) return;
    backfillAiMetadata().then(
      (n) => {
        if (!mounted.current) return;
        setDoneCount(typeof n === 'number' ? n : 0);
        setMigration(null);
      },
      (e) => {
        if (String(e).startsWith('task_already_running:')) return;
        console.warn('backfillAiMetadata failed:', e);
      },
    );
  };

  const dismissButton = (
    <button
      type="button"
      title="Dismiss"
      aria-label="Dismiss"
      onClick={dismiss}
      className="shrink-0 rounded p-0.5"
      style={{ color: 'var(--text-tertiary)' }}
    >
      <X size={14} aria-hidden="true" />
    </button>
  );
  const box = {
    background: 'var(--bg-secondary)',
    border: '1px solid var(--border-color)',
    borderRadius: 'var(--card-radius)',
  };

  if (migration === null) {
    if (doneCount === null) return null;
    return (
      <div data-vn-migration="done" className="mb-4 flex items-center gap-3 px-4 py-3 text-sm" style={box}>
        <Sparkles size={16} aria-hidden="true" style={{ color: 'var(--success-text)' }} />
        <p className="flex-1">
          AI captions added to <strong>{doneCount}</strong> existing image{plural(doneCount)}.
        </p>
        {dismissButton}
      </div>
    );
  }

  const n = migration.missing_captions;
  const label = task ? (TASK_LABELS[task.key] ?? task.key) : '';
  const percent = task && task.total > 0 ? Math.min(100, Math.round((task.done * 100) / task.total)) : 0;
  return (
    <div data-vn-migration="pending" className="mb-4 flex flex-col gap-2 px-4 py-3 text-sm" style={box}>
      <div className="flex items-start gap-3">
        <Sparkles size={16} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <div className="min-w-0 flex-1">
          <p className="font-medium">
            You upgraded from {upper(migration.from)} to {upper(migration.to)}
          </p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {n > 0 ? (
              <>
                <strong>{n.toLocaleString('en-US')}</strong> existing image{plural(n)} {n === 1 ? "doesn't" : "don't"} have
                AI captions yet. Add them now so visual search and previews work uniformly across your library?
              </>
            ) : (
              'All images are already captioned. Nothing to migrate.'
            )}
          </p>
        </div>
        {!captioning && dismissButton}
      </div>
      {captioning && task ? (
        <div className="flex flex-col gap-1">
          <p className="flex items-center gap-2 text-xs" style={{ color: 'var(--text-secondary)' }}>
            <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
            Captioning {task.done} / {task.total > 0 ? task.total : '?'}
            {task.current ? ` — ${task.current}` : '…'}
          </p>
          <div className="h-1.5 w-full overflow-hidden rounded-full" style={{ background: 'var(--bg-hover)' }}>
            <div className="h-full" style={{ width: `${percent}%`, background: 'var(--accent-fill)' }} />
          </div>
        </div>
      ) : (
        n > 0 && (
          <div className="flex items-center gap-2">
            <button
              type="button"
              disabled={anyTask}
              title={otherTask ? `Blocked: ${label} is running` : undefined}
              onClick={addCaptions}
              className="rounded-md px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50"
              style={{ background: 'var(--accent-fill)' }}
            >
              Add AI captions
            </button>
            <button
              type="button"
              disabled={anyTask}
              onClick={dismiss}
              className="rounded-md px-3 py-1.5 text-xs disabled:opacity-50"
              style={{ background: 'var(--bg-hover)' }}
            >
              Skip
            </button>
            {otherTask && (
              <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                {label} is running…
              </span>
            )}
          </div>
        )
      )}
    </div>
  );
}
