// The banner above every view while the app mode is performance or gaming: what is paused,
// the way back to active and, in gaming mode, a restart that frees the GPU memory the
// driver keeps (its failure is shown in the banner).
import { Gamepad2, Gauge, Loader2 } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Tooltip } from '../../components/Tooltip';
import { relaunch } from '../../shell/core';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { WORDS } from '../../theme/theme';
import { useMounted } from '../useBackend';


function Card({ children, color }: { children: ReactNode; color: string }) {
  return (
    <section
      data-vn-mode-banner
      className="mb-4 flex flex-col gap-2 p-4 text-sm"
      style={{
        background: 'var(--bg-secondary)',
        border: `1px solid ${color}`,
        borderRadius: 'var(--card-radius)',
      }}
    >
      {children}
    </section>
  );
}

export function AppModeBanner() {
  const api = useAppStoreApi();
  const resume = () => void api.getState().setAppModeAction('active');
  const mode = useAppStore((s) => s.appMode);
  const [restarting, setRestarting] = useState(false);
  const [why, setWhy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  if (mode === 'performance') {
    return (
      <Card color="#5B7FFF">
        <h2 className="flex items-center gap-2 font-semibold" style={{ color: '#5B7FFF' }}>
          <Gauge size={16} aria-hidden="true" />
          Performance mode
        </h2>
        <p style={{ color: 'var(--text-secondary)' }}>
          Search + Duplicates only. Indexing, AI summaries, Ask your files, and the file watcher are paused. AI models
          unloaded from VRAM.
        </p>
        <div>
          <button
            type="button"
            onClick={resume}
            className="rounded-md px-3 py-1.5 text-xs font-medium text-white"
            style={{ background: 'var(--accent-fill)' }}
          >
            Switch back to Active
          </button>
        </div>
      </Card>
    );
  }
  if (mode !== 'gaming') return null;

  const restart = () => {
    setRestarting(true);
    setError(null);
    relaunch().catch((e) => {
      console.error('[AppModeBanner] relaunch failed:', e);
      if (!mounted.current) return;
      setRestarting(false);
      setError(String(e));
    });
  };

  return (
    <Card color="#F5A524">
      <h2 className="flex items-center gap-2 font-semibold" style={{ color: 'var(--warning-text)' }}>
        <Gamepad2 size={16} aria-hidden="true" />
        Gaming mode: Vantorel paused
      </h2>
      <p style={{ color: 'var(--text-secondary)' }}>
        AI models unloaded. Resume to use Vantorel, or restart to fully release GPU memory.
      </p>
      <div className="flex gap-2">
        <Tooltip content="Restart Vantorel to fully release GPU memory">
          <button
            type="button"
            onClick={restart}
            disabled={restarting}
            className="inline-flex items-center gap-1 rounded-md px-3 py-1.5 text-xs disabled:opacity-60"
            style={{ border: '1px solid var(--border-color)', color: 'var(--text-primary)' }}
          >
            {restarting && <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />}
            {restarting ? 'Restarting…' : 'Restart'}
          </button>
        </Tooltip>
        <button
          type="button"
          onClick={resume}
          className="rounded-md px-3 py-1.5 text-xs font-medium text-white"
          style={{ background: 'var(--warning-fill)' }}
        >
          Resume Vantorel
        </button>
      </div>
      {error && (
        <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
          Couldn't restart automatically: {error}. You can quit from the {WORDS.statusIconPlace} and reopen Vantorel
          manually.
        </p>
      )}
      <details open={why} onToggle={(e) => setWhy((e.target as HTMLDetailsElement).open)}>
        <summary className="cursor-pointer text-xs" style={{ color: 'var(--text-tertiary)' }}>
          Why might I need to restart?
        </summary>
        <p className="mt-1 text-xs" style={{ color: 'var(--text-secondary)' }}>
          Vantorel has already unloaded its AI models for you. The GPU driver, however, keeps the memory those models
          used inside a private cache until the app exits. A quick restart drops that cache and gives your games the
          full VRAM back. Your index and settings stay exactly where they were.
        </p>
      </details>
    </Card>
  );
}
