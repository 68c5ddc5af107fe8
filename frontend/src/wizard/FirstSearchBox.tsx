// The first search of the download step: what is searchable already (the statistics, read at
// once and every 3 s while the step shows), an input whose Enter runs the store's two-phase
// search, and the first six results, each opening its file.
import { Loader2, Search } from 'lucide-react';
import { useEffect, useState } from 'react';
import { openFile } from '../commandClient';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { firstSearchLine, indexingRuns } from './wizardRules';

export const STATS_REFRESH_MS = 3000;
const SHOWN_RESULTS = 6;
const TEXT_CUT = 120;

export function FirstSearchBox() {
  const api = useAppStoreApi();
  const results = useAppStore((s) => s.results);
  const searching = useAppStore((s) => s.isSearching);
  const fileCount = useAppStore((s) => s.stats?.file_count ?? 0);
  const stage = useAppStore((s) => s.indexingProgress.stage);
  const [text, setText] = useState('');
  const [asked, setAsked] = useState<string | null>(null);
  const indexing = indexingRuns(stage);

  useEffect(() => {
    void api.getState().loadStats();
    const t = setInterval(() => void api.getState().loadStats(), STATS_REFRESH_MS);
    return () => clearInterval(t);
  }, [api]);

  const run = () => {
    const q = text.trim();
    if (q === '') return;
    setAsked(q);
    void api.getState().performSearch(q);
  };

  return (
    <section data-vn-first-search className="flex flex-col gap-2 rounded-xl p-4" style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)' }}>
      <h2 className="text-sm font-semibold">Try a search now</h2>
      <p aria-live="polite" className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        {firstSearchLine(fileCount, indexing)}
      </p>
      <div className="flex items-center gap-2 rounded-lg px-3 py-2" style={{ background: 'var(--bg-primary)', border: '1px solid var(--border-color)' }}>
        <Search size={14} aria-hidden="true" style={{ color: 'var(--text-tertiary)' }} />
        <input
          aria-label="First search"
          placeholder="A word from a document you know you have, then Enter"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') run();
          }}
          className="min-w-0 flex-1 bg-transparent text-sm outline-none"
        />
        {searching && <Loader2 size={14} className="animate-spin-1s" aria-label="Searching" />}
      </div>
      {asked !== null && results.length > 0 && (
        <ul className="flex flex-col gap-1">
          {results.slice(0, SHOWN_RESULTS).map((r) => (
            <li key={r.file_id}>
              <button
                type="button"
                title={r.file_path}
                data-vn-first-result={r.filename}
                onClick={() => void openFile(r.file_path).catch(() => {})}
                className="flex w-full flex-col rounded-md px-2 py-1 text-left transition-fast"
              >
                <span className="text-sm font-medium">{r.filename}</span>
                <span className="truncate text-xs" style={{ color: 'var(--text-secondary)' }}>
                  {r.chunk_text ? r.chunk_text.slice(0, TEXT_CUT) : r.file_path}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {asked !== null && results.length === 0 && !searching && (
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          {'Nothing for that yet. '}
          {indexing ? 'Files are still arriving; try again in a moment or try another word.' : 'Try another word.'}
        </p>
      )}
    </section>
  );
}
