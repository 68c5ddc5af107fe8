// One removable chip per filter that is set, and "Clear all". A chip's click clears its
// filter; "Clear all" lets the host reset first and then sets every key but the mode back.
import { X } from 'lucide-react';
import { useAppStore } from '../store/appStore';
import { DEFAULT_FILTERS, type Filters } from '../theme/theme';
import { activeFilterChips } from './filterKinds';

export interface ActiveFilterChipsProps {
  filters: Filters;
  onChange: <K extends keyof Filters>(key: K, value: Filters[K]) => void;
  onClearAll?: () => void;
  hasNonModeFilters?: boolean;
}

export function ActiveFilterChips({ filters, onChange, onClearAll, hasNonModeFilters = true }: ActiveFilterChipsProps) {
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const chips = activeFilterChips(filters, showAdvanced);
  if (chips.length === 0) return null;
  const clear = (patch: Partial<Filters>) => {
    for (const [k, v] of Object.entries(patch) as Array<[keyof Filters, Filters[keyof Filters]]>) onChange(k, structuredClone(v) as never);
  };
  return (
    <div data-vn-active-filters className="flex flex-wrap items-center gap-1.5">
      {chips.map((c) => (
        <button
          key={c.id}
          type="button"
          data-vn-filter-chip={c.id}
          title={`Remove ${c.label}`}
          onClick={() => clear(c.clears)}
          className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px]"
          style={{ color: 'var(--accent-text)', background: 'color-mix(in srgb, #5B7FFF 12%, transparent)', border: '1px solid color-mix(in srgb, #5B7FFF 30%, transparent)' }}
        >
          {c.label}
          <X size={10} aria-hidden="true" />
        </button>
      ))}
      {hasNonModeFilters && (
        <button
          type="button"
          data-vn-clear-filters
          onClick={() => {
            onClearAll?.();
            for (const k of Object.keys(DEFAULT_FILTERS) as Array<keyof Filters>) {
              if (k !== 'mode' && JSON.stringify(filters[k]) !== JSON.stringify(DEFAULT_FILTERS[k])) {
                onChange(k, structuredClone(DEFAULT_FILTERS[k]) as never);
              }
            }
          }}
          className="px-1 text-[11px] underline-offset-2 hover:underline"
          style={{ color: 'var(--overlay-text-muted)' }}
        >
          Clear all
        </button>
      )}
    </div>
  );
}
