// The main window's search view: the search box and filters on top, the results on the left
// (42 %) and the preview on the right (58 %), with pinned preview tabs, the similar-files
// mode, the rename dialog and the view's keys. Typing never searches: Enter does, and a
// filter change re-runs a search whose rows are on screen. The filter rows are the
// overlay's; the help dialog is not wired in yet.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { SearchResult } from '../../backend';
import { openFile } from '../../commandClient';
import { ActiveFilterChips } from '../../filters/ActiveFilterChips';
import { FilterBar } from '../../filters/FilterBar';
import { SavedViewsBar } from '../../filters/SavedViewsBar';
import type { SortDir, SortKey } from '../../filters/SortMenu';
import { TypeChips } from '../../filters/TypeChips';
import { isSearchInput, isTextEntry } from '../../keyboard/focusScopes';
import { handleQuickLookKey } from '../../keyboard/quickLook';
import { ChatPanel, PreviewPane } from '../../components/lazyPanels';
import { ImageResultGrid } from '../../results/ImageResultGrid';
import { IndexingNotice } from '../../results/IndexingNotice';
import { RenameDialog } from '../../results/RenameDialog';
import { ResultList } from '../../results/ResultList';
import { StartView } from '../../results/StartView';
import { SearchBox } from '../../search/SearchBox';
import { getCurrentWindow } from '../../shell/core';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { isPrimaryModifier } from '../../theme/theme';
import { useMounted } from '../useBackend';
import { aiGates, hasNonModeFilters, isImagesKind, isIndexing, reselect, sortRows, sourceRows, togglePin } from './searchRows';
import { useSimilarFiles } from './useSimilarFiles';

export function MainSearchView() {
  const api = useAppStoreApi();
  const store = () => api.getState();
  const query = useAppStore((s) => s.query);
  const results = useAppStore((s) => s.results);
  const isSearching = useAppStore((s) => s.isSearching);
  const isRefining = useAppStore((s) => s.isRefining);
  const resultsForQuery = useAppStore((s) => s.resultsForQuery);
  const filters = useAppStore((s) => s.filters);
  const keepOpenModifier = useAppStore((s) => s.settings.keep_open_modifier);
  const fileCount = useAppStore((s) => s.stats?.file_count ?? null);
  const modelStatus = useAppStore((s) => s.modelStatus);
  const progress = useAppStore((s) => s.indexingProgress);
  const performance = useAppStore((s) => s.performance);
  const appMode = useAppStore((s) => s.appMode);
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const advancedOpen = useAppStore((s) => s.advancedFiltersOpen);
  const mounted = useMounted();

  const [selected, setSelected] = useState(0);
  const selectedFile = useRef<number | null>(null);
  const [sortBy, setSortBy] = useState<SortKey>('relevance');
  const [sortDir, setSortDir] = useState<SortDir>('desc');
  const { similarName, similar, similarLoading, similarSource, ...similarFiles } = useSimilarFiles(
    mounted,
    () => setSelected(0),
  );
  const [tabs, setTabs] = useState<SearchResult[]>([]);
  const [activeTab, setActiveTab] = useState(0);
  const [helpOpen, setHelpOpen] = useState(false);
  const [renaming, setRenaming] = useState<SearchResult | null>(null);
  const lastShown = useRef<readonly SearchResult[]>([]);
  const list = useRef<HTMLDivElement>(null);

  const trimmed = query.trim();
  const commandMode = query.startsWith('>');
  const similarMode = similarName !== null;
  const committed = resultsForQuery === trimmed || similarMode;
  const busy = isSearching || isRefining;
  const gates = aiGates(performance, appMode);

  const rows = useMemo(() => {
    if (similar) return similar;
    const source = sourceRows({ query, results, busy }, lastShown.current);
    lastShown.current = source;
    return sortRows(source, sortBy, sortDir);
  }, [similar, query, results, busy, sortBy, sortDir]);

  // The selection follows the remembered file across list changes.
  useEffect(() => {
    const next = reselect(rows, selected, selectedFile.current);
    selectedFile.current = next.fileId;
    if (next.index !== selected) setSelected(next.index);
    // Only a new list re-selects; a click sets both itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rows]);

  // On entry and on every focus gain: the saved filters and the statistics.
  useEffect(() => {
    void store().loadSearchPrefs();
    void store().loadStats();
    let live = true;
    let off: (() => void) | null = null;
    getCurrentWindow()
      .onFocusChanged((e) => {
        if (live && e.payload === true) {
          void store().loadSearchPrefs();
          void store().loadStats();
        }
      })
      .then(
        (u) => (live ? (off = u) : u()),
        () => {},
      );
    return () => {
      live = false;
      off?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  const runSearch = useCallback(
    (text: string) => {
      if (text.trim() === '') return;
      void api.getState().analyzeCurrentQuery(text);
      void api.getState().performSearch(text);
    },
    [api],
  );

  // A filter change re-runs a search whose rows are on screen (not on first display, not in
  // similar mode).
  const filterSignature = JSON.stringify(filters);
  const firstFilters = useRef(true);
  useEffect(() => {
    if (firstFilters.current) {
      firstFilters.current = false;
      return;
    }
    const s = api.getState();
    if (!similarMode && s.query.trim() !== '' && s.resultsForQuery === s.query.trim()) runSearch(s.query);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filterSignature]);

  // The chat closes by itself when it stops being allowed.
  const chatOpen = useAppStore((s) => s.chatOpen);
  useEffect(() => {
    if (chatOpen && !gates.chatEnabled) store().setChatOpen(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatOpen, gates.chatEnabled]);

  const onChange = (text: string) => {
    if (text.trim() === '') store().clearSearch();
    else store().setQuery(text);
    setTabs([]);
    setActiveTab(0);
  };

  const select = (index: number) => {
    setSelected(index);
    const row = rows[index];
    selectedFile.current = row?.file_id ?? null;
    if (tabs.length > 0 && row) {
      const tab = tabs.findIndex((t) => t.file_id === row.file_id);
      if (tab >= 0) setActiveTab(tab);
      else {
        setTabs([]);
        setActiveTab(0);
      }
    }
  };

  const pin = (row: SearchResult) => {
    const next = togglePin(tabs, activeTab, row);
    setTabs(next.tabs);
    setActiveTab(next.active);
  };

  // Ask AI from a row or the preview: a chat tab pinned to that file, shown in the right column.
  const askAi = (row: SearchResult) => {
    store().createChatTab([{ fileId: row.file_id, filename: row.filename, extension: row.extension }]);
    store().setChatOpen(true);
  };

  const open = (row: SearchResult) => void openFile(row.file_path).catch((e) => console.warn('openFile failed:', e));

  const findSimilar = (fileId: number) => {
    similarFiles.findSimilar(fileId, rows.find((r) => r.file_id === fileId) ?? null, query);
  };

  const leaveSimilar = () => {
    const back = similarFiles.leaveSimilar();
    if (back.trim() !== '') {
      store().setQuery(back);
      void store().performSearch(back);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as Element;
    const inRow = target.closest('[data-vn-result-row]') !== null;
    const previewRow = rows[selected];
    if (!(e.key === ' ' && isTextEntry(target) && !inRow) && handleQuickLookKey(e.nativeEvent, previewRow?.file_path)) return;
    const inList = isSearchInput(target) || (list.current?.contains(target) ?? false);
    if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && inList && rows.length > 0) {
      e.preventDefault();
      select(Math.min(rows.length - 1, Math.max(0, selected + (e.key === 'ArrowDown' ? 1 : -1))));
      return;
    }
    if (e.key === 'Enter' && isSearchInput(target) && !commandMode) {
      e.preventDefault();
      runSearch(query);
    }
  };

  // Page-wide: "?" outside a text field, or the command key with "/", toggles the help.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const fromText = isTextEntry(e.target as Element);
      if ((e.key === '?' && !fromText) || (e.key === '/' && (isPrimaryModifier(e) || e.ctrlKey))) {
        e.preventDefault();
        setHelpOpen((o) => !o);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const previewed = tabs.length > 0 ? (tabs[activeTab] ?? tabs[0]) : rows[selected];
  const showEnterHint = !similarMode && trimmed !== '' && !committed && !busy;
  const images = isImagesKind(filters.fileTypes);
  const indexing = isIndexing(progress.stage);

  return (
    <div
      data-vn-search-view
      data-vn-help-open={helpOpen ? '1' : undefined}
      data-vn-busy={busy || similarLoading ? '1' : undefined}
      className="flex h-full min-h-0 flex-col gap-3"
      onKeyDown={onKeyDown}
    >
      <SearchBox
        value={query}
        onChange={onChange}
        isSearching={isSearching || similarLoading}
        isRefining={isRefining}
        similarMode={similarName}
        onClearSimilar={leaveSimilar}
        showEnterHint={showEnterHint}
      />
      {!commandMode && (
        <div data-vn-filter-row className="flex flex-col gap-2">
          <TypeChips fileTypes={filters.fileTypes} onSelectKind={(list) => store().setFilter('fileTypes', list)} />
          <FilterBar
            filters={filters}
            onModeChange={(mode) => store().setFilter('mode', mode)}
            onFilterChange={(key, value) => store().setFilter(key, value)}
            sortBy={sortBy}
            onSortChange={setSortBy}
            sortDir={sortDir}
            onSortDirChange={setSortDir}
          />
          <ActiveFilterChips
            filters={filters}
            onChange={(key, value) => store().setFilter(key, value)}
            onClearAll={() => store().resetFilters()}
            hasNonModeFilters={hasNonModeFilters(filters)}
          />
          {advancedOpen && showAdvanced && <SavedViewsBar filters={filters} />}
        </div>
      )}
      {commandMode ? null : trimmed === '' && !similarMode ? (
        <div className="min-h-0 flex-1 overflow-y-auto">
          <StartView
            onRunQuery={(q) => {
              store().setQuery(q);
              runSearch(q);
            }}
          />
        </div>
      ) : (
        <div className="flex min-h-0 flex-1 gap-4">
          <div ref={list} className="min-h-0 overflow-y-auto" style={{ width: '42%' }}>
            {indexing && <IndexingNotice done={progress.files_processed} total={progress.files_total} />}
            {images ? (
              <ImageResultGrid results={rows} selectedIndex={selected} onSelect={select} committed={committed} isSearching={isSearching || similarLoading} isRefining={isRefining} />
            ) : (
              <ResultList
                results={rows}
                selectedIndex={selected}
                onSelect={select}
                onCtrlClick={pin}
                onOpen={(r) => open(r)}
                keepOpenModifier={keepOpenModifier}
                onRenameRequest={gates.renameAllowed ? (r) => setRenaming(r) : undefined}
                onAskAi={gates.chatAllowed ? askAi : undefined}
                onFindSimilar={findSimilar}
                aiModeBlockedReason={gates.modeReason}
                pinnedFileIds={tabs.map((t) => t.file_id)}
                activeTabFileId={tabs.length > 0 ? (previewed?.file_id ?? null) : null}
                similarSourceId={similarSource}
                isSearching={isSearching || similarLoading}
                isRefining={isRefining}
                query={similarMode ? `Similar to: ${similarName}` : query}
                committed={committed}
                indexedFileCount={fileCount}
                modelStatus={modelStatus}
              />
            )}
          </div>
          <div className="flex min-h-0 flex-col overflow-hidden" style={{ width: '58%', background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)', borderRadius: 'var(--card-radius)' }}>
            {tabs.length > 0 && (
              <div role="tablist" data-vn-preview-tabs className="flex gap-1 overflow-x-auto p-1" style={{ borderBottom: '1px solid var(--overlay-border)' }}>
                {tabs.map((t, i) => (
                  <span key={`${t.file_id}:${t.chunk_index ?? 0}`} className="inline-flex shrink-0 items-center rounded" style={{ background: i === activeTab ? 'var(--overlay-bg-hover)' : undefined }}>
                    <button type="button" role="tab" aria-selected={i === activeTab} onClick={() => setActiveTab(i)} className="max-w-[160px] truncate px-2 py-1 text-xs">
                      {t.filename}
                    </button>
                    <button
                      type="button"
                      title="Close tab"
                      aria-label="Close tab"
                      onClick={() => {
                        const next = tabs.filter((_, j) => j !== i);
                        setTabs(next);
                        setActiveTab((a) => Math.min(a, Math.max(0, next.length - 1)));
                      }}
                      className="px-1 text-xs"
                    >
                      ×
                    </button>
                  </span>
                ))}
              </div>
            )}
            {chatOpen && gates.chatEnabled ? (
              <ChatPanel onClose={() => store().setChatOpen(false)} />
            ) : previewed ? (
              <PreviewPane
                key={`${previewed.file_id}:${previewed.chunk_index ?? 0}`}
                result={previewed}
                query={query}
                onOpen={(r) => open(r)}
                keepOpenModifier={keepOpenModifier === 'alt' ? 'alt' : 'shift'}
                onAskAi={gates.chatAllowed ? askAi : undefined}
                aiModeBlockedReason={gates.chatAllowed ? gates.modeReason : null}
                summariesEnabled={gates.summariesEnabled}
                indexingActive={indexing}
              />
            ) : (
              <p className="m-auto text-sm" style={{ color: 'var(--overlay-text-muted)' }}>
                Select a result to preview it here.
              </p>
            )}
          </div>
        </div>
      )}
      {renaming && (
        <RenameDialog
          open
          fileId={renaming.file_id}
          currentName={renaming.filename}
          extension={renaming.extension}
          onClose={() => setRenaming(null)}
          onRenamed={() => {
            const q = api.getState().query;
            if (q.trim() !== '') runSearch(q);
          }}
        />
      )}
    </div>
  );
}
