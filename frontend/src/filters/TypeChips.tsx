// The five file-kind chips under the search box (All, Documents, Images, Videos, Audio), and,
// when the advanced rows are not always shown, the "Filters" button that opens them with the
// number of filters set.
import { File, FileAudio, FileText, FileVideo, Image as ImageIcon, SlidersHorizontal, type LucideIcon } from 'lucide-react';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { TYPE_KINDS, activeFilterCount, kindOf, type KindValue } from './filterKinds';

const KIND_ICONS: Record<KindValue, LucideIcon> = { all: File, documents: FileText, images: ImageIcon, videos: FileVideo, audio: FileAudio };

export function TypeChips({ fileTypes, onSelectKind, compact = false }: { fileTypes: readonly string[]; onSelectKind: (extensions: string[]) => void; compact?: boolean }) {
  const api = useAppStoreApi();
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const open = useAppStore((s) => s.advancedFiltersOpen);
  const filters = useAppStore((s) => s.filters);
  const current = kindOf(fileTypes);
  const count = activeFilterCount(filters);
  return (
    <div data-vn-type-chips className="flex flex-wrap items-center gap-1.5">
      {TYPE_KINDS.map((k) => {
        const Icon = KIND_ICONS[k.value];
        const on = current === k.value;
        return (
          <button
            key={k.value}
            type="button"
            data-vn-kind={k.value}
            aria-pressed={on}
            onClick={() => onSelectKind([...k.extensions])}
            className={`inline-flex items-center gap-1.5 rounded-full ${compact ? 'px-2 py-0.5' : 'px-2.5 py-1'} text-xs`}
            style={{
              color: on ? '#5B7FFF' : 'var(--overlay-text-secondary)',
              background: on ? 'color-mix(in srgb, #5B7FFF 14%, transparent)' : 'var(--overlay-bg-subtle)',
              border: `1px solid ${on ? 'color-mix(in srgb, #5B7FFF 40%, transparent)' : 'var(--overlay-border)'}`,
            }}
          >
            <Icon size={12} aria-hidden="true" />
            {k.label}
          </button>
        );
      })}
      {!showAdvanced && (
        <button
          type="button"
          data-vn-filters-button
          aria-pressed={open}
          title={open ? 'Hide filters' : 'Filters'}
          onClick={() => api.getState().setAdvancedFiltersOpen(!open)}
          className="inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-xs"
          style={{ color: 'var(--overlay-text-secondary)', background: open ? 'var(--overlay-bg-hover)' : 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)' }}
        >
          <SlidersHorizontal size={12} aria-hidden="true" />
          Filters
          {count > 0 && (
            <span data-vn-filter-count className="rounded-full px-1.5 text-[10px] font-semibold text-white" style={{ background: '#5B7FFF' }}>
              {count}
            </span>
          )}
        </button>
      )}
    </div>
  );
}
