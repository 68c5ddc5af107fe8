// The full-window setup flow of the main window: on a first run a short splash, then the
// steps of the store's wizard mode (scope, theme, model downloads with a first search, the hot
// key), each remounted when the step changes; the footer with Back and the step's primary
// button, the step dots and Skip setup (Cancel in a revisit). Its state and finishing actions
// are the store's; the frame only keeps the splash and the finishing pulse.
import { ArrowLeft, ArrowRight, Sparkles } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useAppStore, useAppStoreApi, wizardSteps } from '../store/appStore';
import { Logo } from '../theme/Logo';
import { HotkeyStep } from './HotkeyStep';
import { ModelDownloadStep } from './ModelDownloadStep';
import { ScopeStep } from './ScopeStep';
import { ThemeStep } from './ThemeStep';
import { FINISH_DELAY_MS, SPLASH_MS } from './wizardRules';

function StepScreen({ id }: { id: string }) {
  switch (id) {
    case 'scope':
      return <ScopeStep />;
    case 'theme':
      return <ThemeStep />;
    case 'download_search':
      return <ModelDownloadStep />;
    default:
      return <HotkeyStep />;
  }
}

export function FirstRunWizard() {
  const api = useAppStoreApi();
  const mode = useAppStore((s) => s.onboardingMode);
  const step = useAppStore((s) => s.onboardingStep);
  const hotkeyDone = useAppStore((s) => s.wizardHotkeyDone);
  const [splash, setSplash] = useState(mode === 'first-run');
  const [finishing, setFinishing] = useState(false);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!splash) return;
    const t = setTimeout(() => setSplash(false), SPLASH_MS);
    return () => clearTimeout(t);
  }, [splash]);
  useEffect(() => () => clearTimeout(finishTimer.current), []);

  if (mode === null) return null;
  const steps = wizardSteps(mode);
  const id = steps[Math.min(step, steps.length - 1)];
  const last = step >= steps.length - 1;
  const store = () => api.getState();

  if (splash) {
    return (
      <div data-vn-wizard="splash" className="flex h-full items-center justify-center" style={{ background: 'var(--bg-primary)' }}>
        <span className="splash-logo">
          <Logo height={56} />
        </span>
      </div>
    );
  }

  const finish = () => {
    setFinishing(true);
    finishTimer.current = setTimeout(() => void store().completeOnboarding(), FINISH_DELAY_MS);
  };
  const next = () => store().setOnboardingStep(step + 1);
  const primary = () => {
    if (finishing) return;
    if (id === 'scope') {
      if (mode === 'first-run') void store().commitOnboardingScope();
      next();
      return;
    }
    if (id === 'theme') {
      const s = store();
      if (!s.onboardingDraft.theme) s.updateOnboardingDraft({ theme: s.settings.theme || 'system' });
      if (last) finish();
      else next();
      return;
    }
    if (id === 'hotkey') {
      finish();
      return;
    }
    next();
  };

  let label = 'Continue';
  let icon = last ? null : <ArrowRight size={16} aria-hidden="true" />;
  let disabled = finishing;
  if (id === 'theme' && last) {
    label = 'Save';
    icon = <Sparkles size={16} aria-hidden="true" />;
  } else if (id === 'hotkey') {
    label = 'Get started';
    icon = <Sparkles size={16} aria-hidden="true" />;
    disabled = disabled || !hotkeyDone;
  }

  return (
    <div data-vn-wizard={mode} data-vn-wizard-step={id} className="flex h-full flex-col" style={{ background: 'var(--bg-primary)' }}>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div key={`${mode}-${step}`} className="wizard-step-enter mx-auto flex max-w-[640px] flex-col gap-5 px-8 py-8">
          <StepScreen id={id} />
        </div>
      </div>
      <div className="mx-auto flex w-full max-w-[640px] items-center justify-between px-8 py-3">
        {step > 0 && !finishing ? (
          <button
            type="button"
            aria-label="Back"
            onClick={() => store().setOnboardingStep(step - 1)}
            className="inline-flex items-center gap-1 rounded-md px-3 py-2 text-sm"
            style={{ color: 'var(--text-secondary)' }}
          >
            <ArrowLeft size={16} aria-hidden="true" />
            Back
          </button>
        ) : (
          <span />
        )}
        <button
          type="button"
          data-vn-wizard-primary
          disabled={disabled}
          onClick={primary}
          className={`inline-flex items-center gap-2 rounded-lg px-5 py-2 text-sm font-semibold text-white disabled:opacity-50 ${finishing ? 'pulse-soft' : ''}`}
          style={{ background: 'var(--accent-fill)' }}
        >
          {label}
          {icon}
        </button>
      </div>
      <div className="flex items-center justify-between border-t px-6 py-3" style={{ borderColor: 'var(--border-color)' }}>
        <div className="flex items-center gap-1.5" aria-hidden="true">
          {steps.map((s, i) => (
            <span
              key={s}
              data-vn-wizard-dot={i === step ? 'current' : i < step ? 'done' : 'ahead'}
              className="h-1.5 rounded-full transition-normal"
              style={{
                width: i === step ? 20 : 6,
                background: i <= step ? 'var(--color-brand-blue)' : 'var(--border-color)',
              }}
            />
          ))}
        </div>
        <button
          type="button"
          onClick={() => {
            clearTimeout(finishTimer.current);
            void store().cancelOnboarding();
          }}
          className="text-xs"
          style={{ color: 'var(--text-tertiary)' }}
        >
          {mode === 'first-run' ? 'Skip setup' : 'Cancel'}
        </button>
      </div>
    </div>
  );
}

