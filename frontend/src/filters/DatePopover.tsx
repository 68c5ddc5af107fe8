// The date filter: quick presets, a custom range of local days, and which date of the file
// counts. The host sets the start, the end and the field together.
import { Calendar, X } from 'lucide-react';
import { useState } from 'react';
import { DATE_PRESETS, dateTriggerLabel, dayEndIso, dayStartIso, localDay, presetRange } from './filterFormat';
import { Popover } from './Popover';

export interface DateFilter {
  dateFrom: string | null;
  dateTo: string | null;
  dateField: string;
}

const FIELDS: ReadonlyArray<[string, string]> = [
  ['modified', 'Modified'],
  ['created', 'Created'],
  ['indexed', 'Indexed'],
];

const sectionTitle = 'mb-1 mt-2 text-[10px] font-semibold uppercase tracking-wide';

export function DatePopover({ dateFrom, dateTo, dateField, onChange }: DateFilter & { onChange: (f: DateFilter) => void }) {
  const [open, setOpen] = useState(false);
  const set = (patch: Partial<DateFilter>) => onChange({ dateFrom, dateTo, dateField, ...patch });
  const inputStyle = { background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' };
  return (
    <Popover
      label={dateTriggerLabel(dateFrom, dateTo, dateField)}
      icon={<Calendar size={12} aria-hidden="true" />}
      active={dateFrom !== null || dateTo !== null}
      width={320}
      height={460}
      open={open}
      onOpenChange={setOpen}
      marker="date"
    >
      <p className={sectionTitle} style={{ color: 'var(--overlay-text-faint)' }}>
        Quick presets
      </p>
      <div className="grid grid-cols-2 gap-1">
        {DATE_PRESETS.map((p) => (
          <button key={p} type="button" onClick={() => set(presetRange(p, Date.now()))} className="rounded px-2 py-1 text-left text-xs hover:bg-[var(--overlay-bg-hover)]" style={{ border: '1px solid var(--overlay-border)' }}>
            {p}
          </button>
        ))}
      </div>
      <p className={sectionTitle} style={{ color: 'var(--overlay-text-faint)' }}>
        Custom range
      </p>
      <div className="flex items-center gap-1.5">
        <input type="date" aria-label="From" value={localDay(dateFrom)} onChange={(e) => set({ dateFrom: dayStartIso(e.target.value) })} className="min-w-0 flex-1 rounded px-1.5 py-1 text-xs" style={inputStyle} />
        <span aria-hidden="true">→</span>
        <input type="date" aria-label="To" value={localDay(dateTo)} onChange={(e) => set({ dateTo: dayEndIso(e.target.value) })} className="min-w-0 flex-1 rounded px-1.5 py-1 text-xs" style={inputStyle} />
      </div>
      <p className={sectionTitle} style={{ color: 'var(--overlay-text-faint)' }}>
        Which date
      </p>
      <div className="flex gap-1">
        {FIELDS.map(([value, label]) => (
          <button
            key={value}
            type="button"
            aria-pressed={dateField === value}
            onClick={() => set({ dateField: value })}
            className="flex-1 rounded px-2 py-1 text-xs"
            style={{
              border: '1px solid var(--overlay-border)',
              background: dateField === value ? 'color-mix(in srgb, #5B7FFF 18%, transparent)' : undefined,
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {(dateFrom !== null || dateTo !== null) && (
        <button type="button" onClick={() => set({ dateFrom: null, dateTo: null })} className="mt-3 inline-flex items-center text-xs" style={{ color: 'var(--danger-text)' }}>
          <X size={12} aria-hidden="true" /> Clear date filter
        </button>
      )}
    </Popover>
  );
}
