// The AI & Models section: the model list, the app-mode block (advanced options only, with
// its matrix and, in gaming mode, the restart card) and the AI tier block (summary or full
// form, the switch dialog, the per-feature overrides and their once-per-feature notice). Modes,
// tiers and features are read from and written through the store.
import { Check, Cpu, Gamepad2, Gauge, Zap } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getCudaPackStatus } from '../commandClient';
import { GamingRestartCard } from '../components/GamingRestartCard';
import { ConfirmDialog } from '../main/shared/ConfirmDialog';
import { ModelStatusList } from '../models/ModelStatusList';
import type { AppMode } from '../backend';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { WORDS } from '../theme/theme';
import {
  FEATURE_OVERRIDES,
  HEAVY_NOTICE_KEY,
  MODE_COLUMNS,
  TIER_CARDS,
  heavierThanRecommended,
  modeMatrixRows,
  smallMachineSentence,
  tierName,
  type FeatureOverride,
  type TierCard,
} from './aiTiers';
import { HotkeyField } from './HotkeyField';
import { SectionLabel, SettingsCard, ToggleSwitch } from './SettingRow';

const MODE_BUTTONS: ReadonlyArray<{ mode: AppMode; label: string; sub: string; icon: typeof Zap }> = [
  { mode: 'active', label: 'Active', sub: 'Default', icon: Zap },
  { mode: 'performance', label: 'Performance', sub: 'Search-only', icon: Gauge },
  { mode: 'gaming', label: 'Gaming', sub: 'All paused', icon: Gamepad2 },
];

export function AppModeSection() {
  const api = useAppStoreApi();
  const mode = useAppStore((s) => s.appMode ?? 'active');
  const toggleHotkey = useAppStore((s) => s.modeToggleHotkey);
  const [matrix, setMatrix] = useState(false);
  return (
    <section data-vn-app-mode className="flex flex-col gap-3 py-3">
      <h3 className="text-sm font-semibold">App Mode</h3>
      <div className="flex flex-wrap items-center gap-3">
        <div role="radiogroup" aria-label="App Mode" className="flex gap-2">
          {MODE_BUTTONS.map((b) => {
            const on = b.mode === mode;
            const Icon = b.icon;
            return (
              <button
                key={b.mode}
                type="button"
                role="radio"
                aria-checked={on}
                data-vn-mode-button={b.mode}
                title={`${b.label}: ${b.sub}`}
                onClick={() => void api.getState().setAppModeAction(b.mode)}
                className="flex min-w-28 flex-col items-start rounded-md px-3 py-2 text-left"
                style={{
                  background: on ? 'var(--bg-active)' : 'var(--bg-primary)',
                  border: `1px solid ${on ? 'var(--focus-ring)' : 'var(--border-color)'}`,
                }}
              >
                <span className="inline-flex items-center gap-1.5 text-sm font-medium">
                  <Icon size={13} aria-hidden="true" />
                  {b.label}
                </span>
                <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                  {b.sub}
                </span>
              </button>
            );
          })}
        </div>
        <div className="flex items-center gap-2">
          <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Hotkey
          </span>
          <HotkeyField
            label="Mode toggle hotkey"
            value={toggleHotkey}
            onSave={(v) => api.getState().setModeToggleHotkeyAction(v)}
          />
        </div>
      </div>
      <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        Hotkey toggles between Active and Performance. Gaming is a deliberate choice. Pick it from the{' '}
        {WORDS.statusIconPlace} or the title-bar chip.
      </p>
      <button
        type="button"
        aria-expanded={matrix}
        onClick={() => setMatrix((v) => !v)}
        className="self-start text-xs"
        style={{ color: 'var(--accent-text)' }}
      >
        {matrix ? 'Hide details' : 'What does each mode pause?'}
      </button>
      {matrix && (
        <table data-vn-mode-matrix className="w-full text-xs">
          <thead>
            <tr>
              <th className="py-1 text-left font-medium">Feature</th>
              {MODE_COLUMNS.map((c) => (
                <th key={c.mode} title={c.title} className="py-1 text-center font-medium">
                  {c.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {modeMatrixRows().map((r) => (
              <tr key={r.key} style={{ borderTop: '1px solid var(--border-color)' }}>
                <td className="py-1">{r.label}</td>
                {r.on.map((on, i) => (
                  <td
                    key={i}
                    className="py-1 text-center"
                    style={{ color: on ? 'var(--success-text)' : 'var(--danger-text)' }}
                  >
                    {on ? '✓' : '✗'}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {mode === 'gaming' && <GamingRestartCard variant="settings" />}
    </section>
  );
}

/** The card of the GPU runtime pack: nothing unless its status says it applies, is installed
 * or downloads, which on Linux it never does. */
export function GpuRuntimeCard() {
  const [status, setStatus] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    let live = true;
    getCudaPackStatus().then(
      (s) => {
        if (live && typeof s === 'object' && s !== null) setStatus(s as Record<string, unknown>);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!status || !(status.applicable === true || status.installed === true || status.downloading === true)) return null;
  // No screen of its own exists for the pack on this platform; the status alone is shown.
  return (
    <p data-vn-gpu-runtime className="text-xs" style={{ color: 'var(--text-secondary)' }}>
      GPU runtime pack: {status.installed === true ? 'installed' : status.downloading === true ? 'downloading' : 'available'}
    </p>
  );
}

function SwitchDialog({
  target,
  recommended,
  totalRamMb,
  onCancel,
  onSwitch,
}: {
  target: TierCard;
  recommended: string | null;
  totalRamMb: number | null;
  onCancel: () => void;
  onSwitch: () => void;
}) {
  const heavier = heavierThanRecommended(target.id, recommended);
  const small = heavier ? smallMachineSentence(totalRamMb) : null;
  return (
    <ConfirmDialog
      title={`Switch to ${target.label}?`}
      confirmLabel="Switch"
      focusCancel
      onCancel={onCancel}
      onConfirm={onSwitch}
      message={
        <div data-vn-tier-dialog={target.id} className="flex flex-col gap-3">
          <p>
            Switching profiles will reset any per-feature overrides you've set. All AI features will revert to the new
            profile's defaults.
          </p>
          {heavier && recommended && (
            <p
              data-vn-tier-warning
              className="rounded-md p-2 text-xs"
              style={{ background: 'var(--bg-hover)', color: 'var(--warning-text)' }}
            >
              This is heavier than the recommended <strong>{tierName(recommended)}</strong> for your hardware. The AI
              models may run slowly, and Vantorel pauses them automatically if memory runs low. Search stays fast either
              way.{small ? ` ${small}` : ''}
            </p>
          )}
        </div>
      }
    />
  );
}

function hasNoticeMark(key: string): boolean {
  try {
    return localStorage.getItem(HEAVY_NOTICE_KEY + key) !== null;
  } catch {
    return true;
  }
}
function setNoticeMark(key: string) {
  try {
    localStorage.setItem(HEAVY_NOTICE_KEY + key, '1');
  } catch {
    // Without storage the notice may show again next time.
  }
}

function FeatureOverrides({ features, profile }: { features: Record<string, boolean>; profile: string }) {
  const api = useAppStoreApi();
  const [open, setOpen] = useState(false);
  const [notice, setNotice] = useState<FeatureOverride | null>(null);
  const change = (f: FeatureOverride, on: boolean) => {
    if (on && profile === 'lite' && !hasNoticeMark(f.key)) {
      setNoticeMark(f.key);
      setNotice(f);
    }
    void api.getState().setFeatureFlag(f.key, on);
  };
  return (
    <div className="flex flex-col gap-2">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="self-start text-xs font-medium"
        style={{ color: 'var(--accent-text)' }}
      >
        Per-feature overrides
      </button>
      {open && (
        <div className="flex flex-col">
          {FEATURE_OVERRIDES.map((f) => (
            <div key={f.key} data-vn-feature={f.key} className="flex items-center gap-3 py-2">
              <div className="min-w-0 flex-1">
                <p className="text-sm font-medium">{f.label}</p>
                <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                  {f.description}
                </p>
                <p className="text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
                  {f.cost}
                </p>
              </div>
              <ToggleSwitch label={f.label} checked={features[f.key] === true} onChange={(on) => change(f, on)} />
            </div>
          ))}
        </div>
      )}
      {notice && (
        <div data-vn-heavy-notice role="note" className="flex items-center gap-2 rounded-md p-2 text-xs" style={{ background: 'var(--bg-hover)' }}>
          <p className="flex-1">
            Heads up: <strong>{notice.key}</strong> may use significant resources. {notice.cost}.
          </p>
          <button type="button" onClick={() => setNotice(null)} className="rounded px-2 py-0.5 font-medium" style={{ color: 'var(--accent-text)' }}>
            Got it
          </button>
        </div>
      )}
    </div>
  );
}

export function AiTierSection() {
  const api = useAppStoreApi();
  const performance = useAppStore((s) => s.performance);
  const hardware = useAppStore((s) => s.hardwareInfo);
  const advanced = useAppStore((s) => s.settings.show_advanced === true);
  const [expanded, setExpanded] = useState(false);
  const [target, setTarget] = useState<TierCard | null>(null);

  if (!performance) {
    return (
      <section data-vn-ai-tier="loading" className="py-3 text-xs" style={{ color: 'var(--text-secondary)' }}>
        Loading…
      </section>
    );
  }
  const current = performance.profile;
  const recommended = hardware?.recommended_profile || null;
  const reason = hardware?.recommended_reason || null;

  if (!advanced && !expanded) {
    const isRecommended = recommended !== null && current === recommended;
    const line = isRecommended
      ? (reason ?? 'Picked from your hardware.')
      : recommended !== null
        ? `Your machine's recommended tier is ${tierName(recommended)}.`
        : 'Picked from your hardware.';
    return (
      <section data-vn-ai-tier="summary" className="flex items-center gap-3 py-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold">AI tier</h3>
          <p className="flex items-center gap-2 text-sm">
            {tierName(current)}
            {isRecommended && (
              <span className="rounded-full px-2 text-[11px]" style={{ background: 'var(--bg-active)', color: 'var(--accent-text)' }}>
                recommended for this machine
              </span>
            )}
          </p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {line}
          </p>
        </div>
        <button
          type="button"
          onClick={() => setExpanded(true)}
          className="rounded-md px-3 py-1.5 text-xs font-medium"
          style={{ background: 'var(--bg-hover)' }}
        >
          Change
        </button>
      </section>
    );
  }

  return (
    <section data-vn-ai-tier="full" className="flex flex-col gap-3 py-3">
      <div className="flex items-center">
        <h3 className="flex-1 text-sm font-semibold">AI tier</h3>
        {!advanced && (
          <button type="button" onClick={() => setExpanded(false)} className="text-xs font-medium" style={{ color: 'var(--accent-text)' }}>
            Done
          </button>
        )}
      </div>
      {hardware && (
        <p className="flex items-center gap-1.5 text-xs" style={{ color: 'var(--text-secondary)' }}>
          <Cpu size={12} aria-hidden="true" />
          Detected: {Math.round(hardware.total_ram_mb / 1024)} GB RAM · {hardware.cpu_cores} cores · {hardware.gpu_description}
        </p>
      )}
      <GpuRuntimeCard />
      {recommended && reason && (
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          Recommended: <strong>{tierName(recommended)}</strong>. {reason}
        </p>
      )}
      <div className="grid grid-cols-3 gap-2">
        {TIER_CARDS.map((c) => {
          const on = c.id === current;
          const badge = on ? 'ACTIVE' : c.id === recommended ? 'RECOMMENDED' : null;
          return (
            <button
              key={c.id}
              type="button"
              data-vn-tier-card={c.id}
              aria-pressed={on}
              onClick={() => {
                if (!on) setTarget(c);
              }}
              className="flex flex-col items-start gap-1 rounded-md p-3 text-left"
              style={{
                background: on ? 'var(--bg-active)' : 'var(--bg-primary)',
                border: `1px solid ${on ? 'var(--focus-ring)' : 'var(--border-color)'}`,
              }}
            >
              <span className="flex w-full items-center gap-1.5">
                <span className="flex-1 text-sm font-semibold">{c.label}</span>
                {badge && (
                  <span className="rounded px-1.5 text-[10px] font-semibold" style={{ background: 'var(--bg-hover)', color: 'var(--accent-text)' }}>
                    {badge}
                  </span>
                )}
              </span>
              <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                {c.tagline}
              </span>
              <ul className="mt-1 flex flex-col gap-0.5 text-[11px]">
                {c.lines.map((l) => (
                  <li key={l} className="flex items-start gap-1">
                    <Check size={10} className="mt-0.5 shrink-0" aria-hidden="true" />
                    {l}
                  </li>
                ))}
              </ul>
              <span className="mt-1 text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
                {c.memory}
              </span>
            </button>
          );
        })}
      </div>
      {advanced && <FeatureOverrides features={performance.features} profile={current} />}
      {target && (
        <SwitchDialog
          target={target}
          recommended={recommended}
          totalRamMb={hardware ? hardware.total_ram_mb : null}
          onCancel={() => setTarget(null)}
          onSwitch={() => {
            const t = target.id;
            void api
              .getState()
              .setPerformanceProfile(t)
              .finally(() => setTarget(null));
          }}
        />
      )}
    </section>
  );
}

export function AiSection() {
  const advanced = useAppStore((s) => s.settings.show_advanced === true);
  return (
    <div data-vn-settings-section="ai" className="flex flex-col">
      <SectionLabel>Models</SectionLabel>
      <SettingsCard>
        <div className="py-3">
          <ModelStatusList />
        </div>
      </SettingsCard>
      {advanced && (
        <>
          <SectionLabel>Mode</SectionLabel>
          <SettingsCard>
            <AppModeSection />
          </SettingsCard>
        </>
      )}
      <SectionLabel>AI tier</SectionLabel>
      <SettingsCard>
        <AiTierSection />
      </SettingsCard>
    </div>
  );
}
