// What shows before anything is typed: the recent searches (a click runs one) and the
// recently indexed files (a click opens one). A section with nothing in it is hidden.
import { FileText, History } from 'lucide-react';
import { useEffect, useState } from 'react';
import { acceptList, isRecentFile, isRecentFilesPage, type RecentFile } from '../backend';
import { getRecentFiles, openFile } from '../commandClient';
import { useAppStore } from '../store/appStore';

export function StartView({ onRunQuery, compact = false }: { onRunQuery: (query: string) => void; compact?: boolean }) {
  const history = useAppStore((s) => s.searchHistory);
  const [recent, setRecent] = useState<RecentFile[]>([]);
  useEffect(() => {
    let live = true;
    getRecentFiles(compact ? 6 : 8).then(
      (answer) => {
        if (live && isRecentFilesPage(answer)) setRecent(acceptList('recent file', isRecentFile, answer.files));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [compact]);
  const searches = history.slice(0, 5);
  return (
    <div data-vn-start-view className="flex flex-col gap-4 py-2">
      {searches.length > 0 && (
        <section>
          <h3 className="mb-1 text-[11px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
            Recent searches
          </h3>
          <ul className="flex flex-col">
            {searches.map((row) => (
              <li key={row.id}>
                <button type="button" onClick={() => onRunQuery(row.query)} className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-[var(--overlay-bg-hover)]">
                  <History size={14} aria-hidden="true" style={{ color: 'var(--overlay-text-muted)' }} />
                  <span className="truncate">{row.query}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {recent.length > 0 && (
        <section>
          <h3 className="mb-1 text-[11px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
            Recently indexed
          </h3>
          <ul className="flex flex-col">
            {recent.map((f) => (
              <li key={f.id}>
                <button
                  type="button"
                  title={f.path}
                  onClick={() => void openFile(f.path).catch(() => {})}
                  className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-[var(--overlay-bg-hover)]"
                >
                  <FileText size={14} aria-hidden="true" style={{ color: 'var(--overlay-text-muted)' }} />
                  <span className="min-w-0 flex-1 truncate">{f.filename}</span>
                  <span className="text-[10px] font-semibold" style={{ color: 'var(--overlay-text-faint)' }}>
                    {f.extension.replace(/^\./, '').toUpperCase()}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
