// The index view's file-types tab: the setup's type groups as switches, then every extension by
// category with its count and size, each switchable where its content is extracted, and the
// file-name-only categories (with the index's unlisted extensions under Misc) as plain chips.
// The disabled list is the store's; the counts are read on entry.
import { Check, ChevronDown, ChevronRight, Code, FileText, Image, Mail, Minus, Music } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { getExtensionCounts, getTypeGroups } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import {
  EXTENSION_CATEGORIES,
  FILENAME_ONLY_CATEGORIES,
  categoryChips,
  chipSize,
  groupState,
  miscCategory,
  toggledGroup,
  type Category,
  type ExtCount,
} from './indexRules';

export interface TypeGroup {
  id: string;
  label: string;
  exts: string[];
  default_on: boolean;
}

function isTypeGroup(v: unknown): v is TypeGroup {
  const g = v as Partial<TypeGroup> | null;
  return !!g && typeof g.id === 'string' && typeof g.label === 'string' && Array.isArray(g.exts);
}

/** The page's type-group list: read once; a failure gives an empty list and asks again later. */
class TypeGroupsCache {
  private request: Promise<TypeGroup[]> | null = null;
  get(): Promise<TypeGroup[]> {
    if (!this.request) {
      this.request = getTypeGroups().then(
        (v) => (Array.isArray(v) ? v.filter(isTypeGroup) : []),
        (e) => {
          console.warn('Failed to load type groups:', e);
          this.request = null;
          return [];
        },
      );
    }
    return this.request;
  }
  reset(): void {
    this.request = null;
  }
}
export const typeGroupsCache = new TypeGroupsCache();

const GROUP_ICONS: Record<string, typeof FileText> = {
  documents: FileText,
  images: Image,
  mail_books: Mail,
  code_config: Code,
  media: Music,
};

function TypeGroupsPanel() {
  const api = useAppStoreApi();
  const disabled = useAppStore((s) => s.disabledExtensions);
  const loaded = useAppStore((s) => s.extensionsLoaded);
  const [groups, setGroups] = useState<TypeGroup[] | null>(null);
  useEffect(() => {
    let live = true;
    void typeGroupsCache.get().then((g) => live && setGroups(g));
    return () => {
      live = false;
    };
  }, []);
  if (groups === null) return <div data-vn-type-groups-loading className="h-24 animate-pulse rounded-lg" style={{ background: 'var(--bg-secondary)' }} />;
  if (groups.length === 0) return null;
  return (
    <section data-vn-type-groups className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">What gets indexed</h2>
      <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        The same groups as in setup. Single file types are further down.
      </p>
      {groups.map((g) => {
        const state = groupState(g.exts, disabled);
        const Icon = GROUP_ICONS[g.id] ?? FileText;
        return (
          <button
            key={g.id}
            type="button"
            role="switch"
            aria-checked={state === 'mixed' ? 'mixed' : state === 'on'}
            disabled={!loaded}
            data-vn-type-group={g.id}
            onClick={() => void api.getState().setDisabledExtensions(toggledGroup(g.exts, disabled))}
            className="flex items-center gap-3 rounded-lg px-3 py-2 text-left disabled:opacity-60"
            style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}
          >
            <Icon size={16} aria-hidden="true" />
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="text-sm font-medium">{g.label}</span>
              <span className="truncate text-xs" style={{ color: 'var(--text-secondary)' }}>
                {state === 'mixed' ? 'Some of these are off. ' : ''}
                {g.exts.map((e) => `.${e}`).join(' ')}
              </span>
            </span>
            {state === 'on' && <Check size={14} aria-hidden="true" />}
            {state === 'mixed' && <Minus size={14} aria-hidden="true" />}
          </button>
        );
      })}
    </section>
  );
}

function totalsText(exts: readonly string[], counts: ReadonlyMap<string, ExtCount>): string {
  let n = 0;
  let size = 0;
  for (const e of exts) {
    n += counts.get(e)?.count ?? 0;
    size += counts.get(e)?.size ?? 0;
  }
  const files = n === 0 ? 'no files' : `${n.toLocaleString('en-US')} ${n === 1 ? 'file' : 'files'}`;
  return size > 0 ? `${files} · ${chipSize(size)}` : files;
}

function CategoryBlock({
  category,
  chips,
  counts,
  disabled,
}: {
  category: Category;
  chips: string[];
  counts: ReadonlyMap<string, ExtCount>;
  disabled: readonly string[];
}) {
  const api = useAppStoreApi();
  const [open, setOpen] = useState(true);
  const state = groupState(category.exts, disabled);
  const allOff = state === 'off';
  return (
    <section data-vn-ext-category={category.name} className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex items-center gap-1 text-sm font-medium">
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {category.name}
        </button>
        {!category.switchable && (
          <Tooltip content="Indexed by filename + metadata only. Content not extracted">
            <span className="rounded px-1 text-[10px]" style={{ border: '1px solid var(--border-subtle)' }}>
              Filename only
            </span>
          </Tooltip>
        )}
        <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          {totalsText(category.exts, counts)}
        </span>
        {category.switchable && (
          <Tooltip content={allOff ? 'Click to enable all in this category' : 'Click to disable all in this category'}>
            <button
              type="button"
              aria-label={`${allOff ? 'Enable all ' : 'Disable all '}${category.name} types`}
              onClick={() => api.getState().setDisabledExtensions(toggledGroup(category.exts, disabled)).catch((e) => console.warn('setDisabledExtensions failed:', e))}
              className="ml-auto rounded px-2 py-0.5 text-xs"
              style={{ background: 'var(--bg-hover)' }}
            >
              {allOff ? 'All disabled' : state === 'mixed' ? 'Partial' : 'All enabled'}
            </button>
          </Tooltip>
        )}
      </div>
      {open && (
        <div className="flex flex-wrap gap-1.5">
          {chips.map((e) => {
            const c = counts.get(e);
            const n = c?.count ?? 0;
            const size = c?.size ?? 0;
            const label = (
              <>
                .{e}
                {n > 0 && (
                  <span className="ml-1 opacity-70">
                    {n.toLocaleString('en-US')}
                    {size > 0 ? ` · ${chipSize(size)}` : ''}
                  </span>
                )}
              </>
            );
            if (!category.switchable) {
              const tip = `${n} ${n === 1 ? 'file' : 'files'} indexed by filename only (content not extracted).${size > 0 ? ` ${chipSize(size)} on disk.` : ''}`;
              return (
                <Tooltip key={e} content={tip}>
                  <span data-vn-ext-chip={e} className="rounded px-2 py-0.5 text-xs italic" style={{ background: 'var(--bg-secondary)' }}>
                    {label}
                  </span>
                </Tooltip>
              );
            }
            const on = !disabled.includes(e);
            const tip = `Disabling stops indexing on next reindex; existing files stay searchable. ${n} indexed${size > 0 ? ` · ${chipSize(size)}` : ''}`;
            return (
              <Tooltip key={e} content={tip}>
                <button
                  type="button"
                  aria-pressed={on}
                  data-vn-ext-chip={e}
                  onClick={() => void api.getState().toggleExtension(e)}
                  className="rounded px-2 py-0.5 text-xs"
                  style={{
                    background: on ? 'var(--bg-active)' : 'var(--bg-secondary)',
                    textDecoration: on ? undefined : 'line-through',
                    opacity: on ? 1 : 0.55,
                  }}
                >
                  {label}
                </button>
              </Tooltip>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function FileTypesTab() {
  const api = useAppStoreApi();
  const disabled = useAppStore((s) => s.disabledExtensions);
  const [counts, setCounts] = useState<Map<string, ExtCount>>(() => new Map());
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<'count' | 'name'>('count');
  useEffect(() => {
    let live = true;
    void api.getState().loadDisabledExtensions();
    getExtensionCounts().then(
      (rows) => {
        if (!live || !Array.isArray(rows)) return;
        const m = new Map<string, ExtCount>();
        for (const r of rows as Array<{ extension?: unknown; count?: unknown; total_size_bytes?: unknown }>) {
          if (typeof r?.extension !== 'string') continue;
          m.set(r.extension.toLowerCase(), {
            count: typeof r.count === 'number' ? r.count : 0,
            size: typeof r.total_size_bytes === 'number' ? r.total_size_bytes : 0,
          });
        }
        setCounts(m);
      },
      (e) => console.warn('Failed to load extension counts:', e),
    );
    return () => {
      live = false;
    };
  }, [api]);

  const filenameOnly = useMemo(() => [...FILENAME_ONLY_CATEGORIES, miscCategory(counts.keys())], [counts]);
  const blocks = (list: readonly Category[]) =>
    list.flatMap((c) => {
      const chips = categoryChips(c, search, sort, counts);
      if (chips === null || (c.name === 'Misc' && c.exts.length === 0)) return [];
      return [<CategoryBlock key={c.name} category={c} chips={chips} counts={counts} disabled={disabled} />];
    });
  const other = blocks(filenameOnly);
  return (
    <div data-vn-file-types className="flex flex-col gap-5">
      <TypeGroupsPanel />
      <div className="flex items-center gap-2">
        <input
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder="Search file types (e.g. pdf, mp3, py)"
          aria-label="Search file types"
          className="flex-1 rounded-md px-2 py-1 text-sm outline-none"
          style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}
        />
        <select
          aria-label="Sort file types"
          value={sort}
          onChange={(e) => setSort(e.target.value === 'name' ? 'name' : 'count')}
          className="rounded-md px-2 py-1 text-sm"
          style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}
        >
          <option value="count">Sort: most files</option>
          <option value="name">Sort: A → Z</option>
        </select>
      </div>
      {blocks(EXTENSION_CATEGORIES)}
      {other.length > 0 && (
        <section data-vn-ext-other className="flex flex-col gap-3">
          <div className="flex items-center gap-2">
            <h2 className="text-sm font-semibold">Other</h2>
            <span className="rounded px-1 text-[10px]" style={{ border: '1px solid var(--border-subtle)' }}>
              Filename only
            </span>
          </div>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Vantorel indexes these files by name + metadata; content is not extracted.
          </p>
          {other}
        </section>
      )}
    </div>
  );
}
