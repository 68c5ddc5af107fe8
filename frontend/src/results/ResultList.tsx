// The list of search results shared by the overlay and the main window's search view: one
// focusable, draggable row per result (thumbnail or type icon, name, badges, size and age,
// folder, the passage with the query's words highlighted), the row menu, and the loading and
// empty states. The host owns the selection, the pins and what opening means.
import {
  Code2,
  Copy,
  ExternalLink,
  File,
  FileAudio,
  FileText,
  FileVideo,
  FolderOpen,
  Image as ImageIcon,
  Loader2,
  MessageSquare,
  Sparkles,
  TextQuote,
  type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import type { SearchResult } from '../backend';
import { openFile, openFolder } from '../commandClient';
import { useAppStore } from '../store/appStore';
import { isKeepOpenModifier, isPrimaryModifier } from '../theme/theme';
import { copyText } from './clipboard';
import { HighlightedText } from './highlight';
import { RadarLoader } from './RadarLoader';
import {
  LIST_THUMBNAIL_EXTENSIONS,
  extensionColor,
  folderLine,
  formatAge,
  formatSize,
  matchTypeColor,
  moreSections,
  typeIcon,
  type TypeIcon,
} from './resultFormat';
import { useThumbnail } from './thumbnails';

export const RESULT_DRAG_TYPES = ['application/x-vn-result', 'text/x-vn-result'] as const;

export const TYPE_ICONS: Record<TypeIcon, LucideIcon> = {
  document: FileText,
  code: Code2,
  image: ImageIcon,
  audio: FileAudio,
  video: FileVideo,
  file: File,
};

export type AiBlockedReason = 'performance' | 'gaming' | null;

export interface ResultListProps {
  results: readonly SearchResult[];
  selectedIndex: number;
  onSelect: (index: number) => void;
  onCtrlClick?: (result: SearchResult) => void;
  onOpen?: (result: SearchResult, keepOpen: boolean) => void;
  keepOpenModifier?: string;
  onFindSimilar?: (fileId: number) => void;
  onRenameRequest?: (result: SearchResult) => void;
  onAskAi?: (result: SearchResult) => void;
  aiModeBlockedReason?: AiBlockedReason;
  pinnedFileIds?: readonly number[];
  activeTabFileId?: number | null;
  similarSourceId?: number | null;
  isSearching: boolean;
  isRefining: boolean;
  query: string;
  committed?: boolean;
  indexedFileCount?: number | null;
  modelStatus?: string;
}

export interface MenuEntry {
  label: string;
  icon: LucideIcon;
  run: () => void;
  disabledTitle?: string;
}

/** The row menu's entries, in order. */
export function rowMenuEntries(r: SearchResult, p: Pick<ResultListProps, 'onAskAi' | 'onFindSimilar' | 'onRenameRequest' | 'aiModeBlockedReason'>): MenuEntry[] {
  const blocked = p.aiModeBlockedReason
    ? `Paused: switch out of ${p.aiModeBlockedReason === 'gaming' ? 'Gaming' : 'Performance'} mode to use this`
    : undefined;
  const entries: MenuEntry[] = [
    { label: 'Open', icon: ExternalLink, run: () => void openFile(r.file_path).catch(() => {}) },
    { label: 'Open Folder', icon: FolderOpen, run: () => void openFolder(r.file_path).catch(() => {}) },
  ];
  if (p.onAskAi) entries.push({ label: 'Ask about this file', icon: MessageSquare, run: () => p.onAskAi?.(r), disabledTitle: blocked });
  entries.push({ label: 'Find Similar', icon: Sparkles, run: () => p.onFindSimilar?.(r.file_id) });
  if (p.onRenameRequest) {
    entries.push({ label: 'Suggest better name…', icon: TextQuote, run: () => p.onRenameRequest?.(r), disabledTitle: blocked });
  }
  entries.push({ label: 'Copy Path', icon: Copy, run: () => void copyText(r.file_path) });
  entries.push({ label: 'Copy Snippet', icon: Copy, run: () => void copyText(r.chunk_text) });
  return entries;
}

/** The empty state of a committed search that found nothing; the first that applies. */
export function emptyState(modelStatus: string | undefined, indexedFileCount: number | null | undefined) {
  if (modelStatus === 'failed') {
    return {
      title: "Search isn't ready yet",
      text: "The AI model didn't finish downloading. Open Vantorel, then Settings, AI & Models to retry.",
      spinning: false,
    };
  }
  if (modelStatus === 'loading' || modelStatus === 'downloading') {
    return { title: 'Still setting up', text: 'Search will work as soon as the AI model finishes downloading.', spinning: true };
  }
  if (indexedFileCount === 0) {
    return {
      title: 'Nothing indexed yet',
      text: 'Open Vantorel and add a folder. Once it finishes scanning, everything in it is searchable here.',
      spinning: false,
    };
  }
  return { title: 'No results found', text: 'Try different keywords or broaden your filters', spinning: false };
}

function RowThumbnail({ result }: { result: SearchResult }) {
  const ext = result.extension.toLowerCase();
  const wanted = LIST_THUMBNAIL_EXTENSIONS.has(ext);
  const thumb = useThumbnail(result.file_path, wanted);
  const Icon = TYPE_ICONS[typeIcon(ext)];
  return (
    <span className="flex h-9 w-9 shrink-0 items-center justify-center overflow-hidden rounded-md" style={{ background: 'var(--overlay-bg-subtle)' }}>
      {wanted && thumb.kind === 'ready' ? (
        <img src={thumb.url} alt="" className="h-full w-full object-cover" draggable={false} />
      ) : wanted && thumb.kind === 'failed' ? (
        <span className="text-[10px] font-semibold" style={{ color: 'var(--overlay-text-muted)' }}>
          IMG
        </span>
      ) : (
        <Icon size={18} aria-hidden="true" style={{ color: extensionColor(ext) }} />
      )}
    </span>
  );
}

function rowTone(r: SearchResult, index: number, p: ResultListProps): { background: string; accent: string } | null {
  const pinned = p.pinnedFileIds ?? [];
  if (p.similarSourceId != null && r.file_id === p.similarSourceId) return { background: '#8B5CF61f', accent: '#8B5CF6' };
  if (p.activeTabFileId != null && r.file_id === p.activeTabFileId) return { background: '#5B7FFF24', accent: '#5B7FFF' };
  if (pinned.includes(r.file_id)) return { background: '#A78BFA14', accent: '#A78BFA' };
  if (pinned.length === 0 && index === p.selectedIndex) return { background: '#5B7FFF1f', accent: '#5B7FFF' };
  return null;
}

export function ResultList(props: ResultListProps) {
  const { results, selectedIndex, isSearching, isRefining, query, committed = true } = props;
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const [menu, setMenu] = useState<{ x: number; y: number; result: SearchResult } | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    window.addEventListener('contextmenu', close, true);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('contextmenu', close, true);
    };
  }, [menu]);

  useEffect(() => {
    const row = list.current?.querySelector<HTMLElement>(`[data-vn-result-row="${selectedIndex}"]`);
    if (!row || typeof row.scrollIntoView !== 'function') return;
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    row.scrollIntoView({ block: 'nearest', behavior: reduced ? 'auto' : 'smooth' });
  }, [selectedIndex]);

  const busy = isSearching || isRefining;
  if (results.length === 0) {
    if (busy) return <RadarLoader />;
    if (query.trim() === '' || !committed) return null;
    const empty = emptyState(props.modelStatus, props.indexedFileCount);
    return (
      <div data-vn-empty-state className="flex flex-col items-center gap-2 py-12 text-center">
        {empty.spinning && <Loader2 size={20} className="animate-spin-1s" aria-hidden="true" style={{ color: 'var(--accent-text)' }} />}
        <p className="text-sm font-medium">{empty.title}</p>
        <p className="max-w-[320px] text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
          {empty.text}
        </p>
      </div>
    );
  }

  const onRowClick = (e: ReactMouseEvent, r: SearchResult, i: number) => {
    if (props.onCtrlClick && isPrimaryModifier(e)) props.onCtrlClick(r);
    else props.onSelect(i);
  };
  const onRowDoubleClick = (e: ReactMouseEvent, r: SearchResult) => {
    const keepOpen = isKeepOpenModifier(e, props.keepOpenModifier ?? 'shift');
    if (props.onOpen) props.onOpen(r, keepOpen);
    else void openFile(r.file_path).catch(() => {});
  };

  return (
    <div ref={list} data-vn-result-list className="flex flex-col gap-0.5">
      {results.map((r, i) => {
        const tone = rowTone(r, i, props);
        const more = moreSections(r.matching_chunk_count);
        const isSource = props.similarSourceId != null && r.file_id === props.similarSourceId;
        return (
          <div
            key={`${r.file_id}:${r.chunk_index ?? 0}`}
            role="button"
            tabIndex={0}
            draggable
            data-vn-result-row={i}
            data-vn-match={r.match_type}
            aria-selected={i === selectedIndex}
            onClick={(e) => onRowClick(e, r, i)}
            onDoubleClick={(e) => onRowDoubleClick(e, r)}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              setMenu({ x: e.clientX, y: e.clientY, result: r });
            }}
            onDragStart={(e) => {
              const payload = JSON.stringify({ fileId: r.file_id, filename: r.filename, extension: r.extension });
              for (const type of RESULT_DRAG_TYPES) e.dataTransfer.setData(type, payload);
              e.dataTransfer.setData('text/plain', r.filename);
              e.dataTransfer.effectAllowed = 'copy';
              console.log('[vn] drag start', r.filename);
            }}
            className="result-enter flex cursor-default gap-3 rounded-lg px-3 py-2 outline-none"
            style={{
              background: tone?.background ?? 'transparent',
              boxShadow: tone ? `inset 2px 0 0 ${tone.accent}` : undefined,
            }}
          >
            <RowThumbnail result={r} />
            <div className="min-w-0 flex-1">
              <div className="flex items-baseline gap-2">
                <span data-vn-row-name className="min-w-0 truncate text-sm font-medium" style={{ color: 'var(--overlay-text)' }}>
                  {r.filename}
                </span>
                <span className="shrink-0 rounded px-1 text-[10px] font-semibold" style={{ color: extensionColor(r.extension), background: 'var(--overlay-bg-subtle)' }}>
                  {r.extension.toLowerCase().replace(/^\./, '')}
                </span>
                <span className="ml-auto shrink-0 text-[11px] tabular-nums" style={{ color: 'var(--overlay-text-faint)' }}>
                  {typeof r.size_bytes === 'number' ? formatSize(r.size_bytes) : ''}
                  {r.modified_at ? ` · ${formatAge(r.modified_at, Date.now())}` : ''}
                </span>
              </div>
              <div className="truncate text-[11px]" style={{ color: 'var(--overlay-text-muted)' }}>
                {folderLine(r.file_path)}
              </div>
              {r.chunk_text && (
                <p className="line-clamp-2 text-xs" style={{ color: 'var(--overlay-text-secondary)' }}>
                  <HighlightedText text={r.chunk_text} query={query} />
                </p>
              )}
              {(isSource || showAdvanced || more) && (
                <div className="mt-0.5 flex items-center gap-2 text-[10px]">
                  {isSource ? (
                    <span className="rounded px-1 font-semibold" style={{ color: matchTypeColor('source') }}>
                      Source
                    </span>
                  ) : (
                    showAdvanced && (
                      <span data-vn-match-type className="rounded px-1" style={{ color: matchTypeColor(r.match_type) }}>
                        {r.match_type}
                      </span>
                    )
                  )}
                  {more && <span style={{ color: 'var(--overlay-text-faint)' }}>{more}</span>}
                </div>
              )}
            </div>
          </div>
        );
      })}
      {menu && (
        <ul
          role="menu"
          data-vn-row-menu
          className="fixed z-[1000] min-w-[200px] p-1 text-sm"
          style={{
            left: menu.x,
            top: menu.y,
            background: 'var(--overlay-bg)',
            border: '1px solid var(--overlay-border)',
            borderRadius: 'var(--card-radius)',
            boxShadow: 'var(--overlay-shadow)',
            color: 'var(--overlay-text)',
          }}
          onClick={(e) => e.stopPropagation()}
        >
          {rowMenuEntries(menu.result, props).map((entry) => (
            <li key={entry.label}>
              <button
                type="button"
                role="menuitem"
                disabled={entry.disabledTitle !== undefined}
                title={entry.disabledTitle}
                onClick={() => {
                  setMenu(null);
                  entry.run();
                }}
                className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-[var(--overlay-bg-hover)] disabled:opacity-50"
              >
                <entry.icon size={14} aria-hidden="true" />
                {entry.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
