// The saved views: "Save current" names the current filters as a view, each view is a chip
// that applies it again (checked while the filters are still the view's), and a chip's delete
// button or right-click asks before deleting. Keys typed in the name field stay in it.
import { Bookmark, BookmarkCheck, Plus, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import type { Filters } from '../theme/theme';

/** Whether a view's stored filters are the current ones (both written as JSON). */
export function viewMatches(filtersJson: string, filters: Filters): boolean {
  try {
    return JSON.stringify(JSON.parse(filtersJson)) === JSON.stringify(filters);
  } catch {
    return false;
  }
}

export function SavedViewsBar({ filters }: { filters: Filters }) {
  const api = useAppStoreApi();
  const views = useAppStore((s) => s.savedViews);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const [confirming, setConfirming] = useState<number | null>(null);

  useEffect(() => {
    void api.getState().loadSavedViews();
  }, [api]);

  const closeField = () => {
    setNaming(false);
    setName('');
  };

  return (
    <div data-vn-saved-views className="flex flex-wrap items-center gap-1.5">
      {naming ? (
        <span className="inline-flex items-center gap-1">
          <input
            autoFocus
            data-vn-view-name
            value={name}
            onChange={(e) => setName(e.target.value)}
            placeholder="View name"
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== 'Escape') return;
              // Neither key is the overlay's: Enter would search, Escape would close it.
              e.stopPropagation();
              e.preventDefault();
              if (e.key === 'Escape') closeField();
              else if (name.trim() !== '') {
                void api.getState().saveCurrentAsView(name.trim());
                closeField();
              }
            }}
            className="rounded-md px-2 py-0.5 text-xs outline-none"
            style={{ width: 140, background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
          />
          <button type="button" title="Cancel" aria-label="Cancel" onClick={closeField} className="rounded p-0.5" style={{ color: 'var(--overlay-text-muted)' }}>
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ) : (
        <button
          type="button"
          data-vn-save-view
          onClick={() => setNaming(true)}
          className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px]"
          style={{ color: 'var(--overlay-text-secondary)', border: '1px dashed var(--overlay-border)' }}
        >
          <Plus size={11} aria-hidden="true" />
          Save current
        </button>
      )}
      {views.map((v) =>
        confirming === v.id ? (
          <span key={v.id} data-vn-view-confirm className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px]" style={{ border: '1px solid var(--overlay-border)' }}>
            Delete "{v.name}"?
            <button
              type="button"
              onClick={() => {
                setConfirming(null);
                void api.getState().deleteSavedView(v.id);
              }}
              className="font-semibold"
              style={{ color: 'var(--danger-text)' }}
            >
              Delete
            </button>
            <button type="button" onClick={() => setConfirming(null)} style={{ color: 'var(--overlay-text-muted)' }}>
              Cancel
            </button>
          </span>
        ) : (
          <span key={v.id} className="inline-flex items-center rounded-full text-[11px]" style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)' }}>
            <button
              type="button"
              data-vn-view={v.name}
              data-vn-view-active={viewMatches(v.filters_json, filters) ? '1' : undefined}
              title="Click to apply"
              onClick={() => api.getState().applySavedView(v)}
              onContextMenu={(e) => {
                e.preventDefault();
                setConfirming(v.id);
              }}
              className="inline-flex items-center gap-1 py-0.5 pl-2 pr-1"
              style={{ color: 'var(--overlay-text-secondary)' }}
            >
              {viewMatches(v.filters_json, filters) ? <BookmarkCheck size={11} aria-hidden="true" /> : <Bookmark size={11} aria-hidden="true" />}
              {v.name}
            </button>
            <button type="button" title="Delete view" aria-label="Delete view" onClick={() => setConfirming(v.id)} className="py-0.5 pl-0.5 pr-1.5" style={{ color: 'var(--overlay-text-faint)' }}>
              <X size={10} aria-hidden="true" />
            </button>
          </span>
        ),
      )}
    </div>
  );
}
