// A modal question with Cancel and a confirm button. The focus stays inside while it is open;
// Escape, the close button, Cancel and a click on the backdrop all cancel. A dangerous
// confirmation starts with the focus on Cancel, and so does one that asks for it.
import { AlertTriangle, X } from 'lucide-react';
import { useId, type ReactNode } from 'react';
import { useFocusTrap } from '../../keyboard/useFocusTrap';

export interface ConfirmDialogProps {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  kind?: 'primary' | 'danger';
  /** The focus starts on Cancel also for a primary confirmation. */
  focusCancel?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  title,
  message,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  kind = 'primary',
  focusCancel = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const titleId = useId();
  const ref = useFocusTrap<HTMLDivElement>({ active: true, onEscape: onCancel });
  const danger = kind === 'danger';
  const cancelFirst = danger || focusCancel;
  return (
    <div
      className="fixed inset-0 z-[900] flex items-center justify-center"
      style={{ background: 'var(--overlay-scrim)' }}
      data-vn-backdrop
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="flex w-[420px] max-w-[90vw] flex-col gap-3 p-5"
        style={{
          background: 'var(--bg-elevated)',
          border: '1px solid var(--border-color)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--shadow-lg)',
        }}
      >
        <div className="flex items-start gap-3">
          <AlertTriangle
            aria-hidden="true"
            size={20}
            style={{ color: danger ? 'var(--danger-text)' : 'var(--accent-text)' }}
          />
          <h2 id={titleId} className="flex-1 text-base font-semibold">
            {title}
          </h2>
          <button type="button" title="Cancel" aria-label="Cancel" onClick={onCancel} className="rounded p-0.5">
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          {message}
        </div>
        <div className="flex justify-end gap-2">
          <button
            type="button"
            data-autofocus={cancelFirst ? '' : undefined}
            onClick={onCancel}
            className="rounded-md px-3 py-1.5 text-sm"
            style={{ background: 'var(--bg-hover)', color: 'var(--text-primary)' }}
          >
            {cancelLabel}
          </button>
          <button
            type="button"
            data-autofocus={cancelFirst ? undefined : ''}
            onClick={onConfirm}
            className="rounded-md px-3 py-1.5 text-sm font-medium text-white"
            style={{ background: danger ? 'var(--danger-fill)' : 'var(--accent-fill)' }}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
