// Which display the search overlay opens on: "Auto" or one of the monitors the shell lists,
// read together with the stored choice when it mounts (answers after it went are dropped). A
// choice is shown at once and stored; a failure replaces the list with its text.
import { Check } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getOverlayMonitor, listMonitors, setOverlayMonitor } from '../commandClient';
import { useMounted } from '../main/useBackend';

export interface MonitorRecord {
  index: number;
  name: string;
  width: number;
  height: number;
  is_primary: boolean;
}

function isMonitor(v: unknown): v is MonitorRecord {
  const m = v as MonitorRecord | null;
  return typeof m === 'object' && m !== null && typeof m.index === 'number' && typeof m.width === 'number';
}

export interface MonitorChoice {
  value: string;
  label: string;
  detail: string;
}

/** The options: "auto", then one per monitor ("Display N" for one without a name). */
export function monitorChoices(monitors: readonly MonitorRecord[]): MonitorChoice[] {
  return [
    { value: 'auto', label: 'Auto (follow active window)', detail: 'Opens on whichever display the app is on' },
    ...monitors.map((m) => ({
      value: String(m.index),
      label: m.name ? m.name : `Display ${m.index + 1}`,
      detail: `${m.width} × ${m.height}${m.is_primary ? ' · primary' : ''}`,
    })),
  ];
}

function failureText(e: unknown, fallback: string): string {
  return typeof e === 'string' && e !== '' ? e : fallback;
}

export function OverlayMonitorPicker() {
  const [monitors, setMonitors] = useState<MonitorRecord[]>([]);
  const [selected, setSelected] = useState('auto');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  useEffect(() => {
    let live = true;
    Promise.all([listMonitors(), getOverlayMonitor()]).then(
      ([list, stored]) => {
        if (!live) return;
        setMonitors(Array.isArray(list) ? list.filter(isMonitor) : []);
        setSelected(typeof stored === 'string' && stored !== '' ? stored : 'auto');
        setLoading(false);
      },
      (e) => {
        if (!live) return;
        setError(failureText(e, "Couldn't read monitors"));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = (value: string) => {
    setSelected(value);
    setOverlayMonitor(value === 'auto' ? '' : value).catch((e) => {
      if (mounted.current) setError(failureText(e, "Couldn't save"));
    });
  };

  const note = (text: string) => (
    <p data-vn-monitor-note className="text-xs" style={{ color: 'var(--text-secondary)' }}>
      {text}
    </p>
  );
  if (loading) return note('Detecting monitors…');
  if (error) return note(error);
  if (monitors.length <= 1) return note('Only one display detected. Overlay will use it automatically.');
  return (
    <div role="radiogroup" aria-label="Search Overlay Display" className="grid grid-cols-2 gap-2">
      {monitorChoices(monitors).map((c) => {
        const on = c.value === selected;
        return (
          <button
            key={c.value}
            type="button"
            role="radio"
            aria-checked={on}
            data-vn-monitor={c.value}
            onClick={() => choose(c.value)}
            className="flex items-start gap-2 rounded-md px-3 py-2 text-left"
            style={{
              background: on ? 'var(--bg-active)' : 'var(--bg-primary)',
              border: `1px solid ${on ? 'var(--focus-ring)' : 'var(--border-color)'}`,
            }}
          >
            <span className="min-w-0 flex-1">
              <span className="block text-sm font-medium">{c.label}</span>
              <span className="block text-xs" style={{ color: 'var(--text-secondary)' }}>
                {c.detail}
              </span>
            </span>
            {on && <Check size={14} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />}
          </button>
        );
      })}
    </div>
  );
}
