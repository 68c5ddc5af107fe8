// A field that captures a global shortcut: it shows the stored combination as key caps; in
// editing it swallows every key press and keeps the last full combination (a modifier alone is
// ignored) until Save hands it to `onSave`, Cancel or Escape drops it. The field shows `value`
// again once its parent passes the new one. Page script thread.
import { Check, Pencil, X } from 'lucide-react';
import { useRef, useState, type KeyboardEvent } from 'react';
import { comboFromKeyEvent, comboParts } from '../keyboard/keyCombos';

export interface HotkeyFieldProps {
  value: string;
  onSave: (accelerator: string) => Promise<unknown> | void;
  emptyLabel?: string;
  allowClear?: boolean;
  label?: string;
}

function failureText(e: unknown, fallback: string): string {
  return typeof e === 'string' && e !== '' ? e : e instanceof Error && e.message !== '' ? e.message : fallback;
}

function Caps({ combo }: { combo: string }) {
  const parts = comboParts(combo);
  return (
    <span className="inline-flex items-center gap-1">
      {parts.map((p, i) => (
        <span key={i} className="inline-flex items-center gap-1">
          {i > 0 && <span style={{ color: 'var(--text-tertiary)' }}>+</span>}
          <kbd
            className="rounded px-1.5 py-0.5 font-mono text-xs"
            style={{ background: 'var(--bg-hover)', border: '1px solid var(--border-color)' }}
          >
            {p}
          </kbd>
        </span>
      ))}
    </span>
  );
}

const iconButton = 'inline-flex items-center rounded-md p-1.5 disabled:opacity-40';

export function HotkeyField({ value, onSave, emptyLabel = 'Not set', allowClear = false, label }: HotkeyFieldProps) {
  const [editing, setEditing] = useState(false);
  const [captured, setCaptured] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const display = useRef<HTMLDivElement>(null);

  const startEditing = () => {
    setCaptured(null);
    setError(null);
    setEditing(true);
    // The display takes the keyboard once it is in its editing form.
    queueMicrotask(() => display.current?.focus());
  };
  const stopEditing = () => {
    setEditing(false);
    setCaptured(null);
    setError(null);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!editing) {
      // A plain Enter or Space opens it, as a button's would; a chord is somebody's shortcut.
      const chord = e.ctrlKey || e.altKey || e.metaKey || e.shiftKey;
      if (!chord && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        startEditing();
      }
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') {
      stopEditing();
      return;
    }
    const combo = comboFromKeyEvent(e.nativeEvent);
    if (combo === null) return;
    setCaptured(combo);
    setError(null);
  };

  const run = async (accelerator: string, fallback: string) => {
    setSaving(true);
    setError(null);
    try {
      await onSave(accelerator);
      stopEditing();
    } catch (e) {
      setError(failureText(e, fallback));
    } finally {
      setSaving(false);
    }
  };

  const shown = editing ? captured : value;
  return (
    <div data-vn-hotkey-field={label ?? ''} className="flex flex-col items-end gap-1">
      <div className="flex items-center gap-1">
        <div
          ref={display}
          role="button"
          tabIndex={0}
          aria-label={label ? `${label}: ${editing ? 'press a key' : value || emptyLabel}` : undefined}
          data-vn-hotkey-display
          data-editing={editing ? 'true' : 'false'}
          onClick={() => {
            if (!editing) startEditing();
          }}
          onKeyDown={onKeyDown}
          onBlur={() => {
            if (editing && captured === null && !saving) stopEditing();
          }}
          className="flex min-h-8 min-w-32 cursor-pointer items-center justify-center rounded-md px-2 py-1 text-xs outline-none"
          style={{
            background: 'var(--bg-primary)',
            border: `1px solid ${editing ? 'var(--focus-ring)' : 'var(--border-color)'}`,
          }}
        >
          {editing && captured === null ? (
            <span style={{ color: 'var(--text-secondary)' }}>Press a key…</span>
          ) : shown ? (
            <Caps combo={shown} />
          ) : (
            <span style={{ color: 'var(--text-tertiary)' }}>{emptyLabel}</span>
          )}
        </div>
        {editing ? (
          <>
            <button
              type="button"
              title="Save"
              aria-label="Save"
              disabled={captured === null || saving}
              // The display keeps the focus, so its blur never closes the field under a click.
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => captured !== null && void run(captured, "Couldn't bind that hotkey")}
              className={iconButton}
              style={{ color: 'var(--success-text)' }}
            >
              <Check size={14} aria-hidden="true" />
            </button>
            <button
              type="button"
              title="Cancel"
              aria-label="Cancel"
              onMouseDown={(e) => e.preventDefault()}
              onClick={stopEditing}
              className={iconButton}
              style={{ color: 'var(--text-secondary)' }}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </>
        ) : (
          <>
            <button
              type="button"
              title="Edit"
              aria-label="Edit"
              onClick={startEditing}
              className={iconButton}
              style={{ color: 'var(--text-secondary)' }}
            >
              <Pencil size={14} aria-hidden="true" />
            </button>
            {allowClear && value !== '' && (
              <button
                type="button"
                title="Clear"
                aria-label="Clear"
                disabled={saving}
                onClick={() => void run('', "Couldn't clear hotkey")}
                className={iconButton}
                style={{ color: 'var(--text-secondary)' }}
              >
                <X size={14} aria-hidden="true" />
              </button>
            )}
          </>
        )}
      </div>
      {error && (
        <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
          {error}
        </p>
      )}
    </div>
  );
}
