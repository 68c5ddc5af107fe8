// The main window's toasts, in a polite status region at the bottom right: each with its
// kind's icon and colour, the message as text, an optional action and a dismiss button. A
// toast goes after its duration (4000 ms when it has none); one with a duration of 0 or less
// stays until dismissed. The timers belong to each toast's element.
import { AlertCircle, AlertTriangle, CheckCircle2, Info, X } from 'lucide-react';
import { useCallback, useEffect, type ReactNode } from 'react';
import { useAppStore, useAppStoreApi, type Toast, type ToastKind } from '../../store/appStore';

export const DEFAULT_TOAST_MS = 4000;

const KINDS: Record<ToastKind, { color: string; icon: ReactNode }> = {
  info: { color: '#5B7FFF', icon: <Info size={16} aria-hidden="true" /> },
  success: { color: '#22C55E', icon: <CheckCircle2 size={16} aria-hidden="true" /> },
  warning: { color: '#F59E0B', icon: <AlertTriangle size={16} aria-hidden="true" /> },
  error: { color: '#EF4444', icon: <AlertCircle size={16} aria-hidden="true" /> },
};

function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: (id: string) => void }) {
  const duration = toast.duration ?? DEFAULT_TOAST_MS;
  useEffect(() => {
    if (duration <= 0) return;
    const timer = setTimeout(() => onDismiss(toast.id), duration);
    return () => clearTimeout(timer);
  }, [toast.id, duration, onDismiss]);
  const kind = KINDS[toast.kind] ?? KINDS.info;
  return (
    <li
      data-vn-toast={toast.kind}
      className="page-enter flex w-[360px] items-start gap-2 p-3 text-sm"
      style={{
        background: 'var(--bg-elevated)',
        border: '1px solid var(--border-color)',
        borderLeft: `3px solid ${kind.color}`,
        borderRadius: 'var(--card-radius)',
        boxShadow: 'var(--shadow-lg)',
      }}
    >
      <span className="mt-0.5 shrink-0" style={{ color: kind.color }}>
        {kind.icon}
      </span>
      <span className="min-w-0 flex-1 break-words">{toast.message}</span>
      {toast.action && (
        <button
          type="button"
          className="shrink-0 rounded px-2 py-0.5 text-xs font-medium"
          style={{ color: 'var(--accent-text)', background: 'var(--bg-hover)' }}
          onClick={() => {
            toast.action?.run();
            onDismiss(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button
        type="button"
        title="Dismiss"
        aria-label="Dismiss"
        className="shrink-0 rounded p-0.5"
        style={{ color: 'var(--text-tertiary)' }}
        onClick={() => onDismiss(toast.id)}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </li>
  );
}

export function ToastStack() {
  const api = useAppStoreApi();
  const dismiss = useCallback((id: string) => api.getState().dismissToast(id), [api]);
  const toasts = useAppStore((s) => s.toasts);
  // A status region (polite by its role): assistive technology reads each new toast, and
  // so do the page facts, which collect the page's status and alert texts.
  return (
    <div
      role="status"
      aria-live="polite"
      aria-label="Notifications"
      data-vn-toasts
      className="pointer-events-auto fixed bottom-10 right-4 z-[950]"
    >
      <ul className="flex flex-col gap-2">
        {toasts.map((t) => (
          <ToastItem key={t.id} toast={t} onDismiss={dismiss} />
        ))}
      </ul>
    </div>
  );
}
