// The other activity cards of the home view: the semantic index being finished, background
// AI summaries (pause, resume and stop shown at once), and the folders scheduled for later.
import { CalendarClock, Pause, Play, Sparkles, Square, Waves } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { BackgroundSummaryState, QueueItem } from '../../backend';
import { Tooltip } from '../../components/Tooltip';
import { useAppStoreApi } from '../../store/appStore';
import { ProgressCard } from '../shared/ProgressCard';
import { useOptimisticToggle } from '../shared/useOptimistic';
import { useRollingEta } from '../shared/useRollingEta';
import { scheduleTimeText, scheduledItems } from './homeText';
import { buttonStyle } from './IndexingCard';

export function UnderstandingCard({ done, total }: { done: number; total: number }) {
  return (
    <ProgressCard
      marker="understanding"
      icon={<Waves size={18} aria-hidden="true" />}
      title="Finishing search index"
      done={done}
      total={total}
      active
      subtitle="Files are searchable by name and keyword already. Meaning-based search is filling in."
    />
  );
}

function lastComponent(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

/** The summaries card's subtitle. */
export function summarySubtitle(s: BackgroundSummaryState): string {
  if (s.stopped_by_user) return 'Stopped by you. Click Resume when you want to continue';
  if (s.paused_by_user) return 'Paused by you';
  if (s.pause_reason) return `Paused: ${s.pause_reason.toLowerCase()}`;
  return s.current ?? 'Preparing…';
}

export function SummariesCard({ summary, interrupted }: { summary: BackgroundSummaryState; interrupted: number }) {
  const api = useAppStoreApi();
  const store = api.getState();
  const [toggled, toggle] = useOptimisticToggle(summary.paused_by_user || summary.stopped_by_user, (next) =>
    next ? store.pauseBackgroundSummary() : store.resumeBackgroundSummary(),
  );
  const paused = toggled || Boolean(summary.pause_reason) || summary.stopped_by_user;
  const active = summary.enabled && !paused;
  const folder = summary.current_folder_path;
  const done = folder ? summary.current_folder_done : summary.done;
  const total = folder ? summary.current_folder_total : summary.total;
  const remaining = useRollingEta(summary.done, summary.total, paused, active);
  return (
    <ProgressCard
      icon={<Sparkles size={18} aria-hidden="true" />}
      iconColor="#8B5CF6"
      title={folder ? `Adding AI summaries: ${lastComponent(folder)}` : 'Adding AI summaries'}
      done={done}
      total={total}
      paused={paused}
      active={active}
      subtitle={summarySubtitle(summary)}
      italicSubtitle={paused}
      remainingSecs={remaining}
      headerPill={
        interrupted > 0 ? (
          <Tooltip content="These files were mid-summary when the app last exited. Re-queued.">
            <span
              data-vn-interrupt-pill
              className="rounded-full px-2 py-0.5 text-[11px]"
              style={{ background: 'var(--bg-active)', color: 'var(--accent-text)' }}
            >
              ⚡ Resuming {interrupted} interrupted
            </span>
          </Tooltip>
        ) : undefined
      }
      controls={
        <>
          <button type="button" onClick={toggle} className="inline-flex items-center rounded-md px-2.5 py-1 text-xs" style={buttonStyle}>
            {toggled ? <Play size={12} aria-hidden="true" /> : <Pause size={12} aria-hidden="true" />}
            {toggled ? ' Resume' : ' Pause'}
          </button>
          {!summary.stopped_by_user && (
            <Tooltip content="Stop AI summaries until you click Resume. Survives app restart.">
              <button
                type="button"
                onClick={() => void api.getState().stopBackgroundSummary()}
                className="inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs"
                style={buttonStyle}
              >
                <Square size={12} aria-hidden="true" />
                Stop
              </button>
            </Tooltip>
          )}
        </>
      }
    />
  );
}

export function ScheduledCard({ queue }: { queue: readonly QueueItem[] }) {
  const api = useAppStoreApi();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  const items = scheduledItems(queue, now);
  if (items.length === 0) return null;
  const next = items[0];
  return (
    <Tooltip content="Open Index tab">
      <button
        type="button"
        data-vn-scheduled-card
        onClick={() => api.getState().setActiveView('index')}
        className="flex w-full items-center gap-3 p-3 text-left text-sm"
        style={{ ...buttonStyle, borderRadius: 'var(--card-radius)', background: 'var(--bg-secondary)' }}
      >
        <CalendarClock size={18} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <span className="flex flex-col">
          <span className="font-medium">
            Scheduled: {items.length} {items.length === 1 ? 'folder' : 'folders'}
          </span>
          <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Next: {next.name} · {scheduleTimeText(next.scheduled_at_ms ?? now, now)}
          </span>
        </span>
      </button>
    </Tooltip>
  );
}
