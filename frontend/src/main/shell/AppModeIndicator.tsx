// The app mode in the title bar: nothing in the active mode, a read-only badge with a
// button to leave a restricted mode, or (with advanced options on) a switcher with a menu
// of the three modes. The menu closes on a press outside it or on Escape.
import { Check, Gamepad2, Gauge, Zap } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { AppMode } from '../../backend';
import { Tooltip } from '../../components/Tooltip';
import { formatCombo } from '../../keyboard/keyCombos';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { appModeIndicator, leaveModeLabel } from '../../theme/appModeIndicator';
import { MODE_LABELS } from '../../theme/theme';

export const MODE_COLORS: Readonly<Record<AppMode, string>> = {
  active: 'var(--text-secondary)',
  performance: '#5B7FFF',
  gaming: '#F5A524',
};

const MODE_DESCRIPTIONS: Readonly<Record<AppMode, string>> = {
  active: 'Default: everything works',
  performance: 'Search + Duplicates only',
  gaming: 'All paused + AI models unloaded',
};

export function ModeIcon({ mode, size = 13 }: { mode: AppMode; size?: number }): ReactNode {
  if (mode === 'gaming') return <Gamepad2 size={size} aria-hidden="true" />;
  if (mode === 'performance') return <Gauge size={size} aria-hidden="true" />;
  return <Zap size={size} aria-hidden="true" />;
}

const ORDER: readonly AppMode[] = ['active', 'performance', 'gaming'];

function Switcher({ mode }: { mode: AppMode }) {
  const api = useAppStoreApi();
  const setMode = (m: AppMode) => void api.getState().setAppModeAction(m);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const toggleHotkey = useAppStore((s) => s.modeToggleHotkey);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);
  const label = MODE_LABELS[mode];
  return (
    <div ref={box} className="relative">
      <Tooltip content={`${label} mode: click to switch`}>
        <button
          type="button"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium"
          style={{ color: MODE_COLORS[mode], border: '1px solid var(--border-color)' }}
        >
          <ModeIcon mode={mode} />
          {label}
        </button>
      </Tooltip>
      {open && (
        <div
          role="menu"
          className="absolute left-0 top-full z-[960] mt-1 w-64 p-1"
          style={{
            background: 'var(--bg-elevated)',
            border: '1px solid var(--border-color)',
            borderRadius: 'var(--card-radius)',
            boxShadow: 'var(--shadow-lg)',
          }}
        >
          {ORDER.map((m) => (
            <button
              key={m}
              type="button"
              role="menuitemradio"
              aria-checked={m === mode}
              onClick={() => {
                setOpen(false);
                if (m !== mode) setMode(m);
              }}
              className="flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left text-xs hover:bg-[var(--bg-hover)]"
            >
              <span className="mt-0.5" style={{ color: MODE_COLORS[m] }}>
                <ModeIcon mode={m} />
              </span>
              <span className="flex-1">
                <span className="block font-medium">{MODE_LABELS[m]}</span>
                <span className="block" style={{ color: 'var(--text-tertiary)' }}>
                  {MODE_DESCRIPTIONS[m]}
                </span>
              </span>
              {m === mode && <Check size={13} aria-hidden="true" />}
            </button>
          ))}
          <p className="px-2 py-1.5 text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
            Tip: toggle Active / Performance with{' '}
            <span className="font-mono">{formatCombo(toggleHotkey)}</span>
          </p>
        </div>
      )}
    </div>
  );
}

export function AppModeIndicator() {
  const api = useAppStoreApi();
  const setMode = (m: AppMode) => void api.getState().setAppModeAction(m);
  const appMode = useAppStore((s) => s.appMode);
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const form = appModeIndicator(appMode, showAdvanced);
  if (form.kind === 'none') return null;
  const mode: AppMode = appMode ?? 'active';
  if (form.kind === 'switcher') return <Switcher mode={mode} />;
  return (
    <div className="inline-flex items-center gap-1.5">
      <Tooltip content={`${form.label} mode: ${MODE_DESCRIPTIONS[mode]}`}>
        <span
          role="status"
          aria-label={`${form.label} mode`}
          className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium"
          style={{ color: MODE_COLORS[mode], border: `1px solid ${MODE_COLORS[mode]}` }}
        >
          <ModeIcon mode={mode} />
          {form.label}
        </span>
      </Tooltip>
      <Tooltip content="Leave this mode. Search, indexing, the file watcher and AI features resume">
        <button
          type="button"
          onClick={() => setMode('active')}
          className="rounded-md px-2 py-0.5 text-xs"
          style={{ background: 'var(--bg-hover)', color: 'var(--text-primary)' }}
        >
          {leaveModeLabel(mode)}
        </button>
      </Tooltip>
    </div>
  );
}
