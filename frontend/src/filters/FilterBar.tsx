// The filter bar under the type chips: with the advanced rows always on, a first row of the
// search-mode menu, the folder and type dropdowns, the sort menu and the "More filters"
// toggle; when the more-filters row is open, a second row of the date, size, metadata and
// exclusion popovers (or, with the advanced rows off, the folder dropdown, sort, date and
// size). Loads the folders and the extension counts once when it mounts.
import { Check, Folder, Layers, SlidersHorizontal } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getExtensionCounts } from '../commandClient';
import { Tooltip } from '../components/Tooltip';
import { readableAccent } from '../theme/accent';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import type { Filters } from '../theme/theme';
import { DatePopover } from './DatePopover';
import { ExcludePopover } from './ExcludePopover';
import { FilterDropdown, type DropdownOption } from './FilterDropdown';
import { MetadataPopover, type MetadataValues } from './MetadataPopover';
import { Popover } from './Popover';
import { SizePopover } from './SizePopover';
import { SortMenu, type SortDir, type SortKey } from './SortMenu';
import { SEARCH_MODES, TYPE_CATEGORIES, fileTypesFromDropdown, modeExample, normaliseExtension, searchMode, typeDropdownSelection } from './filterKinds';

export interface FilterBarProps {
  filters: Filters;
  onModeChange: (mode: string) => void;
  onFilterChange: <K extends keyof Filters>(key: K, value: Filters[K]) => void;
  sortBy: SortKey;
  onSortChange: (by: SortKey) => void;
  sortDir: SortDir;
  onSortDirChange: (dir: SortDir) => void;
}

/** The extension counts as a map (lower case, no dot); malformed rows are left out. */
export function extensionCounts(rows: unknown): Map<string, number> {
  const m = new Map<string, number>();
  if (!Array.isArray(rows)) return m;
  for (const r of rows as Array<{ extension?: unknown; count?: unknown }>) {
    if (typeof r?.extension !== 'string' || typeof r.count !== 'number') continue;
    const ext = normaliseExtension(r.extension);
    if (ext !== '') m.set(ext, (m.get(ext) ?? 0) + r.count);
  }
  return m;
}

/** The type dropdown's options: the six categories, then the 30 most frequent extensions. */
export function typeOptions(counts: ReadonlyMap<string, number>, suggested: readonly string[]): DropdownOption[] {
  const hint = new Set(suggested.map(normaliseExtension));
  const cats: DropdownOption[] = TYPE_CATEGORIES.map((c) => {
    const n = c.extensions.reduce((sum, e) => sum + (counts.get(e) ?? 0), 0);
    return {
      value: c.value,
      label: c.label,
      section: 'Categories',
      icon: <span aria-hidden="true" className="mt-1 inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: c.color }} />,
      ...(n > 0 ? { count: n } : {}),
      suggested: c.extensions.some((e) => hint.has(e)),
    };
  });
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).slice(0, 30);
  return [
    ...cats,
    ...top.map(([ext, n]) => ({ value: ext, label: `.${ext}`, section: 'Specific extensions', count: n, suggested: hint.has(ext) })),
  ];
}

const lastSegment = (p: string) => p.replace(/\\/g, '/').split('/').filter((s) => s !== '').pop() ?? p;

function ModeMenu({ mode, onModeChange }: { mode: string; onModeChange: (m: string) => void }) {
  const [open, setOpen] = useState(false);
  const current = searchMode(mode);
  return (
    <Tooltip
      content={
        <span className="block">
          <span className="block font-semibold">{current.label}</span>
          <span className="block">{current.description}</span>
          <span className="block opacity-80">{modeExample(current)}</span>
          <span className="mt-1 block">
            Press <kbd className="rounded px-1 font-mono" style={{ border: '1px solid currentColor' }}>?</kbd> for help
          </span>
        </span>
      }
    >
      <Popover
        label={current.label}
        icon={<Layers size={12} aria-hidden="true" />}
        active
        accent={current.color}
        width={360}
        height={480}
        bottomFraction={0.66}
        open={open}
        onOpenChange={setOpen}
        marker="mode"
      >
        <ul role="menu" className="flex flex-col gap-1">
          {SEARCH_MODES.map((m) => {
            const on = m.value === current.value;
            return (
              <li key={m.value}>
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={on}
                  data-vn-mode={m.value}
                  onClick={() => {
                    onModeChange(m.value);
                    setOpen(false);
                  }}
                  className="flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left hover:bg-[var(--overlay-bg-hover)]"
                  style={{ background: on ? 'var(--overlay-bg-hover)' : undefined }}
                >
                  <span className="w-3 pt-0.5">{on && <Check size={12} aria-hidden="true" />}</span>
                  <span className="min-w-0">
                    <span className="block text-sm font-medium" style={{ color: readableAccent(m.color) }}>
                      {m.label} <span className="text-xs font-normal" style={{ color: 'var(--overlay-text-faint)' }}>{m.subtitle}</span>
                    </span>
                    <span className="block text-xs" style={{ color: 'var(--overlay-text-secondary)' }}>
                      {m.description}
                    </span>
                    <span className="block text-[11px]" style={{ color: 'var(--overlay-text-faint)' }}>
                      {modeExample(m)}
                    </span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </Popover>
    </Tooltip>
  );
}

export function FilterBar({ filters, onModeChange, onFilterChange, sortBy, onSortChange, sortDir, onSortDirChange }: FilterBarProps) {
  const api = useAppStoreApi();
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const open = useAppStore((s) => s.advancedFiltersOpen);
  const folders = useAppStore((s) => s.folders);
  const analysis = useAppStore((s) => s.queryAnalysis);
  const suggested = analysis?.suggested_extensions ?? [];
  const [counts, setCounts] = useState<Map<string, number>>(() => new Map());

  useEffect(() => {
    let live = true;
    void api.getState().loadFolders();
    getExtensionCounts().then(
      (rows) => {
        if (live) setCounts(extensionCounts(rows));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);

  if (!showAdvanced && !open) return null;

  const folderOptions: DropdownOption[] = folders.map((f) => ({
    value: f.path,
    label: lastSegment(f.path),
    icon: <Folder size={12} aria-hidden="true" className="mt-0.5 shrink-0" />,
    count: f.file_count,
    description: f.path,
  }));
  const n = filters.scopes.length;
  const folderDropdown = (
    <Tooltip content="Limit search to specific folders. Choose multiple if you want.">
      <FilterDropdown
        label="Everywhere"
        options={folderOptions}
        selected={filters.scopes}
        multi
        searchable={folders.length > 6}
        width={280}
        triggerLabel={
          <span className="inline-flex items-center gap-1">
            <Folder size={12} aria-hidden="true" />
            {n === 0 ? 'Everywhere' : `${n} folder${n === 1 ? '' : 's'}`}
          </span>
        }
        onChange={(v) => {
          const list = Array.isArray(v) ? v : [v];
          onFilterChange('scopes', list);
          if (list.length === 0) onFilterChange('scope', null);
        }}
      />
    </Tooltip>
  );
  const typeCount = filters.fileTypes.length;
  const typeDropdown = (
    <Tooltip content="Filter to specific categories or file extensions. Type a custom one if it's missing.">
      <FilterDropdown
        label="All Files"
        options={typeOptions(counts, suggested)}
        selected={typeDropdownSelection(filters.fileTypes)}
        multi
        searchable
        allowCustom
        customPlaceholder="Add ext (e.g. .log)"
        width={300}
        triggerLabel={typeCount === 0 ? 'All Files' : `${typeCount} type${typeCount === 1 ? '' : 's'}`}
        onChange={(v) => onFilterChange('fileTypes', fileTypesFromDropdown(Array.isArray(v) ? v : [v]))}
      />
    </Tooltip>
  );
  const sort = <SortMenu sortBy={sortBy} sortDir={sortDir} onSortChange={onSortChange} onSortDirChange={onSortDirChange} />;
  const metadata: MetadataValues = {
    camera: filters.camera,
    hasGps: filters.hasGps,
    artist: filters.artist,
    album: filters.album,
    yearFrom: filters.yearFrom,
    yearTo: filters.yearTo,
    author: filters.author,
    pageCountMin: filters.pageCountMin,
    pageCountMax: filters.pageCountMax,
    hasOcr: filters.hasOcr,
  };
  const setMany = (patch: Partial<Filters>) => {
    for (const [k, v] of Object.entries(patch) as Array<[keyof Filters, Filters[keyof Filters]]>) {
      if (JSON.stringify(filters[k]) !== JSON.stringify(v)) onFilterChange(k, v as never);
    }
  };
  const date = <DatePopover dateFrom={filters.dateFrom} dateTo={filters.dateTo} dateField={filters.dateField} onChange={(f) => setMany(f)} />;
  const size = <SizePopover sizeMin={filters.sizeMin} sizeMax={filters.sizeMax} onChange={(sizeMin, sizeMax) => setMany({ sizeMin, sizeMax })} />;

  return (
    <div data-vn-filter-bar className="flex flex-col gap-2">
      {showAdvanced && (
        <div className="flex flex-wrap items-center gap-2">
          <ModeMenu mode={filters.mode} onModeChange={onModeChange} />
          {folderDropdown}
          {typeDropdown}
          {sort}
          <button
            type="button"
            data-vn-more-filters
            aria-pressed={open}
            onClick={() => api.getState().setAdvancedFiltersOpen(!open)}
            className="inline-flex items-center gap-1.5 rounded-md px-2.5 py-1 text-xs"
            style={{ color: 'var(--overlay-text-secondary)', background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)' }}
          >
            <SlidersHorizontal size={12} aria-hidden="true" />
            {open ? 'Hide filters' : 'More filters'}
          </button>
        </div>
      )}
      {open && (
        <div data-vn-more-filters-row className="flex flex-wrap items-center gap-2">
          {showAdvanced ? (
            <>
              {date}
              {size}
              <MetadataPopover values={metadata} onChange={(v) => setMany(v)} />
              <ExcludePopover patterns={filters.excludePatterns} onChange={(excludePatterns) => setMany({ excludePatterns })} />
            </>
          ) : (
            <>
              {folderDropdown}
              {sort}
              {date}
              {size}
            </>
          )}
        </div>
      )}
    </div>
  );
}
