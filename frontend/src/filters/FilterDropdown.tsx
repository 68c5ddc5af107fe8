// A dropdown of options, single or multiple choice, optionally searchable, with "Select All"
// and a field for a value of the user's own. Options group under their section names. It
// follows the one-open-at-a-time rule and is placed by `placePopover`.
import { Check } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Popover } from './Popover';

export interface DropdownOption {
  value: string;
  label: string;
  section?: string;
  icon?: ReactNode;
  description?: string;
  count?: number;
  suggested?: boolean;
}

export interface FilterDropdownProps {
  label: string;
  options: readonly DropdownOption[];
  selected: readonly string[];
  onChange: (value: string[] | string) => void;
  multi?: boolean;
  searchable?: boolean;
  selectAll?: boolean;
  allowCustom?: boolean;
  customPlaceholder?: string;
  width?: number;
  triggerLabel?: ReactNode;
  maxBottomFraction?: number;
  title?: string;
}

/** What the trigger reads without a label of its own. */
export function dropdownTriggerText(label: string, options: readonly DropdownOption[], selected: readonly string[], multi: boolean): string {
  if (multi) return selected.length > 0 ? `${label} · ${selected.length}` : label;
  const chosen = options.find((o) => o.value === selected[0]);
  return chosen ? chosen.label : label;
}

export function FilterDropdown({
  label,
  options,
  selected,
  onChange,
  multi = false,
  searchable = false,
  selectAll = false,
  allowCustom = false,
  customPlaceholder = 'Add custom…',
  width = 200,
  triggerLabel,
  maxBottomFraction = 1,
  title,
}: FilterDropdownProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [custom, setCustom] = useState('');
  const needle = search.trim().toLowerCase();
  const shown = needle === '' ? options : options.filter((o) => o.label.toLowerCase().includes(needle));
  const allSelected = options.length > 0 && options.every((o) => selected.includes(o.value));

  const pick = (value: string) => {
    if (multi) {
      onChange(selected.includes(value) ? selected.filter((v) => v !== value) : [...selected, value]);
    } else {
      onChange(value);
      setOpen(false);
      setSearch('');
    }
  };
  const addCustom = () => {
    const v = custom.trim();
    if (v === '') return;
    if (multi) onChange(selected.includes(v) ? [...selected] : [...selected, v]);
    else onChange(v);
    setCustom('');
  };

  const groups: Array<{ section: string | undefined; options: DropdownOption[] }> = [];
  for (const o of shown) {
    const last = groups[groups.length - 1];
    if (last && last.section === o.section) last.options.push(o);
    else groups.push({ section: o.section, options: [o] });
  }

  return (
    <Popover
      label={triggerLabel ?? dropdownTriggerText(label, options, selected, multi)}
      active={selected.length > 0}
      title={title}
      width={width}
      height={380}
      bottomFraction={maxBottomFraction}
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setSearch('');
      }}
      marker="dropdown"
    >
      <div className="flex flex-col gap-1" role="listbox" aria-multiselectable={multi}>
        {searchable && (
          <input
            autoFocus
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder="Search…"
            className="mb-1 rounded-md px-2 py-1 text-xs outline-none"
            style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
          />
        )}
        {multi && selectAll && (
          <label className="flex items-center gap-2 rounded px-1.5 py-1 text-xs">
            <input type="checkbox" checked={allSelected} onChange={() => onChange(allSelected ? [] : options.map((o) => o.value))} />
            Select All
          </label>
        )}
        {groups.map((g, gi) => (
          <div key={gi}>
            {g.section && (
              <p className="px-1.5 pb-0.5 pt-1.5 text-[10px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
                {g.section}
              </p>
            )}
            {g.options.map((o) => {
              const on = selected.includes(o.value);
              return (
                <button
                  key={o.value}
                  type="button"
                  role="option"
                  aria-selected={on}
                  onClick={() => pick(o.value)}
                  className="flex w-full items-start gap-2 rounded px-1.5 py-1 text-left text-xs hover:bg-[var(--overlay-bg-hover)]"
                >
                  {multi ? (
                    <input type="checkbox" readOnly checked={on} tabIndex={-1} className="mt-0.5" />
                  ) : (
                    <span className="w-3">{on && <Check size={12} aria-hidden="true" />}</span>
                  )}
                  {o.icon}
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-1.5">
                      <span className="truncate">{o.label}</span>
                      {o.suggested && (
                        <span className="rounded px-1 text-[9px] font-semibold" style={{ color: '#22C55E', background: '#22C55E1f' }}>
                          SUGGESTED
                        </span>
                      )}
                    </span>
                    {o.description && (
                      <span className="block truncate text-[10px]" style={{ color: 'var(--overlay-text-faint)' }}>
                        {o.description}
                      </span>
                    )}
                  </span>
                  {typeof o.count === 'number' && (
                    <span className="tabular-nums" style={{ color: 'var(--overlay-text-faint)' }}>
                      {o.count.toLocaleString()}
                    </span>
                  )}
                </button>
              );
            })}
          </div>
        ))}
        {shown.length === 0 && !allowCustom && (
          <p className="px-1.5 py-2 text-xs" style={{ color: 'var(--overlay-text-faint)' }}>
            No matches
          </p>
        )}
        {allowCustom && (
          <div className="mt-1 flex gap-1">
            <input
              value={custom}
              onChange={(e) => setCustom(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addCustom();
              }}
              placeholder={customPlaceholder}
              className="min-w-0 flex-1 rounded-md px-2 py-1 text-xs outline-none"
              style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
            />
            <button type="button" disabled={custom.trim() === ''} onClick={addCustom} className="rounded-md px-2 text-xs disabled:opacity-40" style={{ background: 'var(--overlay-bg-hover)' }}>
              Add
            </button>
          </div>
        )}
      </div>
    </Popover>
  );
}
