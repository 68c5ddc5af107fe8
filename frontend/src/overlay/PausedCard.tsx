// What the overlay shows in gaming mode instead of the search column: why it is paused, a
// restart that releases the graphics memory the models used, and a way back to active mode.
import { useState } from 'react';
import { relaunch } from '../shell/core';
import { useAppStoreApi } from '../store/appStore';

export function PausedCard() {
  const api = useAppStoreApi();
  const [why, setWhy] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const restart = () => {
    setRestarting(true);
    setError(null);
    relaunch().then(
      () => {},
      (e) => {
        console.error('[SearchOverlay] relaunch failed:', e);
        setError(String(e));
        setRestarting(false);
      },
    );
  };
  return (
    <div
      data-vn-paused-card
      className="flex flex-col items-center gap-3 rounded-2xl px-8 py-7 text-center"
      style={{ background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)', boxShadow: 'var(--overlay-shadow)', color: 'var(--overlay-text)' }}
    >
      <span aria-hidden="true" className="text-3xl">
        ⏸
      </span>
      <h2 className="text-lg font-semibold">Vantorel is paused</h2>
      <p className="text-sm" style={{ color: 'var(--overlay-text-secondary)' }}>
        AI models unloaded. Resume to use Vantorel, or restart to fully release GPU memory.
      </p>
      {error !== null && (
        <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
          Couldn't restart automatically: {error}. Quit from the tray and reopen Vantorel manually.
        </p>
      )}
      <div className="flex gap-2">
        <button
          type="button"
          title="Restart Vantorel to fully release GPU memory"
          disabled={restarting}
          onClick={restart}
          className="rounded-lg px-4 py-1.5 text-sm disabled:opacity-60"
          style={{ border: '1px solid var(--overlay-border)' }}
        >
          {restarting ? 'Restarting…' : 'Restart'}
        </button>
        <button type="button" onClick={() => void api.getState().setAppModeAction('active')} className="rounded-lg px-4 py-1.5 text-sm font-medium text-white" style={{ background: 'var(--accent-fill)' }}>
          Resume Vantorel
        </button>
      </div>
      <button type="button" aria-expanded={why} onClick={() => setWhy((o) => !o)} className="text-xs underline-offset-2 hover:underline" style={{ color: 'var(--overlay-text-muted)' }}>
        {why ? '▲' : '▼'} Why might I need to restart?
      </button>
      {why && (
        <p data-vn-restart-why className="max-w-md text-xs" style={{ color: 'var(--overlay-text-secondary)' }}>
          Vantorel has already unloaded its AI models for you. The GPU driver, however, keeps the memory those models used inside a private cache until the app
          exits. A quick restart drops that cache and gives your games the full VRAM back. Your index and settings stay exactly where they were.
        </p>
      )}
      <p className="text-[11px]" style={{ color: 'var(--overlay-text-faint)' }}>
        Press Esc to close this overlay.
      </p>
    </div>
  );
}
