// The order of the shown results (the host's own state, not a filter): a click on the current
// directional option flips its direction, a click on another selects it with its default
// direction, and each directional option has a small button to pick its direction directly.
// The menu stays open after a pick.
import { ArrowDown, ArrowUp, ArrowUpDown, Check } from 'lucide-react';
import { useState } from 'react';
import { Tooltip } from '../components/Tooltip';
import { Popover } from './Popover';

export type SortKey = 'relevance' | 'date' | 'size' | 'name' | 'indexed';
export type SortDir = 'asc' | 'desc';

export const SORT_OPTIONS: ReadonlyArray<{ value: SortKey; label: string; description: string; dir: SortDir; directional: boolean }> = [
  { value: 'relevance', label: 'Relevance', description: 'Best match first', dir: 'desc', directional: false },
  { value: 'date', label: 'Date Modified', description: 'Newest → oldest', dir: 'desc', directional: true },
  { value: 'size', label: 'File Size', description: 'Largest → smallest', dir: 'desc', directional: true },
  { value: 'name', label: 'Filename', description: 'A → Z', dir: 'asc', directional: true },
  { value: 'indexed', label: 'Recently Indexed', description: 'Most recent first', dir: 'desc', directional: true },
];

/** The sort after a click on an option's row. */
export function sortAfterPick(current: { by: SortKey; dir: SortDir }, picked: SortKey): { by: SortKey; dir: SortDir } {
  const option = SORT_OPTIONS.find((o) => o.value === picked)!;
  if (picked === current.by && option.directional) return { by: picked, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { by: picked, dir: option.dir };
}

export interface SortMenuProps {
  sortBy: SortKey;
  sortDir: SortDir;
  onSortChange: (by: SortKey) => void;
  onSortDirChange: (dir: SortDir) => void;
}

const Arrow = ({ dir }: { dir: SortDir }) => (dir === 'asc' ? <ArrowUp size={12} aria-hidden="true" /> : <ArrowDown size={12} aria-hidden="true" />);

export function SortMenu({ sortBy, sortDir, onSortChange, onSortDirChange }: SortMenuProps) {
  const [open, setOpen] = useState(false);
  const current = SORT_OPTIONS.find((o) => o.value === sortBy) ?? SORT_OPTIONS[0];
  const apply = (next: { by: SortKey; dir: SortDir }) => {
    if (next.by !== sortBy) onSortChange(next.by);
    if (next.dir !== sortDir) onSortDirChange(next.dir);
  };
  return (
    <Tooltip content="Sort results. Click an already-selected option to flip ascending / descending.">
      <Popover
        label={
          <span className="inline-flex items-center gap-1">
            {current.label}
            {current.directional && <Arrow dir={sortDir} />}
          </span>
        }
        icon={<ArrowUpDown size={12} aria-hidden="true" />}
        active={sortBy !== 'relevance'}
        width={280}
        height={320}
        open={open}
        onOpenChange={setOpen}
        marker="sort"
      >
        <ul role="menu" className="flex flex-col gap-0.5">
          {SORT_OPTIONS.map((o) => {
            const on = o.value === sortBy;
            return (
              <li key={o.value} className="flex items-center gap-1">
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={on}
                  data-vn-sort={o.value}
                  onClick={() => apply(sortAfterPick({ by: sortBy, dir: sortDir }, o.value))}
                  className="flex flex-1 items-start gap-2 rounded px-1.5 py-1 text-left text-xs hover:bg-[var(--overlay-bg-hover)]"
                >
                  <span className="w-3 pt-0.5">{on && <Check size={12} aria-hidden="true" />}</span>
                  <span>
                    <span className="block font-medium">{o.label}</span>
                    <span className="block text-[10px]" style={{ color: 'var(--overlay-text-faint)' }}>
                      {o.description}
                    </span>
                  </span>
                </button>
                {o.directional && (
                  <button
                    type="button"
                    data-vn-sort-dir={o.value}
                    title={on ? `Toggle direction (currently ${sortDir === 'asc' ? 'ascending' : 'descending'})` : 'Click to select with this direction'}
                    onClick={() => apply(on ? { by: o.value, dir: sortDir === 'asc' ? 'desc' : 'asc' } : { by: o.value, dir: o.dir })}
                    className="rounded p-1 hover:bg-[var(--overlay-bg-hover)]"
                  >
                    <Arrow dir={on ? sortDir : o.dir} />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
        <p className="mt-2 text-[10px]" style={{ color: 'var(--overlay-text-faint)' }}>
          Tip: click an already-selected option to flip its direction.
        </p>
      </Popover>
    </Tooltip>
  );
}
