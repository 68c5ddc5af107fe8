// A card for one long job: icon, title, count and time left in the header, a bar, a subtitle
// (long paths shortened in the middle, whole as the tooltip), optional phase rows, controls
// and a footer. Quick changes of the subtitle and the time left are shown at most every
// 900 ms.
import type { ReactNode } from 'react';
import type { PhaseRow } from '../../theme/indexingPhases';
import { Tooltip } from '../../components/Tooltip';
import { formatDuration } from './formatDuration';
import { useThrottledValue } from './useThrottledValue';

const THROTTLE_MS = 900;

export function progressPercent(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
}

/** A subtitle that holds a path, cut to 60 characters with the middle left out. */
export function shortenSubtitle(text: string): string {
  if (!/[/\\]/.test(text) || text.length <= 60) return text;
  return `${text.slice(0, 29)}…${text.slice(-29)}`;
}

const PHASE_WORDS: Record<PhaseRow['state'], string> = {
  paused: 'paused',
  pending: 'waiting',
  done: 'done',
  active: 'running',
};

const PHASE_MARKS: Record<PhaseRow['state'], string> = { pending: '○', active: '◐', paused: '‖', done: '✓' };

export interface ProgressCardProps {
  icon: ReactNode;
  iconColor?: string;
  title: ReactNode;
  done: number;
  total: number;
  countLabel?: string;
  paused?: boolean;
  active?: boolean;
  subtitle?: string | null;
  italicSubtitle?: boolean;
  remainingSecs?: number | null;
  controls?: ReactNode;
  headerPill?: ReactNode;
  phases?: PhaseRow[];
  footer?: ReactNode;
  /** What the card is about, as its `data-vn-card` marker ("indexing", ...). */
  marker?: string;
}

export function ProgressCard({
  icon,
  iconColor = '#5B7FFF',
  title,
  done,
  total,
  countLabel,
  paused = false,
  active = false,
  subtitle,
  italicSubtitle = false,
  remainingSecs,
  controls,
  headerPill,
  phases,
  footer,
  marker,
}: ProgressCardProps) {
  const shownSubtitle = useThrottledValue(subtitle ?? null, THROTTLE_MS);
  const shownRemaining = useThrottledValue(remainingSecs ?? null, THROTTLE_MS);
  const percent = progressPercent(done, total);
  const hasCount = total > 0 || countLabel !== undefined;
  const count = countLabel ?? `${done.toLocaleString()} / ${total.toLocaleString()}`;
  const left = shownRemaining !== null && shownRemaining > 0 ? `~${formatDuration(shownRemaining)} left` : null;

  return (
    <section
      data-vn-card={marker}
      className="flex flex-col gap-2 p-4"
      style={{
        background: 'var(--bg-secondary)',
        border: '1px solid var(--border-color)',
        borderRadius: 'var(--card-radius)',
      }}
    >
      <header className="flex items-center gap-2">
        <span className="relative inline-flex" style={{ color: iconColor }}>
          {icon}
          {active && (
            <span
              data-vn-active-dot
              className="pulse-soft absolute -right-0.5 -top-0.5 h-2 w-2 rounded-full"
              style={{ background: iconColor }}
            />
          )}
        </span>
        <h3 className="text-sm font-semibold">{title}</h3>
        {headerPill}
        <span className="ml-auto text-xs tabular-nums" style={{ color: 'var(--text-secondary)' }}>
          {hasCount && <span data-vn-progress-count>{count}</span>}
          {left && <span data-vn-progress-left>{hasCount ? ` · ${left}` : left}</span>}
        </span>
      </header>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-1.5 overflow-hidden rounded-full"
        style={{ background: 'var(--bg-hover)' }}
      >
        {/* The fill is the track's full width moved left by what is missing: a transform on its
            own layer, composited without the relayout and repaint that a width change costs
            every frame of its transition. The track's rounding clips its left end. */}
        <div
          data-vn-progress-fill
          className="h-full rounded-full"
          style={{
            transform: `translateX(${percent - 100}%)`,
            transition: 'transform 0.5s cubic-bezier(.4,0,.2,1)',
            willChange: 'transform',
            background: paused ? 'color-mix(in srgb, var(--text-tertiary) 40%, transparent)' : 'var(--accent-fill)',
          }}
        />
      </div>
      {shownSubtitle && (
        <Tooltip content={shownSubtitle !== shortenSubtitle(shownSubtitle) ? shownSubtitle : null}>
          <p
            data-vn-progress-subtitle
            className={`truncate text-xs ${italicSubtitle ? 'italic' : ''}`}
            style={{ color: 'var(--text-secondary)' }}
          >
            {shortenSubtitle(shownSubtitle)}
          </p>
        </Tooltip>
      )}
      {phases && phases.length > 0 && (
        <ul aria-label="Indexing phases" className="flex gap-3 text-xs">
          {phases.map((p) => (
            <li key={p.id} title={`${p.label}: ${PHASE_WORDS[p.state]}`} data-vn-phase={p.id} data-state={p.state}>
              <span aria-hidden="true">{PHASE_MARKS[p.state]}</span> {p.label}
            </li>
          ))}
        </ul>
      )}
      {controls && <div className="flex gap-2">{controls}</div>}
      {footer}
    </section>
  );
}
