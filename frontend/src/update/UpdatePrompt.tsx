// The main window's update prompt: the automatic checks (5 s after start, then every 24 hours,
// and again when another window found an update), the update card or the critical-update
// dialog for an offer, the progress dialog while it downloads and installs, and the restart.
// The staged version and the install in flight are the page's (installState), so a remount
// neither downloads twice nor forgets a finished install. Timers and listeners end with it.
import { Download, Power, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode, type Ref } from 'react';
import { useFocusTrap } from '../keyboard/useFocusTrap';
import { listen, relaunch } from '../shell/core';
import { useAppStoreApi } from '../store/appStore';
import { pageInstallState, type InFlight, type InstallState, type Progress } from './installState';
import {
  INSTALL_UPDATE_EVENT,
  UPDATE_AVAILABLE_EVENT,
  UPDATE_FOUND_EVENT,
  checkForUpdate,
  installAction,
  offerTitle,
  progressBytes,
  type UpdateFound,
} from './updates';

export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 86_400_000;

export type PromptPhase = 'idle' | 'available' | 'downloading' | 'installed' | 'error';

/** What the store keeps of the last offer found. */
export function availableUpdateOf(found: UpdateFound | null) {
  return found ? { version: found.update.version, notesShort: found.extras.notes_short, severity: found.extras.severity } : null;
}

/** The download line of the progress dialog. */
export function downloadLine(p: Progress): string {
  if (p.total === null || !(p.total > 0)) return `${progressBytes(p.downloaded)} downloaded`;
  const percent = Math.min(100, Math.round((p.downloaded * 100) / p.total));
  return `${percent}%, ${progressBytes(p.downloaded)} of ${progressBytes(p.total)}`;
}

function Button({
  children,
  onClick,
  primary = false,
  autoFocus = false,
  buttonRef,
}: {
  children: ReactNode;
  onClick: () => void;
  primary?: boolean;
  autoFocus?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      type="button"
      ref={buttonRef}
      data-autofocus={autoFocus ? '' : undefined}
      onClick={onClick}
      className="inline-flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm font-medium"
      style={
        primary
          ? { background: 'var(--accent-fill)', color: '#fff' }
          : { border: '1px solid var(--border-color)', color: 'var(--text-primary)' }
      }
    >
      {children}
    </button>
  );
}

function Modal({ label, onEscape, children }: { label: string; onEscape: () => void; children: ReactNode }) {
  const ref = useFocusTrap<HTMLDivElement>({ active: true, onEscape });
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center" style={{ background: 'rgba(0,0,0,0.45)' }}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        data-vn-update-dialog={label}
        className="flex w-[420px] flex-col gap-3 p-5"
        style={{
          background: 'var(--bg-elevated)',
          border: '1px solid var(--border-color)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--shadow-lg)',
        }}
      >
        {children}
      </div>
    </div>
  );
}

export function UpdatePrompt({ install = pageInstallState }: { install?: InstallState }) {
  const api = useAppStoreApi();
  const [phase, setPhase] = useState<PromptPhase>('idle');
  const [found, setFound] = useState<UpdateFound | null>(null);
  const [progress, setProgress] = useState<Progress>({ downloaded: 0, total: null });
  const [error, setError] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installRequested, setInstallRequested] = useState(false);
  const live = useRef(true);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const mainButton = useRef<HTMLButtonElement | null>(null);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const offer = useCallback(
    (f: UpdateFound | null) => {
      api.getState().setAvailableUpdate(availableUpdateOf(f));
      if (!f || !live.current) return;
      setFound(f);
      setPhase('available');
      setDismissed(false);
    },
    [api],
  );
  const check = useCallback(
    () =>
      checkForUpdate().then(
        (f) => {
          if (live.current) offer(f);
          return f;
        },
        (e) => {
          console.warn('update check failed:', e);
          return undefined;
        },
      ),
    [offer],
  );

  // The automatic checks, always on the stable channel.
  useEffect(() => {
    let every: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void check();
      every = setInterval(() => void check(), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, [check]);

  // The page and shell events of the update flow.
  useEffect(() => {
    const onAvailable = (e: Event) => {
      const detail = (e as CustomEvent<UpdateFound | null>).detail ?? null;
      offer(detail);
    };
    const onInstall = () => {
      setDismissed(false);
      setInstallRequested(true);
    };
    window.addEventListener(UPDATE_AVAILABLE_EVENT, onAvailable);
    window.addEventListener(INSTALL_UPDATE_EVENT, onInstall);
    let off: (() => void) | null = null;
    let gone = false;
    listen(UPDATE_FOUND_EVENT, () => void check()).then(
      (f) => (gone ? f() : (off = f)),
      (e) => console.warn('update-found subscription failed:', e),
    );
    return () => {
      gone = true;
      window.removeEventListener(UPDATE_AVAILABLE_EVENT, onAvailable);
      window.removeEventListener(INSTALL_UPDATE_EVENT, onInstall);
      off?.();
    };
  }, [offer, check]);

  const follow = useCallback((flight: InFlight) => {
    setProgress(flight.last);
    const follower = (p: Progress) => {
      if (live.current) setProgress(p);
    };
    flight.followers.add(follower);
    flight.done.then(
      () => {
        flight.followers.delete(follower);
        if (live.current) setPhase('installed');
      },
      (e) => {
        flight.followers.delete(follower);
        if (!live.current) return;
        setError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
        setPhase('error');
      },
    );
  }, []);

  const startInstall = useCallback(
    (f: UpdateFound) => {
      const action = installAction(install.staged === f.update.version, install.inFlight !== null);
      if (action === 'restart') {
        setPhase('installed');
        return;
      }
      setDismissed(false);
      setPhase('downloading');
      if (action === 'attach' && install.inFlight) {
        follow(install.inFlight);
        return;
      }
      setProgress({ downloaded: 0, total: null });
      setError(null);
      follow(install.start(f));
    },
    [install, follow],
  );

  // An install request takes the remembered offer, or checks for one first.
  useEffect(() => {
    if (!installRequested) return;
    if (found) {
      setInstallRequested(false);
      startInstall(found);
      return;
    }
    let current = true;
    void check().then((f) => {
      if (current && !f) setInstallRequested(false);
    });
    return () => {
      current = false;
    };
  }, [installRequested, found, startInstall, check]);

  // The main button of the progress dialog takes the focus at each phase.
  useEffect(() => {
    if (phase === 'downloading' || phase === 'installed' || phase === 'error') mainButton.current?.focus();
  }, [phase]);

  const showCard = phase === 'available' && !dismissed && found !== null && found.extras.severity !== 'critical';
  // Escape on the card, unless something else took the key or the focus is elsewhere.
  useEffect(() => {
    if (!showCard) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const active = document.activeElement;
      if (active === document.body || active === null || cardRef.current?.contains(active)) setDismissed(true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [showCard]);

  const closeProgress = () => {
    setDismissed(true);
    setPhase('available');
  };
  const restartNow = () => {
    relaunch().catch((e) => console.error('relaunch failed:', e));
  };

  if (phase === 'downloading' || phase === 'installed' || phase === 'error') {
    const version = found?.update.version ?? install.staged ?? '';
    if (phase === 'downloading') {
      const known = progress.total !== null && progress.total > 0;
      const percent = known ? Math.min(100, Math.round((progress.downloaded * 100) / (progress.total as number))) : 0;
      return (
        <Modal label="Downloading update" onEscape={closeProgress}>
          <h2 className="text-base font-semibold">{`Downloading v${version}…`}</h2>
          <div
            role="progressbar"
            aria-label="Update download"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={known ? percent : undefined}
            aria-valuetext={known ? undefined : `${progressBytes(progress.downloaded)} downloaded`}
            className="h-1.5 w-full overflow-hidden rounded-full"
            style={{ background: 'var(--border-color)' }}
          >
            <div className={`brand-gradient h-full ${known ? '' : 'pulse-soft'}`} style={{ width: `${known ? percent : 100}%` }} />
          </div>
          <p data-vn-update-progress className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {downloadLine(progress)}
          </p>
          <div className="flex justify-end">
            <Button buttonRef={mainButton} onClick={closeProgress}>
              Hide, keep downloading
            </Button>
          </div>
        </Modal>
      );
    }
    if (phase === 'installed') {
      return (
        <Modal label="Update ready" onEscape={closeProgress}>
          <h2 data-vn-update-ready className="text-base font-semibold">{`Update ready: v${version}`}</h2>
          <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
            Restart Vantorel to start using the new version. Indexing in progress resumes after the restart.
          </p>
          <div className="flex justify-end gap-2">
            <Button onClick={closeProgress}>Restart later</Button>
            <Button buttonRef={mainButton} primary onClick={restartNow}>
              <Power size={14} aria-hidden="true" />
              Restart now
            </Button>
          </div>
        </Modal>
      );
    }
    return (
      <Modal label="Update failed" onEscape={closeProgress}>
        <h2 className="text-base font-semibold">Update failed</h2>
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          {`${error || 'Something went wrong.'} You can try again from Settings → Updates; the next daily check offers it again too.`}
        </p>
        <div className="flex justify-end">
          <Button buttonRef={mainButton} primary onClick={closeProgress}>
            OK
          </Button>
        </div>
      </Modal>
    );
  }

  if (phase !== 'available' || dismissed || found === null) return null;
  const version = found.update.version;
  if (found.extras.severity === 'critical') {
    const title = offerTitle(found.extras);
    return (
      <Modal label={title} onEscape={() => setDismissed(true)}>
        <h2 className="text-base font-semibold">{title}</h2>
        <p className="text-sm">{`Vantorel v${version}, recommended for everyone.`}</p>
        {found.extras.notes_short && (
          <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
            {found.extras.notes_short}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button autoFocus onClick={() => setDismissed(true)}>
            Later
          </Button>
          <Button primary onClick={() => startInstall(found)}>
            Install now
          </Button>
        </div>
      </Modal>
    );
  }
  return (
    <div
      ref={cardRef}
      data-vn-update-card
      role="region"
      aria-label="Update available"
      className="wizard-step-enter fixed right-5 bottom-12 z-40 flex w-[340px] flex-col gap-2 p-4"
      style={{
        background: 'var(--bg-elevated)',
        border: '1px solid var(--border-color)',
        borderRadius: 'var(--card-radius)',
        boxShadow: 'var(--shadow-lg)',
      }}
    >
      <div className="flex items-start gap-2">
        <Download size={18} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-semibold">Update available</p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>{`v${version}`}</p>
        </div>
        <button type="button" title="Dismiss" aria-label="Dismiss" onClick={() => setDismissed(true)}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {found.extras.notes_short && <p className="text-xs">{found.extras.notes_short}</p>}
      <div className="flex justify-end gap-2">
        <Button onClick={() => setDismissed(true)}>Later</Button>
        <Button primary onClick={() => startInstall(found)}>
          Install now
        </Button>
      </div>
      <p className="text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
        Installs quietly in seconds. You can also find this anytime in Settings → Updates.
      </p>
    </div>
  );
}
