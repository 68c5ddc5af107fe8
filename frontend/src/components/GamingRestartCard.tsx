// The card that relaunches the application so the GPU memory the driver still caches after
// gaming mode unloaded the models is freed: a compact form for the tray pop-up and a full one
// (with its explanation) for the main window. A press while a restart runs is ignored; a failed
// restart shows how to quit and reopen by hand.
import { ChevronDown, ChevronUp, Power } from 'lucide-react';
import { useRef, useState } from 'react';
import { relaunch } from '../shell/core';
import { WORDS } from '../theme/theme';

const AMBER = '#F5A524';

/** The line shown when the restart failed. */
export function restartFailureText(error: unknown): string {
  return `Couldn't restart automatically: ${String(error)}. Use Quit from the ${WORDS.statusIconPlace} and reopen Vantorel manually.`;
}

export function GamingRestartCard({ variant }: { variant: string }) {
  const compact = variant === 'popup';
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [why, setWhy] = useState(false);
  const running = useRef(false);

  const restart = async () => {
    if (running.current) return;
    running.current = true;
    setRestarting(true);
    setError(null);
    try {
      await relaunch();
    } catch (e) {
      console.error('[GamingRestartCard] relaunch failed:', e);
      setError(restartFailureText(e));
      running.current = false;
      setRestarting(false);
    }
  };

  const icon = compact ? 24 : 28;
  return (
    <div
      data-vn-restart-card={compact ? 'popup' : 'full'}
      className={`flex flex-col ${compact ? 'gap-2 p-2.5' : 'gap-3 p-4'}`}
      style={{
        background: `linear-gradient(135deg, ${AMBER}1f, ${AMBER}0a)`,
        border: `1px solid ${AMBER}55`,
        borderRadius: 'var(--card-radius)',
      }}
    >
      <div className="flex items-start gap-3">
        <span
          className="flex shrink-0 items-center justify-center rounded-md"
          style={{ width: icon, height: icon, background: `${AMBER}33`, color: AMBER }}
          aria-hidden="true"
        >
          <Power size={compact ? 14 : 16} />
        </span>
        <div className="min-w-0 flex-1">
          <p className={`font-semibold ${compact ? 'text-xs' : 'text-sm'}`}>Free GPU memory fully</p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Restart to release the VRAM still held by Vantorel.
          </p>
        </div>
      </div>
      <button
        type="button"
        onClick={() => void restart()}
        disabled={restarting}
        aria-disabled={restarting}
        className="inline-flex items-center justify-center gap-1.5 self-start rounded-md px-3 py-1.5 text-xs font-medium text-white"
        style={{ background: 'var(--warning-fill)', opacity: restarting ? 0.6 : 1 }}
      >
        <Power size={12} aria-hidden="true" />
        {restarting ? 'Restarting…' : 'Restart Vantorel'}
      </button>
      {error && (
        <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
          {error}
        </p>
      )}
      {!compact && (
        <div className="flex flex-col gap-1">
          <button
            type="button"
            aria-expanded={why}
            onClick={() => setWhy((v) => !v)}
            className="inline-flex items-center gap-1 self-start text-xs"
            style={{ color: 'var(--text-secondary)' }}
          >
            Why do I have to restart?
            {why ? <ChevronUp size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
          </button>
          {why && (
            <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
              Vantorel has already unloaded its AI models for you. The GPU driver, however, keeps the memory those models
              used inside a private cache until the app exits. A quick restart drops that cache and gives your games the
              full VRAM back. Your index and settings stay exactly where they were.
            </p>
          )}
        </div>
      )}
    </div>
  );
}
