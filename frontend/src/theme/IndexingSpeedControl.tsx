// The indexing-speed choice (compact in the tray pop-up, full in the main window): four
// options as one radio group. It reads the speed at mount and follows "indexing-speed", so
// every instance in every window shows the back end's value; a refused change is undone by
// reading the speed again.
import { Gauge } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isIndexingSpeed, type IndexingSpeed } from '../backend';
import { getIndexingSpeed, onIndexingSpeedChanged, setIndexingSpeed } from '../commandClient';
import { Tooltip } from '../components/Tooltip';

export const SPEED_OPTIONS: ReadonlyArray<{ id: IndexingSpeed; label: string; hint: string }> = [
  { id: 'auto', label: 'Auto', hint: 'Gentle while you work, full speed when you are away.' },
  { id: 'quiet', label: 'Quiet', hint: 'Always gentle. Slowest, never in the way.' },
  { id: 'balanced', label: 'Balanced', hint: 'Medium while you work, full speed when you are away.' },
  { id: 'fast', label: 'Fast', hint: 'Full speed always. Fans will notice.' },
];

export function IndexingSpeedControl({ variant = 'full' }: { variant?: 'full' | 'compact' }) {
  const [speed, setSpeed] = useState<IndexingSpeed | null>(null);

  useEffect(() => {
    let live = true;
    let off: (() => void) | null = null;
    const read = () =>
      getIndexingSpeed().then(
        (v) => {
          if (live && isIndexingSpeed(v)) setSpeed(v);
        },
        (e) => console.warn('getIndexingSpeed failed:', e),
      );
    void read();
    onIndexingSpeedChanged((v) => {
      if (live && isIndexingSpeed(v)) setSpeed(v);
    }).then(
      (unlisten) => {
        if (live) off = unlisten;
        else unlisten();
      },
      (e) => console.warn('indexing-speed subscription failed:', e),
    );
    return () => {
      live = false;
      off?.();
    };
  }, []);

  const choose = (next: IndexingSpeed) => {
    setSpeed(next);
    setIndexingSpeed(next).catch((e) => {
      // Never show a speed the back end refused: read back the one it runs at.
      console.warn('setIndexingSpeed failed:', e);
      getIndexingSpeed().then(
        (v) => {
          if (isIndexingSpeed(v)) setSpeed(v);
        },
        () => {},
      );
    });
  };

  const waiting = speed === null;
  const hint = SPEED_OPTIONS.find((o) => o.id === speed)?.hint ?? null;
  const compact = variant === 'compact';
  return (
    <Tooltip content={hint}>
      <div
        role="radiogroup"
        aria-label="Indexing speed"
        aria-busy={waiting}
        className={`inline-flex items-center gap-1 ${compact ? 'text-xs' : 'text-sm'}`}
        style={{ cursor: waiting ? 'wait' : undefined }}
      >
        {!compact && (
          <span className="mr-1 inline-flex items-center gap-1" style={{ color: 'var(--text-secondary)' }}>
            <Gauge size={14} aria-hidden="true" />
            Speed
          </span>
        )}
        {SPEED_OPTIONS.map((o) => {
          const selected = o.id === speed;
          return (
            <button
              key={o.id}
              type="button"
              role="radio"
              aria-checked={selected}
              disabled={waiting}
              onClick={() => choose(o.id)}
              className={`rounded-md ${compact ? 'px-1.5 py-0.5' : 'px-2 py-1'} transition-fast`}
              style={{
                cursor: waiting ? 'wait' : 'pointer',
                background: selected ? 'var(--bg-active)' : 'transparent',
                color: selected ? 'var(--accent-text)' : 'var(--text-secondary)',
                border: `1px solid ${selected ? 'var(--accent-text)' : 'var(--border-subtle)'}`,
              }}
            >
              {o.label}
            </button>
          );
        })}
      </div>
    </Tooltip>
  );
}
