// Renaming one file with names the local language model suggests: the suggestions load when
// the dialog opens, a click puts one in the field, the name is checked as it is typed, and
// Apply renames the file (the back end keeps the extension). A failure keeps the dialog
// open with its message. The focus stays inside while it is open.
import { Loader2, Sparkles, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { renameFile, suggestRename } from '../commandClient';
import { useFocusTrap } from '../keyboard/useFocusTrap';
import { baseName, checkFileName, fullName } from './renameRules';

export interface RenameDialogProps {
  fileId: number;
  currentName: string;
  extension: string;
  open: boolean;
  onClose: () => void;
  onRenamed: (result: unknown, newFullName: string) => void;
}

export function suggestionError(e: unknown): string {
  if (typeof e === 'string' && e.includes('indexing_in_progress')) {
    return 'Vantorel is finishing indexing. Name suggestions are available again in a moment.';
  }
  return typeof e === 'string' ? e : "Couldn't get suggestions";
}

export function RenameDialog(props: RenameDialogProps) {
  if (!props.open) return null;
  return <RenameDialogBody {...props} />;
}

function RenameDialogBody({ fileId, currentName, extension, onClose, onRenamed }: RenameDialogProps) {
  const ext = extension.replace(/^\./, '');
  const current = baseName(currentName, ext);
  const [field, setField] = useState(current);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [suggestFailure, setSuggestFailure] = useState<string | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [renameError, setRenameError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const typedRef = useRef(false);
  const titleId = useId();
  const close = () => {
    if (!renaming) onClose();
  };
  const trap = useFocusTrap<HTMLDivElement>({ active: true, onEscape: close });

  useEffect(() => {
    let live = true;
    suggestRename(fileId).then(
      (list) => {
        if (!live) return;
        const names = Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string' && n.trim() !== '') : [];
        setSuggestions(names);
        setLoading(false);
        if (names.length > 0 && !typedRef.current) {
          setField(names[0]);
          requestAnimationFrame(() => {
            input.current?.focus();
            input.current?.select();
          });
        }
      },
      (e) => {
        if (!live) return;
        setLoading(false);
        setSuggestFailure(suggestionError(e));
      },
    );
    return () => {
      live = false;
    };
  }, [fileId]);

  const trimmed = field.trim();
  const newName = fullName(field, ext);
  const check = checkFileName(newName);
  const canApply = !loading && !renaming && trimmed !== '' && check.error === null;

  const apply = () => {
    if (!canApply) return;
    if (trimmed === current || newName === currentName) {
      onClose();
      return;
    }
    setRenaming(true);
    setRenameError(null);
    renameFile(fileId, trimmed).then(
      (result) => {
        onRenamed(result, newName);
        onClose();
      },
      (e) => {
        setRenaming(false);
        setRenameError(typeof e === 'string' ? e : 'Rename failed');
      },
    );
  };

  return (
    <div
      className="fixed inset-0 z-[1000] flex items-center justify-center"
      style={{ background: 'var(--overlay-scrim)' }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        ref={trap}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-vn-rename-dialog
        className="flex w-[460px] max-w-[92vw] flex-col gap-3 p-5 text-sm"
        style={{
          background: 'var(--overlay-bg)',
          color: 'var(--overlay-text)',
          border: '1px solid var(--overlay-border)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--overlay-shadow)',
        }}
      >
        <div className="flex items-center gap-2">
          <Sparkles size={16} aria-hidden="true" style={{ color: '#8B5CF6' }} />
          <h2 id={titleId} className="flex-1 text-base font-semibold">
            Suggest a better name
          </h2>
          <button type="button" title="Close" aria-label="Close" onClick={close} className="rounded p-0.5">
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div>
          <p className="text-[11px] font-semibold uppercase" style={{ color: 'var(--overlay-text-faint)' }}>
            Current name
          </p>
          <p className="truncate">{currentName}</p>
        </div>
        <div>
          <p className="text-[11px] font-semibold uppercase" style={{ color: 'var(--overlay-text-faint)' }}>
            AI suggestions
          </p>
          {loading ? (
            <p className="flex items-center gap-1.5 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
              <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
              Generating suggestions…
            </p>
          ) : suggestFailure ? (
            <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
              {suggestFailure}
            </p>
          ) : (
            <div className="mt-1 flex flex-wrap gap-1.5">
              {suggestions.map((s) => (
                <button
                  key={s}
                  type="button"
                  data-vn-suggestion
                  onClick={() => setField(s)}
                  className="rounded-md px-2 py-1 text-xs"
                  style={{ background: 'var(--overlay-bg-hover)', border: '1px solid var(--overlay-border)' }}
                >
                  {s}
                  {ext && <span style={{ color: 'var(--overlay-text-faint)' }}>.{ext}</span>}
                </button>
              ))}
            </div>
          )}
        </div>
        <label className="flex flex-col gap-1">
          <span className="text-[11px] font-semibold uppercase" style={{ color: 'var(--overlay-text-faint)' }}>
            New name
          </span>
          <span className="flex items-center gap-1">
            <input
              ref={input}
              data-autofocus
              value={field}
              onChange={(e) => {
                typedRef.current = true;
                setField(e.target.value);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') apply();
              }}
              spellCheck={false}
              className="min-w-0 flex-1 rounded-md px-2 py-1.5 outline-none"
              style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
            />
            {ext && <span style={{ color: 'var(--overlay-text-muted)' }}>.{ext}</span>}
          </span>
        </label>
        {(check.error || check.warning) && (
          <p data-vn-name-check={check.error ? 'error' : 'warning'} className="text-xs" style={{ color: check.error ? 'var(--danger-text)' : 'var(--warning-text)' }}>
            {check.error ?? check.warning}
          </p>
        )}
        {renameError && (
          <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
            {renameError}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" onClick={close} disabled={renaming} className="rounded-md px-3 py-1.5 text-sm" style={{ background: 'var(--overlay-bg-hover)' }}>
            Cancel
          </button>
          <button
            type="button"
            onClick={apply}
            disabled={!canApply}
            className="rounded-md px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50"
            style={{ background: 'var(--accent-fill)' }}
          >
            {renaming ? 'Renaming…' : 'Apply'}
          </button>
        </div>
      </div>
    </div>
  );
}
