// Patterns that hide files, one a line. Closing the popover by a click elsewhere or by
// another dropdown opening stores the typed lines, as Apply does; Escape puts the stored
// list back into the text.
import { Ban } from 'lucide-react';
import { useState } from 'react';
import { Popover, type CloseReason } from './Popover';

/** The trimmed, non-empty lines of the text. */
export function patternLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function ExcludePopover({ patterns, onChange }: { patterns: readonly string[]; onChange: (p: string[]) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState(patterns.join('\n'));
  const stored = patterns.join('\n');
  const openChange = (next: boolean, reason: CloseReason) => {
    if (next) {
      setText(stored);
      setOpen(true);
      return;
    }
    setOpen(false);
    if (reason === 'escape') setText(stored);
    else onChange(patternLines(text));
  };
  const code = (t: string) => (
    <code className="rounded px-1" style={{ background: 'var(--overlay-bg-code)' }}>
      {t}
    </code>
  );
  return (
    <Popover
      label={patterns.length > 0 ? `Exclude · ${patterns.length}` : 'Exclude'}
      icon={<Ban size={12} aria-hidden="true" />}
      active={patterns.length > 0}
      accent="#EF4444"
      width={340}
      height={320}
      open={open}
      onOpenChange={openChange}
      marker="exclude"
    >
      <p className="text-xs font-semibold">Exclude patterns</p>
      <p className="mb-2 text-[11px]" style={{ color: 'var(--overlay-text-muted)' }}>
        One per line. Files matching any pattern in path or filename are hidden. Examples: {code('node_modules')}, {code('.tmp')}, {code('backup')}
      </p>
      <textarea
        rows={5}
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={'node_modules\n.tmp\nbackup_*'}
        className="w-full rounded px-2 py-1 font-mono text-xs"
        style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
      />
      <div className="mt-2 flex justify-end gap-2">
        <button
          type="button"
          onClick={() => {
            setText('');
            onChange([]);
          }}
          className="rounded px-2 py-1 text-xs"
          style={{ background: 'var(--overlay-bg-hover)' }}
        >
          Clear
        </button>
        <button
          type="button"
          onClick={() => {
            onChange(patternLines(text));
            setOpen(false);
          }}
          className="rounded px-2 py-1 text-xs font-medium text-white"
          style={{ background: 'var(--accent-fill)' }}
        >
          Apply
        </button>
      </div>
    </Popover>
  );
}
