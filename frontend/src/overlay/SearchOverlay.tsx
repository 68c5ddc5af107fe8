// The search overlay's root: the dimmed scrim, the search column (box, filter rows, status
// line, results or the start view) keyed by the show counter so each show rebuilds it with
// the focus in the box, the preview and chat places beside it, the help panel, the paused
// card of gaming mode and the performance badge. Typing never searches; Enter, committed
// filter changes and mode changes do, ordered by the overlay's own sequence over the store's
// search generation so that only the newest search fills the list. Page script thread.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { SearchResult } from '../backend';
import {
  clearSearchHistory,
  dismissOverlay,
  isPipelineReady,
  onEvent,
  openDataFolder,
  openFile,
  takePendingServiceQuery,
} from '../commandClient';
import { usePreloadAfterFirstPaint } from '../components/LazyPart';
import { ChatPanel, PreviewPane } from '../components/lazyPanels';
import { anyDropdownOpen } from '../filters/dropdownBus';
import { ActiveFilterChips } from '../filters/ActiveFilterChips';
import { FilterBar } from '../filters/FilterBar';
import { isImagesKind } from '../filters/filterKinds';
import { SavedViewsBar } from '../filters/SavedViewsBar';
import type { SortDir, SortKey } from '../filters/SortMenu';
import { TypeChips } from '../filters/TypeChips';
import { HelpDialog } from '../keyboard/HelpDialog';
import { opensHelp, overlayKeyAction } from '../keyboard/overlayKeys';
import { CommandPalette, matchingCommands, runPaletteCommand, usePaletteHighlight } from '../keyboard/paletteCommands';
import { handleQuickLookKey } from '../keyboard/quickLook';
import { aiGates, hasNonModeFilters, reselect, sortRows, sourceRows, togglePin } from '../main/search/searchRows';
import { useSimilarFiles } from '../main/search/useSimilarFiles';
import { ToastStack } from '../main/shell/ToastStack';
import { ImageResultGrid } from '../results/ImageResultGrid';
import { IndexingNotice } from '../results/IndexingNotice';
import { RenameDialog } from '../results/RenameDialog';
import { ResultList } from '../results/ResultList';
import { RotatingPhrase } from '../results/RotatingPhrase';
import { StartView } from '../results/StartView';
import { SearchBox } from '../search/SearchBox';
import { ShellWindow, getCurrentWindow } from '../shell/core';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { applyTheme, type Filters } from '../theme/theme';
import { IndexingNoticeFeed, type NoticeRecord } from './indexingNotice';
import { columnLayout, previewLayout, previewTargetRow, rightPanel } from './overlayLayout';
import { OverlayPlaces } from './OverlayPlaces';
import { PausedCard } from './PausedCard';

export const SEARCH_PHRASES = ['Searching…', 'Reading your files…', 'Checking meaning as well as words…', 'Finding more…'] as const;
export const PIPELINE_POLL_MS = 3000;
export const FILTER_RERUN_MS = 80;

const MODEL_STATES = new Set(['loading', 'downloading', 'ready', 'failed']);
const APP_MODES = new Set(['active', 'performance', 'gaming']);

/** The filters that decide a re-run of a committed search: every key but the mode. */
export function filterSignature(f: Filters): string {
  const { mode: _mode, ...rest } = f;
  return JSON.stringify([
    rest.scope, rest.scopes, rest.fileTypes, rest.excludePatterns, rest.dateFrom, rest.dateTo, rest.dateField,
    rest.sizeMin, rest.sizeMax, rest.camera, rest.hasGps, rest.artist, rest.album, rest.yearFrom, rest.yearTo,
    rest.author, rest.pageCountMin, rest.pageCountMax, rest.hasOcr,
  ]);
}

function useWindowSize() {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    const update = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return size;
}

// The edge padding follows the device pixel ratio, which changes with the screen.
function useEdgePad() {
  useEffect(() => {
    let media: MediaQueryList | null = null;
    const apply = () => {
      document.documentElement.style.setProperty('--overlay-edge-pad', `${16 / (window.devicePixelRatio || 1)}px`);
      media?.removeEventListener('change', apply);
      media = typeof window.matchMedia === 'function' ? window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`) : null;
      media?.addEventListener('change', apply);
    };
    apply();
    window.addEventListener('resize', apply);
    return () => {
      window.removeEventListener('resize', apply);
      media?.removeEventListener('change', apply);
    };
  }, []);
}

/** Subscribes to the events for the component's life; a subscription that resolves after the
 * component went away is ended at once. */
function useSubscriptions(subscribe: () => Array<Promise<() => void>>) {
  const latest = useRef(subscribe);
  latest.current = subscribe;
  useEffect(() => {
    let live = true;
    const offs: Array<() => void> = [];
    for (const p of latest.current()) {
      p.then(
        (off) => (live ? offs.push(off) : off()),
        (e) => console.warn('[SearchOverlay] subscription failed:', e),
      );
    }
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, []);
}

// The first preview or chat after a show should not wait for its chunk.
const OVERLAY_PANELS = [PreviewPane, ChatPanel];

export function SearchOverlay() {
  const api = useAppStoreApi();
  const store = useCallback(() => api.getState(), [api]);
  const query = useAppStore((s) => s.query);
  const results = useAppStore((s) => s.results);
  const isSearching = useAppStore((s) => s.isSearching);
  const isRefining = useAppStore((s) => s.isRefining);
  const resultsForQuery = useAppStore((s) => s.resultsForQuery);
  const filters = useAppStore((s) => s.filters);
  const fileCount = useAppStore((s) => s.stats?.file_count ?? null);
  const modelStatus = useAppStore((s) => s.modelStatus);
  const appMode = useAppStore((s) => s.appMode);
  const performance = useAppStore((s) => s.performance);
  const theme = useAppStore((s) => s.settings.theme);
  const settingsLoaded = useAppStore((s) => s.settingsLoaded);
  const keepOpenModifier = useAppStore((s) => s.settings.keep_open_modifier);
  const showAdvanced = useAppStore((s) => s.settings.show_advanced);
  const advancedOpen = useAppStore((s) => s.advancedFiltersOpen);
  const chatOpen = useAppStore((s) => s.chatOpen);

  const [selected, setSelected] = useState(0);
  const selectedFile = useRef<number | null>(null);
  const [sortBy, setSortBy] = useState<SortKey>('relevance');
  const [sortDir, setSortDir] = useState<SortDir>('desc');
  const sequence = useRef(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [notice, setNotice] = useState<NoticeRecord | null>(null);
  const [showCounter, setShowCounter] = useState(0);
  const [previewClosed, setPreviewClosed] = useState(false);
  const [tabs, setTabs] = useState<SearchResult[]>([]);
  const [activeTab, setActiveTab] = useState(0);
  const [renaming, setRenaming] = useState<SearchResult | null>(null);
  const lastShown = useRef<readonly SearchResult[]>([]);
  const live = useRef(true);
  const { similarName, similar, similarLoading, similarSource, ...similarFiles } = useSimilarFiles(
    live,
    () => setSelected(0),
  );
  const { w, h } = useWindowSize();
  useEdgePad();
  usePreloadAfterFirstPaint(OVERLAY_PANELS);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (pending.current !== null) clearTimeout(pending.current);
    };
  }, []);

  const trimmed = query.trim();
  const commandMode = query.startsWith('>');
  const similarMode = similarName !== null;
  const committed = resultsForQuery === trimmed || similarMode;
  const busy = isSearching || isRefining;
  const gates = aiGates(performance, appMode);

  const rows = useMemo(() => {
    if (similar) return similar;
    const source = sourceRows({ query, results, busy, committed, emptyUntilCommitted: true }, lastShown.current);
    lastShown.current = source;
    return sortRows(source, sortBy, sortDir);
  }, [similar, query, results, busy, committed, sortBy, sortDir]);

  useEffect(() => {
    const next = reselect(rows, selected, selectedFile.current);
    selectedFile.current = next.fileId;
    if (next.index !== selected) setSelected(next.index);
    // Only a new list re-selects; moves and clicks set both themselves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rows]);

  const cancelPending = () => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  };
  /** Runs `performSearch` after `ms` unless something newer bumped the sequence meanwhile. */
  const searchLater = (text: string, ms: number) => {
    cancelPending();
    const mine = ++sequence.current;
    pending.current = setTimeout(() => {
      pending.current = null;
      if (live.current && mine === sequence.current) void store().performSearch(text);
    }, ms);
  };

  // Page start and every show: the settings, the tier, the mode, the filters, the counts.
  const refresh = useCallback(() => {
    const s = store();
    void s.loadSettings();
    void s.loadPerformanceProfile();
    void s.loadAppMode();
    void s.loadSearchPrefs();
    void s.loadStats();
  }, [store]);

  useEffect(() => {
    void store().loadSearchHistory();
    refresh();
  }, [store, refresh]);

  useEffect(() => {
    if (settingsLoaded) applyTheme(theme);
  }, [theme, settingsLoaded]);

  const runQuery = (text: string) => {
    const t = text.trim();
    if (t === '') return;
    cancelPending();
    const mine = ++sequence.current;
    void store().analyzeCurrentQuery(t);
    pending.current = setTimeout(() => {
      pending.current = null;
      if (live.current && mine === sequence.current) void store().performSearch(t);
    }, 0);
  };

  // Shows, focus gains, model readiness, the app mode and indexing progress.
  const feed = useRef<IndexingNoticeFeed | null>(null);
  useEffect(() => {
    const f = new IndexingNoticeFeed((n) => {
      if (live.current) setNotice(n);
    });
    feed.current = f;
    return () => f.dispose();
  }, []);
  const onShown = useRef<() => void>(() => {});
  onShown.current = () => {
    setShowCounter((n) => n + 1);
    refresh();
    // `vantorel --search TEXT` hands its text over to the next show.
    takePendingServiceQuery().then(
      (text) => {
        if (!live.current || typeof text !== 'string' || text.trim() === '') return;
        const t = text.trim();
        store().setQuery(t);
        similarFiles.setSimilarName(null);
        similarFiles.setSimilar(null);
        cancelPending();
        ++sequence.current;
        void store().performSearch(t);
      },
      (e) => console.warn('[SearchOverlay] pending service query:', e),
    );
  };
  useSubscriptions(() => [
    onEvent('overlay-shown', () => onShown.current()),
    onEvent('model-status', (payload) => {
      if (typeof payload === 'string' && MODEL_STATES.has(payload)) store().setModelStatus(payload);
    }),
    onEvent('app-mode', (payload) => {
      if (typeof payload === 'string' && APP_MODES.has(payload)) api.setState({ appMode: payload });
    }),
    onEvent('indexing-progress', (payload) => feed.current?.push(payload)),
    getCurrentWindow().onFocusChanged((e) => {
      if (e.payload === true) refresh();
    }),
  ]);

  // Until the pipeline says it is ready: once now, then every 3 s.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      isPipelineReady().then(
        (ready) => done(ready === true),
        () => done(false),
      );
    };
    const done = (ready: boolean) => {
      if (stopped) return;
      if (ready) {
        store().setModelStatus('ready');
        return;
      }
      timer = setTimeout(ask, PIPELINE_POLL_MS);
    };
    ask();
    return () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [store]);

  // A committed search runs again 80 ms after a filter other than the mode changes.
  const signature = filterSignature(filters);
  const lastSignature = useRef<string | null>(null);
  useEffect(() => {
    const before = lastSignature.current;
    lastSignature.current = signature;
    if (before === null || before === signature) return;
    const s = store();
    const t = s.query.trim();
    if (t !== '' && t === s.resultsForQuery) searchLater(t, FILTER_RERUN_MS);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signature]);

  const forgetSelection = () => {
    setSelected(0);
    selectedFile.current = null;
  };
  const endSimilar = similarFiles.endSimilar;

  const onChange = (text: string) => {
    if (text.trim() === '') store().clearSearch();
    else store().setQuery(text);
    forgetSelection();
    endSimilar();
    cancelPending();
    ++sequence.current;
    setPreviewClosed(false);
    setTabs([]);
    setActiveTab(0);
  };

  const onModeChange = (mode: string) => {
    store().setFilter('mode', mode);
    cancelPending();
    const mine = ++sequence.current;
    const s = store();
    const t = s.query.trim();
    if (s.resultsForQuery && s.resultsForQuery === t) {
      pending.current = setTimeout(() => {
        pending.current = null;
        if (live.current && mine === sequence.current) void store().performSearch(t);
      }, 0);
    }
  };

  const select = (index: number) => {
    setSelected(index);
    const row = rows[index];
    selectedFile.current = row?.file_id ?? null;
    setPreviewClosed(false);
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
    setPreviewClosed(false);
  };

  const open = (row: SearchResult, keepOpen: boolean) => {
    openFile(row.file_path).then(
      () => {
        if (!keepOpen) dismissOverlay().catch((e) => console.warn('[SearchOverlay] dismiss failed:', e));
      },
      (e) => console.warn('[SearchOverlay] open failed:', e),
    );
  };

  const findSimilar = (fileId: number) => {
    similarFiles.findSimilar(fileId, rows.find((r) => r.file_id === fileId) ?? null, query);
  };

  const leaveSimilar = () => {
    const back = similarFiles.leaveSimilar();
    if (back !== '') {
      store().setQuery(back);
      void store().performSearch(back);
    }
  };

  const askAbout = (row: SearchResult) => {
    store().createChatTab([{ fileId: row.file_id, filename: row.filename, extension: row.extension }]);
    store().setChatOpen(true);
  };

  // The command palette.
  const commands = commandMode ? matchingCommands(query) : [];
  const [highlighted, setHighlighted, moveHighlight] = usePaletteHighlight(commands.length);
  const input = () => document.querySelector<HTMLInputElement>('[data-vn-search-input="1"]');
  const runCommand = (id: (typeof commands)[number]['id']) =>
    void runPaletteCommand(id, {
      showMainWindow: async () => {
        const main = ShellWindow.getByLabel('main');
        await main.show();
        await main.setFocus();
      },
      dismissOverlay,
      clearSearchHistory: async () => {
        await clearSearchHistory();
        api.setState({ searchHistory: [] });
      },
      openDataFolder,
      emptyBox: () => onChange(''),
      focusInput: () => input()?.focus(),
    });
  const onBoxKeyDown = (e: React.KeyboardEvent) => {
    if (!commandMode) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      moveHighlight(e.key === 'ArrowDown' ? 1 : -1);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      const c = commands[highlighted];
      if (c) runCommand(c.id);
    }
  };

  // The key map, on the window after the focused control had its turn.
  const keyState = useRef({ helpOpen, commandMode, keepOpenModifier, rows, selected, committed, trimmed });
  keyState.current = { helpOpen, commandMode, keepOpenModifier, rows, selected, committed, trimmed };
  const handlers = useRef({ select, open, runQuery });
  handlers.current = { select, open, runQuery };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keyState.current;
      if (opensHelp(e)) {
        e.preventDefault();
        setHelpOpen(true);
        return;
      }
      const action = overlayKeyAction(e, { helpOpen: k.helpOpen, commandMode: k.commandMode, dropdownOpen: anyDropdownOpen(), keepOpenModifier: k.keepOpenModifier });
      switch (action.kind) {
        case 'close-help':
          setHelpOpen(false);
          return;
        case 'dismiss':
          dismissOverlay().catch((err) => console.warn('[SearchOverlay] dismiss failed:', err));
          return;
        case 'quick-look':
          handleQuickLookKey(e, k.rows[k.selected]?.file_path);
          return;
        case 'move':
          e.preventDefault();
          if (k.rows.length > 0) handlers.current.select(Math.max(0, Math.min(k.rows.length - 1, k.selected + action.by)));
          return;
        case 'enter': {
          if (k.trimmed === '') return;
          e.preventDefault();
          const row = k.rows[k.selected];
          if (k.committed && row) handlers.current.open(row, action.keepOpen);
          else handlers.current.runQuery(k.trimmed);
          return;
        }
        default:
          return;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Dismissal by the scrim: a press and a release both on the scrim itself.
  const pressedOnScrim = useRef(false);

  const layout = previewLayout(w);
  const right = rightPanel(
    {
      layout,
      rowCount: rows.length,
      selected,
      previewClosed,
      commandMode,
      pinnedCount: tabs.length,
      chatOpen,
      chatUsable: gates.chatEnabled,
    },
    h,
  );
  const beside = layout.kind === 'dynamic' && right.show !== null;
  const column = columnLayout(w, h, beside);
  const shift = beside ? layout.shift : 0;
  const showText = trimmed !== '' || similarMode;
  const waiting = !similarMode && trimmed !== '' && !committed && !busy;
  const showEnterHint = waiting;
  const showResults = showText && !waiting && !commandMode;
  const gaming = appMode === 'gaming';
  const count = rows.length;
  const listBusy = busy || similarLoading;
  const setFilter = <K extends keyof Filters>(key: K, value: Filters[K]) => store().setFilter(key, value);
  const target = right.show === 'preview' ? previewTargetRow(tabs, activeTab, rows, selected) : null;

  return (
    <div
      data-vn-page="search"
      data-vn-overlay
      data-vn-busy={listBusy ? '1' : undefined}
      data-vn-help-open={helpOpen ? '1' : undefined}
      className="fixed inset-0 overflow-hidden"
      style={{ background: 'var(--overlay-scrim)' }}
      onMouseDown={(e) => {
        pressedOnScrim.current = e.target === e.currentTarget;
      }}
      onMouseUp={(e) => {
        const both = pressedOnScrim.current && e.target === e.currentTarget;
        pressedOnScrim.current = false;
        if (both) dismissOverlay().catch((err) => console.warn('[SearchOverlay] dismiss failed:', err));
      }}
    >
      <div
        key={showCounter}
        data-vn-search-column
        className="overlay-content-enter absolute flex flex-col gap-2"
        style={{
          top: column.top,
          left: `calc(50% - ${column.width / 2}px)`,
          width: column.width,
          transform: shift !== 0 ? `translateX(${shift}px)` : undefined,
          transition: 'transform 250ms cubic-bezier(0.4, 0, 0.2, 1)',
        }}
      >
        {appMode === 'performance' && (
          <div data-vn-performance-badge className="self-center rounded-full px-3 py-1 text-xs font-medium" style={{ color: '#F59E0B', background: 'color-mix(in srgb, #F59E0B 16%, var(--overlay-bg))', border: '1px solid color-mix(in srgb, #F59E0B 40%, transparent)' }}>
            Performance mode: AI paused
          </div>
        )}
        {gaming ? (
          <PausedCard />
        ) : (
          <div
            data-vn-search-panel
            className="flex min-h-0 flex-col gap-2 overflow-hidden rounded-2xl p-3"
            style={{ maxHeight: column.maxHeight, background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)', boxShadow: 'var(--overlay-shadow)', color: 'var(--overlay-text)' }}
          >
            <div onKeyDown={onBoxKeyDown}>
              <SearchBox
                value={query}
                onChange={onChange}
                isSearching={isSearching || similarLoading}
                isRefining={isRefining}
                chatOpen={chatOpen}
                onToggleChat={gates.chatAllowed ? () => store().toggleChat() : undefined}
                chatDisabledReason={gates.chatAllowed && !gates.chatEnabled ? gates.modeReason : null}
                onHelp={() => setHelpOpen(true)}
                similarMode={similarName}
                onClearSimilar={leaveSimilar}
                showEnterHint={showEnterHint}
              />
              {commandMode && (
                <CommandPalette commands={commands} highlighted={highlighted} onHover={setHighlighted} onRun={(c) => runCommand(c.id)} />
              )}
            </div>
            {!commandMode && (
              <>
                <TypeChips fileTypes={filters.fileTypes} onSelectKind={(list) => setFilter('fileTypes', list)} />
                <FilterBar
                  filters={filters}
                  onModeChange={onModeChange}
                  onFilterChange={setFilter}
                  sortBy={sortBy}
                  onSortChange={setSortBy}
                  sortDir={sortDir}
                  onSortDirChange={setSortDir}
                />
                <ActiveFilterChips
                  filters={filters}
                  onChange={setFilter}
                  hasNonModeFilters={hasNonModeFilters(filters)}
                  onClearAll={() => {
                    const mode = store().filters.mode;
                    store().resetFilters();
                    store().setFilter('mode', mode);
                  }}
                />
                {advancedOpen && showAdvanced && <SavedViewsBar filters={filters} />}
              </>
            )}
            {showResults && (
              <p data-vn-status-line className="flex items-center gap-1.5 px-1 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
                {!(listBusy && count === 0) && (
                  <span data-vn-result-count>
                    {count}
                    {similarMode ? ' similar file' : ' result'}
                    {count === 1 ? '' : 's'}
                  </span>
                )}
                {listBusy && count > 0 && <span aria-hidden="true">·</span>}
                <RotatingPhrase pool={SEARCH_PHRASES} active={listBusy} />
              </p>
            )}
            {!commandMode && (
              <div data-vn-results className="min-h-0 flex-1 overflow-y-auto">
                {showResults ? (
                  <>
                    {notice && <IndexingNotice done={notice.done} total={notice.total} />}
                    {isImagesKind(filters.fileTypes) && !similarMode ? (
                      <ImageResultGrid results={rows} selectedIndex={selected} onSelect={select} committed={committed} isSearching={isSearching || similarLoading} isRefining={isRefining} />
                    ) : (
                      <ResultList
                        results={rows}
                        selectedIndex={selected}
                        onSelect={select}
                        onCtrlClick={pin}
                        onOpen={open}
                        keepOpenModifier={keepOpenModifier}
                        onRenameRequest={gates.renameAllowed ? (r) => setRenaming(r) : undefined}
                        onFindSimilar={findSimilar}
                        onAskAi={gates.chatAllowed ? askAbout : undefined}
                        aiModeBlockedReason={gates.modeReason}
                        pinnedFileIds={tabs.map((t) => t.file_id)}
                        activeTabFileId={tabs.length > 0 ? (previewTargetRow(tabs, activeTab, rows, selected)?.file_id ?? null) : null}
                        similarSourceId={similarSource}
                        isSearching={isSearching || similarLoading}
                        isRefining={isRefining}
                        query={similarMode ? `Similar to: ${similarName}` : query}
                        committed={committed}
                        indexedFileCount={fileCount}
                        modelStatus={modelStatus}
                      />
                    )}
                  </>
                ) : trimmed === '' && !similarMode ? (
                  <StartView
                    compact
                    onRunQuery={(q) => {
                      store().setQuery(q);
                      forgetSelection();
                      cancelPending();
                      ++sequence.current;
                      void store().performSearch(q);
                      void store().analyzeCurrentQuery(q);
                    }}
                  />
                ) : null}
              </div>
            )}
          </div>
        )}
      </div>
      {!gaming && (
        <OverlayPlaces
          windowWidth={w}
          windowHeight={h}
          layout={layout}
          right={right}
          target={target}
          query={query}
          tabs={tabs}
          activeTab={activeTab}
          onActivateTab={setActiveTab}
          onCloseTab={(i) => {
            const next = tabs.filter((_, j) => j !== i);
            setTabs(next);
            setActiveTab((a) => Math.min(a, Math.max(0, next.length - 1)));
          }}
          onClosePreview={() => {
            setPreviewClosed(true);
            setTabs([]);
            setActiveTab(0);
          }}
          onOpen={open}
          keepOpenModifier={keepOpenModifier === 'alt' ? 'alt' : 'shift'}
          onAsk={gates.chatAllowed ? askAbout : undefined}
          aiModeBlockedReason={gates.chatAllowed ? gates.modeReason : null}
          summariesEnabled={gates.summariesEnabled}
          indexingActive={notice !== null}
          chatOpen={chatOpen}
          onChatOpenChange={(o) => store().setChatOpen(o)}
        />
      )}
      <HelpDialog open={helpOpen} onClose={() => setHelpOpen(false)} />
      {renaming && (
        <RenameDialog
          open
          fileId={renaming.file_id}
          currentName={renaming.filename}
          extension={renaming.extension}
          onClose={() => setRenaming(null)}
          onRenamed={() => {
            const t = store().query.trim();
            if (t !== '') void store().performSearch(t);
          }}
        />
      )}
      <ToastStack />
    </div>
  );
}
