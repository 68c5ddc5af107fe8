// The wizard's last first-run step: it teaches the global search hot key and waits for one
// press (counted by the first-run gate without opening the overlay). A press made before the
// step showed, a failed registration of the hot key, or the skip button also count as done.
// It carries the automatic-report opt-in in its wizard variant.
import { Search } from 'lucide-react';
import { Fragment, useEffect, useState } from 'react';
import { HOTKEY_PRESSED_EVENT, getHotkeyGateStatus, onEvent } from '../commandClient';
import { AutoReportOptIn } from '../settings/AutoReportOptIn';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { WORDS } from '../theme/theme';
import { hotkeyTokens } from './wizardRules';

const KEY_STAGGER_S = 0.4;

export function HotkeyStep() {
  const api = useAppStoreApi();
  const done = useAppStore((s) => s.wizardHotkeyDone);
  const stored = useAppStore((s) => s.settings.hotkey);
  const hotkey = stored || WORDS.defaultSearchHotkey;
  const [registrationFailed, setRegistrationFailed] = useState(false);

  useEffect(() => {
    let live = true;
    const setDone = () => api.getState().setWizardHotkeyDone(true);
    getHotkeyGateStatus().then(
      (status) => {
        if (!live || !status || typeof status !== 'object') return;
        const s = status as { press_count?: unknown; search_hotkey_registered?: unknown };
        if (typeof s.press_count === 'number' && s.press_count > 0) setDone();
        if (s.search_hotkey_registered === false) {
          setRegistrationFailed(true);
          setDone();
        }
      },
      () => {},
    );
    const off = onEvent(HOTKEY_PRESSED_EVENT, () => {
      if (live) setDone();
    });
    return () => {
      live = false;
      off.then(
        (f) => f(),
        () => {},
      );
    };
  }, [api]);

  const tokens = hotkeyTokens(hotkey);
  return (
    <>
      <div className="flex items-center gap-2" aria-hidden="true" data-vn-keycaps>
        {tokens.map((t, i) => (
          <Fragment key={`${t}-${i}`}>
            {i > 0 && <span style={{ color: 'var(--text-tertiary)' }}>+</span>}
            <kbd
              className="wizard-keypress-demo rounded-lg px-3 py-2 text-sm font-semibold"
              style={{
                animationDelay: `${i * KEY_STAGGER_S}s`,
                background: 'var(--bg-secondary)',
                border: '1px solid var(--border-color)',
                boxShadow: 'var(--shadow-sm)',
              }}
            >
              {t}
            </kbd>
          </Fragment>
        ))}
      </div>
      <header className="flex flex-col gap-2">
        <h1 className="text-2xl font-semibold">Search anywhere, anytime</h1>
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          Press <strong>{hotkey}</strong> from any app to open Vantorel.
        </p>
      </header>
      <div aria-hidden="true" className="flex flex-col gap-2 rounded-xl p-3" style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)' }}>
        <div className="flex items-center gap-2 rounded-lg px-3 py-2 text-sm" style={{ background: 'var(--bg-primary)' }}>
          <Search size={14} />
          Q4 budget
        </div>
        {[
          ['budget_2024_q4_final.xlsx', 'Documents › Finance'],
          ['Q4 planning notes.md', 'Documents › Notes'],
        ].map(([name, where]) => (
          <div key={name} className="flex flex-col px-3 py-1">
            <span className="text-sm font-medium">{name}</span>
            <span className="text-xs" style={{ color: 'var(--text-tertiary)' }}>
              {where}
            </span>
          </div>
        ))}
      </div>
      <div aria-live="polite" data-vn-hotkey-status={registrationFailed ? 'unregistered' : done ? 'done' : 'waiting'} className="flex items-center gap-3 text-sm">
        {registrationFailed ? (
          <span>{`${hotkey} could not be registered, another app may own it. You can change it later in Settings.`}</span>
        ) : done ? (
          <span style={{ color: 'var(--success-text)' }}>That works. You are set.</span>
        ) : (
          <>
            <span>Press it now to continue.</span>
            <button
              type="button"
              onClick={() => api.getState().setWizardHotkeyDone(true)}
              className="rounded-md px-2 py-1 text-xs"
              style={{ border: '1px solid var(--border-color)', color: 'var(--text-secondary)' }}
            >
              Skip, my keyboard uses this
            </button>
          </>
        )}
      </div>
      <AutoReportOptIn variant="wizard" />
    </>
  );
}
