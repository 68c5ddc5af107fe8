// The recently indexed files: three at first, all of the loaded page when expanded, with a
// filter over that page and a pager of at most 99 pages of 50. A failed read leaves the list
// as it was; until a first page arrives the list says nothing (an empty text would claim
// there is no activity before anything was read).
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useEffect, useState } from 'react';
import { acceptList, isRecentFile, isRecentFilesPage, type RecentFile } from '../../backend';
import { getRecentFiles } from '../../commandClient';
import { useMounted } from '../useBackend';
import { RECENT_PAGE_SIZE, recentAge, recentBadgeColor, recentPageCount } from './homeText';
import { buttonStyle } from './IndexingCard';

/** The files of a page whose name, extension or path holds `filter`, ignoring case. */
export function filterRecent(files: readonly RecentFile[], filter: string): RecentFile[] {
  const f = filter.trim().toLowerCase();
  if (f === '') return [...files];
  return files.filter((x) => [x.filename, x.extension, x.path].some((v) => v.toLowerCase().includes(f)));
}

export function RecentActivity() {
  const [page, setPage] = useState(1);
  const [files, setFiles] = useState<RecentFile[]>([]);
  const [total, setTotal] = useState(0);
  const [expanded, setExpanded] = useState(false);
  const [filter, setFilter] = useState('');
  const [loaded, setLoaded] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    getRecentFiles(RECENT_PAGE_SIZE, (page - 1) * RECENT_PAGE_SIZE).then(
      (answer) => {
        if (!mounted.current || !isRecentFilesPage(answer)) return;
        setFiles(acceptList('recent file', isRecentFile, answer.files));
        setTotal(answer.total);
        setLoaded(true);
      },
      (e) => console.error('getRecentFiles failed:', e),
    );
  }, [page, mounted]);

  const pages = recentPageCount(total);
  const shown = expanded ? filterRecent(files, filter) : files.slice(0, 3);
  const now = Date.now();
  return (
    <section className="flex flex-col gap-2" data-vn-recent>
      <h2 className="text-sm font-semibold">Recent Activity</h2>
      {expanded && (
        <input
          type="search"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder="Search indexed files..."
          className="rounded-md px-3 py-1.5 text-sm outline-none"
          style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)', color: 'var(--text-primary)' }}
        />
      )}
      {!loaded ? (
        <div data-vn-recent-pending aria-busy="true" className="h-10" />
      ) : shown.length === 0 ? (
        <p className="py-4 text-center text-xs" style={{ color: 'var(--text-tertiary)' }}>
          {expanded && filter.trim() !== '' ? 'No files match your search' : 'No recent activity'}
        </p>
      ) : (
        <ul className="flex flex-col" style={{ border: '1px solid var(--border-color)', borderRadius: 'var(--card-radius)', background: 'var(--bg-secondary)' }}>
          {shown.map((f) => (
            <li key={f.id} data-vn-recent-file className="flex items-center gap-3 px-3 py-2 text-sm" title={f.path} style={{ borderBottom: '1px solid var(--border-subtle)' }}>
              <span
                className="w-12 shrink-0 rounded px-1 py-0.5 text-center text-[10px] font-semibold uppercase"
                style={{ color: recentBadgeColor(f.extension), background: 'var(--bg-hover)' }}
              >
                .{f.extension}
              </span>
              <span className="min-w-0 flex-1 truncate">{f.filename}</span>
              <span className="shrink-0 text-xs tabular-nums" style={{ color: 'var(--text-tertiary)' }}>
                {recentAge(f.indexed_at, now)}
              </span>
            </li>
          ))}
        </ul>
      )}
      <div className="flex items-center gap-2 text-xs">
        {!expanded && files.length > 3 && (
          <button type="button" onClick={() => setExpanded(true)} className="rounded-md px-2.5 py-1" style={buttonStyle}>
            View more
          </button>
        )}
        {expanded && (
          <button
            type="button"
            onClick={() => {
              setExpanded(false);
              setFilter('');
            }}
            className="rounded-md px-2.5 py-1"
            style={buttonStyle}
          >
            Collapse
          </button>
        )}
        {expanded && pages > 1 && (
          <span className="ml-auto inline-flex items-center gap-1.5" data-vn-pager>
            <button type="button" title="Previous page" aria-label="Previous page" disabled={page <= 1} onClick={() => setPage(page - 1)} className="rounded p-1 disabled:opacity-40" style={buttonStyle}>
              <ChevronLeft size={12} aria-hidden="true" />
            </button>
            <select aria-label="Page" value={page} onChange={(e) => setPage(Number(e.target.value))} className="rounded px-1 py-0.5" style={buttonStyle}>
              {Array.from({ length: pages }, (_, i) => (
                <option key={i + 1} value={i + 1}>
                  Page {i + 1}
                </option>
              ))}
            </select>
            <button type="button" title="Next page" aria-label="Next page" disabled={page >= pages} onClick={() => setPage(page + 1)} className="rounded p-1 disabled:opacity-40" style={buttonStyle}>
              <ChevronRight size={12} aria-hidden="true" />
            </button>
            <span style={{ color: 'var(--text-secondary)' }}>
              of {pages} ({total.toLocaleString()} files)
            </span>
          </span>
        )}
      </div>
    </section>
  );
}
