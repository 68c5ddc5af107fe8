// The wizard's theme step: three cards (Light, Dark, System) with a miniature of the main
// window in each palette. A click previews the theme at once; it is stored only when the
// wizard finishes (cancelling puts the stored one back).
import { Check, Monitor } from 'lucide-react';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { applyTheme } from '../theme/theme';
import { StepHeader } from './StepHeader';

interface Palette {
  bg: string;
  panel: string;
  border: string;
  text: string;
  dim: string;
}
const LIGHT: Palette = { bg: '#F8F9FB', panel: '#FFFFFF', border: '#E4E6EB', text: '#1F2329', dim: '#9DA3AE' };
const DARK: Palette = { bg: '#0F1117', panel: '#181B24', border: '#2A2F3D', text: '#E8E8ED', dim: '#5E6577' };
const ACCENT = '#5B7FFF';

/** The main window in one palette, drawn into a 200 × 120 box (clipped to `clip` when given). */
function WindowSketch({ p, clip }: { p: Palette; clip?: string }) {
  return (
    <g clipPath={clip}>
      <rect width="200" height="120" fill={p.bg} />
      <rect width="44" height="120" fill={p.panel} stroke={p.border} />
      <rect x="8" y="12" width="28" height="5" rx="2" fill={ACCENT} />
      <rect x="8" y="26" width="24" height="4" rx="2" fill={p.dim} />
      <rect x="8" y="36" width="20" height="4" rx="2" fill={p.dim} />
      <rect x="56" y="14" width="132" height="40" rx="6" fill={p.panel} stroke={p.border} />
      <rect x="64" y="24" width="70" height="5" rx="2" fill={p.text} />
      <rect x="64" y="36" width="100" height="4" rx="2" fill={p.dim} />
      <rect x="56" y="64" width="62" height="44" rx="6" fill={p.panel} stroke={p.border} />
      <rect x="126" y="64" width="62" height="44" rx="6" fill={p.panel} stroke={p.border} />
      <rect x="64" y="74" width="36" height="4" rx="2" fill={p.text} />
      <rect x="134" y="74" width="30" height="4" rx="2" fill={ACCENT} />
    </g>
  );
}

function Miniature({ theme }: { theme: 'light' | 'dark' | 'system' }) {
  return (
    <svg viewBox="0 0 200 120" width="100%" aria-hidden="true" style={{ borderRadius: 8, display: 'block' }}>
      {theme === 'system' ? (
        <>
          <defs>
            <clipPath id="vn-sketch-left">
              <rect width="100" height="120" />
            </clipPath>
            <clipPath id="vn-sketch-right">
              <rect x="100" width="100" height="120" />
            </clipPath>
          </defs>
          <WindowSketch p={LIGHT} clip="url(#vn-sketch-left)" />
          <WindowSketch p={DARK} clip="url(#vn-sketch-right)" />
        </>
      ) : (
        <WindowSketch p={theme === 'dark' ? DARK : LIGHT} />
      )}
    </svg>
  );
}

const CARDS = [
  { id: 'light', label: 'Light' },
  { id: 'dark', label: 'Dark' },
  { id: 'system', label: 'System' },
] as const;

export function ThemeStep() {
  const api = useAppStoreApi();
  const draftTheme = useAppStore((s) => s.onboardingDraft.theme);
  const stored = useAppStore((s) => s.settings.theme);
  const chosen = draftTheme ?? stored ?? 'system';
  const pick = (theme: string) => {
    api.getState().updateOnboardingDraft({ theme });
    applyTheme(theme);
  };
  return (
    <>
      <StepHeader title="Pick your theme" subtitle="Click one to try it. You can change this anytime in Settings." />
      <div role="radiogroup" aria-label="Theme" className="grid grid-cols-3 gap-3">
        {CARDS.map((c) => {
          const on = chosen === c.id;
          return (
            <button
              key={c.id}
              type="button"
              role="radio"
              aria-checked={on}
              data-vn-theme-card={c.id}
              onClick={() => pick(c.id)}
              className="flex flex-col gap-2 rounded-xl p-2 text-left transition-fast"
              style={{
                background: 'var(--bg-secondary)',
                border: `1.5px solid ${on ? 'var(--color-brand-blue)' : 'var(--border-color)'}`,
              }}
            >
              <Miniature theme={c.id} />
              <span className="flex items-center gap-1.5 px-1 text-sm font-medium">
                {c.label}
                {c.id === 'system' && <Monitor size={12} aria-hidden="true" style={{ color: 'var(--text-tertiary)' }} />}
                {on && <Check size={14} className="ml-auto" aria-hidden="true" style={{ color: 'var(--color-brand-blue)' }} />}
              </span>
            </button>
          );
        })}
      </div>
    </>
  );
}
