// The global active hours above the folder list: read on entry, written after loading and on
// every change, never written when the read failed (the defaults would overwrite the user's
// window). Also the spinners it is built from and the background-summary line of a folder.
import { ChevronDown, ChevronRight, Clock, Minus, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { BackgroundSummaryState } from '../../backend';
import { getGlobalActiveHours, setGlobalActiveHours } from '../../commandClient';
import { useAppStore } from '../../store/appStore';
import { hour24 } from './schedule';

export const DEFAULT_ACTIVE_START = 1320;
export const DEFAULT_ACTIVE_END = 360;

/** "10 PM", "5:30 PM", "12 AM" for minutes after midnight. */
export function clockText(minutes: number): string {
  const h = Math.floor(minutes / 60) % 24;
  const m = minutes % 60;
  const period = h < 12 ? 'AM' : 'PM';
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return m === 0 ? `${h12} ${period}` : `${h12}:${String(m).padStart(2, '0')} ${period}`;
}

export function activeHoursSummary(enabled: boolean, start: number, end: number): string {
  if (!enabled) return 'Off';
  if (start === end) return 'Always (24-hour)';
  return `${clockText(start)} → ${clockText(end)}`;
}

/** A step within [min, max] that wraps at both ends. */
export function spun(value: number, step: number, min: number, max: number): number {
  const next = value + step;
  if (next > max) return min;
  if (next < min) return max;
  return next;
}

export function NumberSpinner({
  value,
  min,
  max,
  step = 1,
  name,
  onChange,
}: {
  value: number;
  min: number;
  max: number;
  step?: number;
  name: string;
  onChange: (v: number) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  return (
    <span className="inline-flex items-center gap-0.5">
      <button type="button" aria-label={`Decrease ${name}`} onClick={() => onChange(spun(value, -step, min, max))} className="rounded p-0.5">
        <Minus size={11} aria-hidden="true" />
      </button>
      <input
        aria-label={name}
        value={text ?? String(value).padStart(2, '0')}
        onChange={(e) => {
          setText(e.target.value);
          const t = e.target.value.trim();
          if (/^\d+$/.test(t)) {
            const n = Number(t);
            if (n >= min && n <= max) onChange(n);
          }
        }}
        onBlur={() => setText(null)}
        className="w-8 rounded text-center text-xs tabular-nums"
        style={{ background: 'var(--bg-primary)', border: '1px solid var(--border-subtle)' }}
      />
      <button type="button" aria-label={`Increase ${name}`} onClick={() => onChange(spun(value, step, min, max))} className="rounded p-0.5">
        <Plus size={11} aria-hidden="true" />
      </button>
    </span>
  );
}

export function TimeOfDayPicker({ minutes, name, onChange }: { minutes: number; name: string; onChange: (m: number) => void }) {
  const h = Math.floor(minutes / 60) % 24;
  const m = minutes % 60;
  const period: 'AM' | 'PM' = h < 12 ? 'AM' : 'PM';
  const h12 = h % 12 === 0 ? 12 : h % 12;
  const set = (hour: number, minute: number, p: 'AM' | 'PM') => onChange(hour24(hour, p) * 60 + minute);
  return (
    <span role="group" aria-label={name} className="inline-flex items-center gap-1">
      <NumberSpinner value={h12} min={1} max={12} name="Hour" onChange={(v) => set(v, m, period)} />:
      <NumberSpinner value={m} min={0} max={59} step={5} name="Minute" onChange={(v) => set(h12, v, period)} />
      {(['AM', 'PM'] as const).map((p) => (
        <button key={p} type="button" aria-pressed={period === p} onClick={() => set(h12, m, p)} className="rounded px-1.5 text-xs" style={{ background: period === p ? 'var(--bg-active)' : undefined }}>
          {p}
        </button>
      ))}
    </span>
  );
}

export function ActiveHoursPanel() {
  const [enabled, setEnabled] = useState(false);
  const [start, setStart] = useState(DEFAULT_ACTIVE_START);
  const [end, setEnd] = useState(DEFAULT_ACTIVE_END);
  const [state, setState] = useState<'loading' | 'loaded' | 'failed'>('loading');
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let live = true;
    getGlobalActiveHours().then(
      (v) => {
        if (!live) return;
        const r = (v ?? {}) as { enabled?: unknown; start_min?: unknown; end_min?: unknown };
        if (typeof r.enabled === 'boolean') setEnabled(r.enabled);
        if (typeof r.start_min === 'number') setStart(r.start_min);
        if (typeof r.end_min === 'number') setEnd(r.end_min);
        setState('loaded');
      },
      (e) => {
        console.warn('Failed to load global active hours:', e);
        if (live) setState('failed');
      },
    );
    return () => {
      live = false;
    };
  }, []);
  // Written once right after loading and after every change; never before or after a failed read.
  useEffect(() => {
    if (state !== 'loaded') return;
    setGlobalActiveHours(enabled, start, end).catch((e) => console.warn('Failed to save global active hours:', e));
  }, [state, enabled, start, end]);

  return (
    <section data-vn-active-hours className="rounded-lg px-3 py-2" style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}>
      {state === 'failed' && (
        <p role="alert" className="mb-2 text-xs" style={{ color: 'var(--danger-text)' }}>
          Couldn't load your active hours. Leave and reopen the Index page to try again; nothing has been changed.
        </p>
      )}
      <div className="flex items-center gap-2">
        <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex flex-1 items-center gap-2 text-left text-sm">
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          <Clock size={14} aria-hidden="true" />
          <span className="font-medium">Active hours</span>
          <span data-vn-active-hours-summary className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {activeHoursSummary(enabled, start, end)}
          </span>
        </button>
        <input type="checkbox" role="switch" aria-label="Active hours" checked={enabled} disabled={state !== 'loaded'} onChange={() => setEnabled((e) => !e)} />
      </div>
      {open && (
        <div className="mt-2 flex flex-col gap-2 text-xs">
          {enabled ? (
            <>
              <div className="flex flex-wrap items-center gap-2">
                From <TimeOfDayPicker minutes={start} name="Start" onChange={setStart} /> to <TimeOfDayPicker minutes={end} name="End" onChange={setEnd} />
              </div>
              <p style={{ color: 'var(--text-secondary)' }}>Outside this window, both indexing and AI summary generation pause.</p>
            </>
          ) : (
            <p style={{ color: 'var(--text-secondary)' }}>
              Toggle on to restrict indexing AND AI summaries to a specific time window. Useful for keeping daytime CPU/GPU free.
            </p>
          )}
        </div>
      )}
    </section>
  );
}

export function summariesLineOf(summary: BackgroundSummaryState | null, path: string) {
  if (!summary || summary.current_folder_path !== path || summary.stopped_by_user || summary.paused_by_user || summary.pause_reason || !(summary.current_folder_total > 0))
    return null;
  const percent = Math.floor((summary.current_folder_done / summary.current_folder_total) * 100);
  return {
    label: summary.current ? `AI summaries · ${summary.current}` : 'AI summaries',
    count: `${summary.current_folder_done.toLocaleString('en-US')} / ${summary.current_folder_total.toLocaleString('en-US')} (${percent}%)`,
    percent,
  };
}

export function FolderSummariesLine({ path }: { path: string }) {
  const summary = useAppStore((s) => s.backgroundSummary);
  const line = summariesLineOf(summary, path);
  if (!line) return null;
  return (
    <div data-vn-folder-summaries className="flex flex-col gap-1 px-3 pb-2 text-xs">
      <div className="flex justify-between" style={{ color: 'var(--text-secondary)' }}>
        <span className="truncate">{line.label}</span>
        <span className="tabular-nums">{line.count}</span>
      </div>
      <div className="h-1 overflow-hidden rounded" style={{ background: 'var(--bg-hover)' }}>
        <div className="h-full" style={{ width: `${line.percent}%`, background: 'linear-gradient(90deg, #14B8A6, #3B82F6, #A855F7)' }} />
      </div>
    </div>
  );
}
