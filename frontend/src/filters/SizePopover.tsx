// The size filter: presets and a custom range typed in MB (anything but a positive number
// clears a bound).
import { HardDrive, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { SIZE_PRESETS, sizeFromMb, sizeTriggerLabel } from './filterFormat';
import { Popover } from './Popover';

const MIB = 1024 * 1024;
const mbText = (v: number | null) => (v === null ? '' : String(Math.round((v / MIB) * 1000) / 1000));

/** A bound typed in MB. Its text stays as typed while it means the bound; a bound set from
 * elsewhere (a preset, the clear button) replaces it. */
function MbInput({ label, value, onChange }: { label: string; value: number | null; onChange: (v: number | null) => void }) {
  const [text, setText] = useState(mbText(value));
  useEffect(() => {
    setText((t) => (sizeFromMb(t) === value ? t : mbText(value)));
  }, [value]);
  return (
    <input
      type="number"
      step={0.1}
      min={0}
      placeholder={label}
      aria-label={label}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(sizeFromMb(e.target.value));
      }}
      className="min-w-0 flex-1 rounded px-1.5 py-1 text-xs"
      style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
    />
  );
}

export function SizePopover({ sizeMin, sizeMax, onChange }: { sizeMin: number | null; sizeMax: number | null; onChange: (min: number | null, max: number | null) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <Popover
      label={sizeTriggerLabel(sizeMin, sizeMax)}
      icon={<HardDrive size={12} aria-hidden="true" />}
      active={sizeMin !== null || sizeMax !== null}
      accent="#22C55E"
      width={320}
      height={420}
      open={open}
      onOpenChange={setOpen}
      marker="size"
    >
      <p className="mb-1 text-[10px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
        Quick presets
      </p>
      <div className="flex flex-col gap-1">
        {SIZE_PRESETS.map((p) => {
          const on = p.min === sizeMin && p.max === sizeMax;
          return (
            <button
              key={p.label}
              type="button"
              aria-pressed={on}
              onClick={() => onChange(p.min, p.max)}
              className="rounded px-2 py-1 text-left text-xs"
              style={{ border: '1px solid var(--overlay-border)', background: on ? 'color-mix(in srgb, #22C55E 18%, transparent)' : undefined }}
            >
              {p.label}
            </button>
          );
        })}
      </div>
      <p className="mb-1 mt-3 text-[10px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
        Custom range (MB)
      </p>
      <div className="flex items-center gap-1.5">
        <MbInput label="Min" value={sizeMin} onChange={(v) => onChange(v, sizeMax)} />
        <span aria-hidden="true">–</span>
        <MbInput label="Max" value={sizeMax} onChange={(v) => onChange(sizeMin, v)} />
      </div>
      {(sizeMin !== null || sizeMax !== null) && (
        <button type="button" onClick={() => onChange(null, null)} className="mt-3 inline-flex items-center text-xs" style={{ color: 'var(--danger-text)' }}>
          <X size={12} aria-hidden="true" /> Clear size filter
        </button>
      )}
    </Popover>
  );
}
