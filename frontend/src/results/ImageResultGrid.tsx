// Image results as a grid of square cells: the thumbnail (or the extension in capitals) and
// the file name; a click selects a cell and the selected one is outlined.
import type { SearchResult } from '../backend';
import { RadarLoader } from './RadarLoader';
import { GRID_THUMBNAIL_EXTENSIONS } from './resultFormat';
import { useThumbnail } from './thumbnails';

function Cell({ result, selected, onSelect }: { result: SearchResult; selected: boolean; onSelect: () => void }) {
  const ext = result.extension.toLowerCase();
  const wanted = GRID_THUMBNAIL_EXTENSIONS.has(ext);
  const thumb = useThumbnail(result.file_path, wanted);
  return (
    <button
      type="button"
      data-vn-grid-cell
      title={result.filename}
      onClick={onSelect}
      className="flex min-w-0 flex-col gap-1 rounded-lg p-1 text-left"
      style={{ outline: selected ? '2px solid #5B7FFF' : 'none', outlineOffset: 1 }}
    >
      <span className="flex aspect-square w-full items-center justify-center overflow-hidden rounded-md" style={{ background: 'var(--overlay-bg-subtle)' }}>
        {wanted && thumb.kind === 'ready' ? (
          <img src={thumb.url} alt="" className="h-full w-full object-cover" draggable={false} />
        ) : (
          <span className="text-xs font-semibold" style={{ color: 'var(--overlay-text-muted)' }}>
            {ext.toUpperCase()}
          </span>
        )}
      </span>
      <span className="truncate text-[11px]" style={{ color: 'var(--overlay-text-secondary)' }}>
        {result.filename}
      </span>
    </button>
  );
}

export interface ImageResultGridProps {
  results: readonly SearchResult[];
  selectedIndex: number;
  onSelect: (index: number) => void;
  committed?: boolean;
  isSearching: boolean;
  isRefining: boolean;
  compact?: boolean;
}

export function ImageResultGrid({ results, selectedIndex, onSelect, committed = true, isSearching, isRefining, compact = false }: ImageResultGridProps) {
  const busy = isSearching || isRefining;
  if (results.length === 0) {
    if (busy) return <RadarLoader />;
    if (!committed) return null;
    return (
      <p data-vn-empty-state className="py-12 text-center text-sm" style={{ color: 'var(--overlay-text-muted)' }}>
        No images found.
      </p>
    );
  }
  return (
    <div data-vn-image-grid className="grid gap-2" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${compact ? 96 : 128}px, 1fr))` }}>
      {results.map((r, i) => (
        <Cell key={`${r.file_id}:${r.chunk_index ?? 0}`} result={r} selected={i === selectedIndex} onSelect={() => onSelect(i)} />
      ))}
    </div>
  );
}
