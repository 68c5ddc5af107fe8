// The application store of the main window and the overlay: one observable state object with
// its actions. Each window loads its own instance (`createAppStore`); the two agree only
// through the back end and the chat tabs in local storage. The store loads back-end state
// with a time-out and retries, refuses writes that would replace real settings with
// placeholders, lets only the newest search fill the results, and queues the writes whose
// order matters (settings, disabled extensions) one at a time. Every action catches its own
// failures: it logs them, toasts where the user must know, and keeps the last good state.
// Page script thread only.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { createContext, useContext } from 'react';
import { useStore } from 'zustand';
import {
  IDLE_PROGRESS,
  acceptList,
  acceptRecord,
  isAppMode,
  isBackgroundSummaryState,
  isBackgroundTaskInfo,
  isFolderRecord,
  isHardwareInfo,
  isHotkeyPair,
  isIndexingProgress,
  isPerformanceInfo,
  isQueryAnalysis,
  isQueueItem,
  isSavedView,
  isSearchHistoryRow,
  isSearchResult,
  isSettings,
  isStats,
  isTaskProgress,
  type AppMode,
  type BackgroundSummaryState,
  type BackgroundTaskInfo,
  type FolderRecord,
  type HardwareInfo,
  type IndexingProgress,
  type PerformanceInfo,
  type QueryAnalysis,
  type QueueItem,
  type SavedView,
  type SearchHistoryRow,
  type SearchResult,
  type Settings,
  type Stats,
} from '../backend';
import * as client from '../commandClient';
import type { UnlistenFn } from '../shell/core';
import { applyTheme, defaultFilters, WORDS, type Filters } from '../theme/theme';
import {
  ChatTabWriter,
  MAX_CHAT_TABS,
  MAX_PINNED_DOCS,
  MAX_TAB_TITLE,
  newConversationId,
  newTabId,
  restoreChatTabs,
  takeLegacyChatTabs,
  titleForDocs,
  type ChatMessage,
  type ChatTab,
  type PinnedDoc,
} from './chatTabs';
import { loadWithRetry } from './loadWithRetry';

export type { ChatMessage, ChatTab, PinnedDoc } from './chatTabs';

export type ToastKind = 'info' | 'success' | 'warning' | 'error';
export interface Toast {
  id: string;
  kind: ToastKind;
  message: string;
  /** Milliseconds on screen; 4000 when missing, until dismissed when 0 or less. */
  duration?: number;
  /** A button on the toast; a click runs it and dismisses the toast. */
  action?: { label: string; run: () => void };
}

export type OnboardingMode = 'first-run' | 'revisit';
export type OnboardingScope = 'whole_pc' | 'home' | 'picked';
export interface OnboardingDraft {
  folders: string[];
  tier: string | null;
  theme: string | null;
  scope: OnboardingScope;
  typeGroups?: string[];
  seededFromHydrated?: boolean;
  committed?: boolean;
}

export const DEFAULT_TYPE_GROUPS: readonly string[] = ['documents', 'images', 'mail_books'];

const WIZARD_STEPS: Readonly<Record<OnboardingMode, readonly string[]>> = {
  'first-run': ['scope', 'theme', 'download_search', 'hotkey'],
  revisit: ['scope', 'theme'],
};

/** The wizard's steps in `mode`; the first-run list without a mode. */
export function wizardSteps(mode: OnboardingMode | null): readonly string[] {
  return WIZARD_STEPS[mode ?? 'first-run'];
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: 'system',
  hotkey: WORDS.defaultSearchHotkey,
  hotkey_secondary: '',
  keep_open_modifier: 'shift',
  launch_at_startup: false,
  watcher_enabled: true,
  model_path: null,
  show_advanced: false,
  auto_report: null,
});

function normalisePath(p: string): string {
  let s = p.replace(/\\/g, '/');
  while (s.length > 1 && s.endsWith('/')) s = s.slice(0, -1);
  return s;
}

/** Whether two folder lists name the same folders: slashes are normalised, case is kept
 * (Linux paths are case-sensitive); an empty first list never matches. */
export function sameFolderSet(a: readonly string[], b: readonly string[]): boolean {
  if (a.length === 0 || a.length !== b.length) return false;
  const other = new Set(b.map(normalisePath));
  return a.every((p) => other.has(normalisePath(p)));
}

export interface AppState {
  query: string;
  results: SearchResult[];
  isSearching: boolean;
  isRefining: boolean;
  resultsForQuery: string | null;
  filters: Filters;
  searchHistory: SearchHistoryRow[];
  indexingProgress: IndexingProgress;
  folders: FolderRecord[];
  foldersLoaded: boolean;
  searchPrefsLoaded: boolean;
  stats: Stats | null;
  settings: Settings;
  settingsLoaded: boolean;
  extensionsLoaded: boolean;
  modelStatus: string;
  deviceType: string;
  watcherActive: boolean;
  watcherReindexing: boolean;
  recentlyUpdatedFiles: { count: number; lastBumpAt: number };
  disabledExtensions: string[];
  activeView: string;
  isOverlayVisible: boolean;
  backgroundTask: BackgroundTaskInfo | null;
  availableUpdate: unknown;
  backgroundSummary: BackgroundSummaryState | null;
  indexQueue: QueueItem[];
  toasts: Toast[];
  setupCompleted: boolean | null;
  appMode: AppMode | null;
  modeToggleHotkey: string;
  summaryInterruptCount: number;
  wizardHotkeyDone: boolean;
  onboardingMode: OnboardingMode | null;
  onboardingStep: number;
  onboardingDraft: OnboardingDraft;
  advancedFiltersOpen: boolean;
  chatOpen: boolean;
  chatTabs: ChatTab[];
  activeChatTabId: string | null;
  savedViews: SavedView[];
  queryAnalysis: QueryAnalysis | null;
  hardwareInfo: HardwareInfo | null;
  performance: PerformanceInfo | null;
}

export interface AppActions {
  loadSearchHistory(): Promise<boolean>;
  loadFolders(): Promise<boolean>;
  loadStats(): Promise<boolean>;
  loadSettings(): Promise<boolean>;
  loadDisabledExtensions(): Promise<boolean>;
  loadSavedViews(): Promise<boolean>;
  loadPerformanceProfile(): Promise<boolean>;
  loadSetupCompleted(): Promise<boolean>;
  loadAppMode(): Promise<boolean>;
  loadModeToggleHotkey(): Promise<boolean>;
  loadHardwareInfo(): Promise<void>;
  loadSummaryInterruptCount(): Promise<void>;

  setQuery(query: string): void;
  clearSearch(): void;
  performSearch(query: string): Promise<void>;
  setFilter<K extends keyof Filters>(key: K, value: Filters[K]): void;
  loadSearchPrefs(): Promise<void>;
  saveSearchPrefs(): Promise<void>;
  resetFilters(): void;
  analyzeCurrentQuery(query: string): Promise<void>;
  saveCurrentAsView(name: string): Promise<void>;
  deleteSavedView(id: number): Promise<void>;
  applySavedView(view: SavedView): void;

  indexDirectory(path: string): Promise<number>;
  updateIndexingProgress(progress: unknown): void;
  addFolder(path: string): Promise<number>;
  removeFolder(path: string): Promise<void>;
  toggleExtension(extension: string): Promise<void>;
  setDisabledExtensions(list: string[]): Promise<void>;
  ensureExtensionsHydrated(): Promise<boolean>;
  setAppWatcherEnabled(enabled: boolean): Promise<void>;
  bumpRecentlyUpdatedFiles(n: number): void;

  updateSettings(partial: Partial<Settings>): Promise<void>;
  setSearchHotkey(which: 'primary' | 'secondary', value: string): Promise<void>;
  setPerformanceProfile(profile: string): Promise<void>;
  setFeatureFlag(feature: string, enabled: boolean): Promise<void>;
  setAppModeAction(mode: AppMode): Promise<void>;
  cycleAppModeAction(): Promise<void>;
  setModeToggleHotkeyAction(hotkey: string): Promise<void>;

  setAvailableUpdate(update: unknown): void;
  setModelStatus(status: string): void;
  setDeviceType(device: string): void;
  setWatcherActive(active: boolean): void;
  setWatcherReindexing(reindexing: boolean): void;
  setActiveView(view: string): void;
  setOverlayVisible(visible: boolean): void;
  setAdvancedFiltersOpen(open: boolean): void;
  setChatOpen(open: boolean): void;
  toggleChat(): void;
  setActiveChatTab(id: string | null): void;
  setWizardHotkeyDone(done: boolean): void;
  setOnboardingStep(n: number): void;
  updateOnboardingDraft(patch: Partial<OnboardingDraft>): void;
  dismissToast(id: string): void;
  pushToast(toast: Omit<Toast, 'id'>): string;

  initBackgroundTaskBus(): Promise<() => void>;
  initBackgroundSummaryBus(): Promise<() => void>;
  initIndexQueueBus(): Promise<() => void>;
  installGlobalListeners(): Promise<void>;
  pauseBackgroundSummary(): Promise<void>;
  resumeBackgroundSummary(): Promise<void>;
  stopBackgroundSummary(): Promise<void>;

  createChatTab(pinnedDocs?: PinnedDoc[]): string | null;
  closeChatTab(id: string): Promise<void>;
  appendChatMessage(tabId: string, message: ChatMessage): void;
  updateAssistantMessage(tabId: string, qaId: string, patch: Partial<ChatMessage>): void;
  setTabStreaming(tabId: string, streaming: boolean, qaId?: string | null): void;
  setTabTitle(tabId: string, title: string): void;
  pinDocToTab(tabId: string, doc: PinnedDoc): void;
  unpinDocFromTab(tabId: string, fileId: number): void;
  dropLastAssistantMessage(tabId: string): void;
  /** Replaces a tab's messages and streaming state (a thread rebuilt from the back end). */
  replaceChatMessages(tabId: string, messages: ChatMessage[], isStreaming: boolean, activeQaId: string | null): void;

  ensureFirstRunWizard(): Promise<void>;
  startOnboarding(mode: OnboardingMode): Promise<void>;
  commitOnboardingScope(): Promise<void>;
  completeOnboarding(): Promise<void>;
  cancelOnboarding(): Promise<void>;
}

export type AppStore = AppState & AppActions;

const SEARCH_TOP_K = 50;

function randomToastId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

const isText = (v: unknown) => typeof v === 'string';
const isTextOrNull = (v: unknown) => v === null || typeof v === 'string';
const isNumberOrNull = (v: unknown) => v === null || (typeof v === 'number' && Number.isFinite(v));
const isTextList = (v: unknown) => Array.isArray(v) && v.every(isText);
const isYesNo = (v: unknown) => v === null || v === 'yes' || v === 'no';
const FILTER_CHECKS: Readonly<Record<keyof Filters, (v: unknown) => boolean>> = {
  mode: isText,
  scope: isTextOrNull,
  scopes: isTextList,
  fileTypes: isTextList,
  excludePatterns: isTextList,
  dateFrom: isTextOrNull,
  dateTo: isTextOrNull,
  dateField: isText,
  sizeMin: isNumberOrNull,
  sizeMax: isNumberOrNull,
  camera: isTextOrNull,
  hasGps: isYesNo,
  artist: isTextOrNull,
  album: isTextOrNull,
  yearFrom: isNumberOrNull,
  yearTo: isNumberOrNull,
  author: isTextOrNull,
  pageCountMin: isNumberOrNull,
  pageCountMax: isNumberOrNull,
  hasOcr: isYesNo,
};

/** A copy of the defaults with the saved keys laid over them ("ask" reads as "hybrid"), or
 * null when a saved key holds a value of the wrong kind: stored text from outside changes
 * nothing unless all of it fits. Keys the filters do not have are left out. */
function filtersFrom(saved: Record<string, unknown>): Filters | null {
  const out = defaultFilters() as Record<string, unknown>;
  for (const [key, check] of Object.entries(FILTER_CHECKS)) {
    if (!(key in saved)) continue;
    if (!check(saved[key])) return null;
    out[key] = saved[key];
  }
  const filters = out as Filters;
  if (filters.mode === 'ask') filters.mode = 'hybrid';
  return filters;
}

/** The object a JSON text holds; null for other JSON and for text that is not JSON. */
function parseObject(text: string): Record<string, unknown> | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** Runs queued tasks one after another; a failed task does not stop the queue. */
function serialQueue() {
  let tail: Promise<void> = Promise.resolve();
  return (task: () => Promise<void>): Promise<void> => {
    const run = tail.then(task, task);
    tail = run.catch(() => {});
    return run;
  };
}

export function createAppStore(): StoreApi<AppStore> {
  // The newest search: a result is shown only while no newer search (or clear) has started.
  let searchGeneration = 0;
  // Filters this window changed but could not save: a prefs load keeps them.
  let unsavedFilters = false;
  let globalListenersInstalled = false;
  // "app-mode" events seen: a mode read that an event overtook keeps the event's mode.
  let appModeEvents = 0;
  const queueSettingsWrite = serialQueue();
  const queueExtensionsWrite = serialQueue();
  const queuePrefsWrite = serialQueue();
  const queueChatTabsWrite = serialQueue();
  const writer = new ChatTabWriter((text) =>
    queueChatTabsWrite(() =>
      client.updateSettings({ chat_tabs: text }).then(
        () => {},
        (e: unknown) => console.error('Failed to keep the chat tabs:', e),
      ),
    ),
  );

  const store = createStore<AppStore>()((set, get) => {
    const toast = (kind: ToastKind, message: string, duration?: number) =>
      get().pushToast(duration === undefined ? { kind, message } : { kind, message, duration });

    // Saves run one at a time and each writes the filters as they are when it starts, so an
    // older save never lands after a newer one. A refusal (the back end keeps at most 8192
    // bytes) is shown, and the changed filters stay on screen.
    const saveFilters = () =>
      queuePrefsWrite(async () => {
        try {
          await client.setSearchPrefs(JSON.stringify(get().filters));
          unsavedFilters = false;
        } catch (e) {
          unsavedFilters = true;
          console.error('Failed to save search prefs:', e);
          toast('warning', `Your filters could not be saved: ${String(e)}`);
        }
      });

    // The rescue of a write made before settings ever loaded: one fresh load, and a refusal
    // with a toast when even that fails.
    const settingsHydrated = async (note: string, refusal: string, toastText: string) => {
      if (get().settingsLoaded) return true;
      console.warn(note);
      await get().loadSettings();
      if (get().settingsLoaded) return true;
      console.error(refusal);
      toast('error', toastText);
      return false;
    };

    const setTab = (tabId: string, change: (tab: ChatTab) => ChatTab) =>
      set((s) => ({ chatTabs: s.chatTabs.map((t) => (t.id === tabId ? change(t) : t)) }));

    // Adds the whole computer's drives; true when at least one was added.
    const addWholePc = async (groups: readonly string[]): Promise<boolean> => {
      try {
        const added = await client.addWholePc([...groups]);
        if (!(typeof added === 'number' && added > 0)) {
          toast('warning', 'No fixed drive could be added. Add a folder from the Index page instead.');
          return false;
        }
        return true;
      } catch (e) {
        console.error('addWholePc failed:', e);
        toast('error', `Couldn't add your drives: ${String(e)}`);
        return false;
      }
    };

    const markSetupCompleted = () => {
      client.setHotkeyGateSetupComplete(true).catch((e) => console.error('setHotkeyGateSetupComplete failed:', e));
      return client.setSetupCompleted(true).catch((e) => console.error('setSetupCompleted failed:', e));
    };

    const reloadAfterWizard = () =>
      Promise.all([get().loadFolders(), get().loadStats(), get().loadSettings(), get().loadPerformanceProfile()]);

    const seedRevisitDraft = () => {
      const s = get();
      const folders = s.folders.map((f) => f.path);
      set({
        onboardingDraft: {
          folders,
          tier: s.performance?.profile ?? null,
          theme: s.settingsLoaded ? s.settings.theme : 'system',
          scope: folders.length > 0 ? 'picked' : 'whole_pc',
          typeGroups: [...DEFAULT_TYPE_GROUPS],
          seededFromHydrated: s.foldersLoaded && s.settingsLoaded,
        },
      });
    };

    const subscribeAll = async (subs: Array<Promise<UnlistenFn>>) => {
      const offs = await Promise.all(subs);
      return () => offs.forEach((off) => off());
    };

    return {
      query: '',
      results: [],
      isSearching: false,
      isRefining: false,
      resultsForQuery: null,
      filters: defaultFilters(),
      searchHistory: [],
      indexingProgress: { ...IDLE_PROGRESS },
      folders: [],
      foldersLoaded: false,
      searchPrefsLoaded: false,
      stats: null,
      settings: { ...DEFAULT_SETTINGS },
      settingsLoaded: false,
      extensionsLoaded: false,
      modelStatus: 'loading',
      deviceType: 'cpu',
      watcherActive: false,
      watcherReindexing: false,
      recentlyUpdatedFiles: { count: 0, lastBumpAt: 0 },
      disabledExtensions: [],
      activeView: 'search',
      isOverlayVisible: false,
      backgroundTask: null,
      availableUpdate: null,
      backgroundSummary: null,
      indexQueue: [],
      toasts: [],
      setupCompleted: null,
      appMode: null,
      modeToggleHotkey: WORDS.defaultModeToggleHotkey,
      summaryInterruptCount: 0,
      wizardHotkeyDone: false,
      onboardingMode: null,
      onboardingStep: 0,
      onboardingDraft: { folders: [], tier: null, theme: null, scope: 'whole_pc' },
      advancedFiltersOpen: false,
      chatOpen: false,
      // Restored from the back end with the settings (`keepChatTabs`).
      chatTabs: [],
      activeChatTabId: null,
      savedViews: [],
      queryAnalysis: null,
      hardwareInfo: null,
      performance: null,

      // Loaders. A record that does not fit its shape fails the attempt like a refusal.
      loadSearchHistory: () =>
        loadWithRetry('search history', client.getSearchHistory, (v) =>
          set({ searchHistory: acceptList('search history row', isSearchHistoryRow, v) }),
        ),
      loadFolders: () =>
        loadWithRetry('folders', client.getFolders, (v) =>
          set({ folders: acceptList('folder', isFolderRecord, v), foldersLoaded: true }),
        ),
      loadStats: () =>
        loadWithRetry('stats', client.getStats, (v) => {
          const stats = acceptRecord('stats record', isStats, v);
          if (stats) set({ stats });
        }),
      loadSettings: () =>
        loadWithRetry(
          'settings',
          async () => {
            const v = await client.getSettings();
            if (!isSettings(v)) throw new Error(`malformed settings: ${JSON.stringify(v)}`);
            return v;
          },
          ({ chat_tabs: chatTabsText, ...settings }) => {
            set({ settings: { ...settings, hotkey_secondary: settings.hotkey_secondary ?? '' }, settingsLoaded: true });
            applyTheme(settings.theme);
            keepChatTabs(chatTabsText ?? '');
          },
        ),
      loadDisabledExtensions: () =>
        loadWithRetry('disabled extensions', client.getDisabledExtensions, (v) =>
          set({
            disabledExtensions: Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [],
            extensionsLoaded: true,
          }),
        ),
      loadSavedViews: () =>
        loadWithRetry('saved views', client.listViews, (v) =>
          set({ savedViews: acceptList('saved view', isSavedView, v) }),
        ),
      loadPerformanceProfile: () =>
        loadWithRetry('performance profile', client.getPerformanceProfile, (v) => {
          const performance = acceptRecord('performance profile', isPerformanceInfo, v);
          if (performance) set({ performance });
        }),
      loadSetupCompleted: () =>
        loadWithRetry('setup completed', client.getSetupCompleted, (v) => set({ setupCompleted: v === true })),
      loadAppMode: () => {
        const eventsBefore = appModeEvents;
        return loadWithRetry('app mode', client.getAppMode, (v) => {
          if (isAppMode(v) && appModeEvents === eventsBefore) set({ appMode: v });
        });
      },
      loadModeToggleHotkey: () =>
        loadWithRetry('mode-toggle hotkey', client.getModeToggleHotkey, (v) => {
          if (typeof v === 'string') set({ modeToggleHotkey: v });
        }),
      loadHardwareInfo: async () => {
        try {
          const info = acceptRecord('hardware info', isHardwareInfo, await client.getHardwareInfo());
          if (info) set({ hardwareInfo: info });
        } catch (e) {
          console.error('Failed to load hardware info:', e);
        }
      },
      loadSummaryInterruptCount: async () => {
        try {
          const n = await client.getSummaryInterruptCount();
          set({ summaryInterruptCount: typeof n === 'number' ? n : 0 });
        } catch {
          set({ summaryInterruptCount: 0 });
        }
      },

      // Search.
      setQuery: (query) => set({ query }),
      clearSearch: () => {
        searchGeneration++;
        set({
          query: '',
          results: [],
          isSearching: false,
          isRefining: false,
          resultsForQuery: null,
          queryAnalysis: null,
        });
      },
      performSearch: async (query) => {
        const trimmed = query.trim();
        if (trimmed === '') {
          set({ results: [], isSearching: false, isRefining: false, resultsForQuery: '' });
          return;
        }
        const generation = ++searchGeneration;
        const filters = get().filters;
        const newest = () => generation === searchGeneration;
        // The query the rows on screen answer, put back when this search fails, so that a
        // failed re-run (a filter change) leaves them shown instead of emptying the list.
        let rowsAnswer = get().resultsForQuery;
        set({ isSearching: true, isRefining: false, resultsForQuery: null });
        try {
          if (filters.mode === 'hybrid' || filters.mode === 'semantic') {
            const keyword = await client.search(query, SEARCH_TOP_K, { ...filters, mode: 'keyword' });
            if (!newest()) return;
            rowsAnswer = trimmed;
            set({
              results: acceptList('search result', isSearchResult, keyword),
              isSearching: false,
              isRefining: true,
              resultsForQuery: trimmed,
            });
          }
          const full = await client.search(query, SEARCH_TOP_K, filters);
          if (!newest()) return;
          set({
            results: acceptList('search result', isSearchResult, full),
            isSearching: false,
            isRefining: false,
            resultsForQuery: trimmed,
          });
        } catch (e) {
          if (!newest()) return;
          console.error('Search failed:', e);
          set({ isSearching: false, isRefining: false, resultsForQuery: rowsAnswer });
          toast('warning', `Search failed: ${String(e)}`);
        }
      },
      setFilter: (key, value) => {
        const filters = { ...get().filters, [key]: key === 'mode' && value === 'ask' ? 'hybrid' : value } as Filters;
        set({ filters });
        if (get().searchPrefsLoaded) void saveFilters();
      },
      loadSearchPrefs: async () => {
        try {
          const text = await client.getSearchPrefs();
          if (typeof text !== 'string' || text === '') {
            set({ searchPrefsLoaded: true });
            return;
          }
          const saved = parseObject(text);
          const filters = saved ? filtersFrom(saved) : null;
          // Stored text that is not a filter object changes nothing (the next change here
          // replaces it). Filters changed here whose save was refused stay as they are:
          // reading the stored ones back would undo the user's change without a word.
          if (!filters || unsavedFilters) {
            if (!filters) console.warn('Ignoring saved search prefs that are not a filter object:', text);
            set({ searchPrefsLoaded: true });
            return;
          }
          if (JSON.stringify(filters) === JSON.stringify(get().filters)) set({ searchPrefsLoaded: true });
          else set({ filters, searchPrefsLoaded: true });
        } catch (e) {
          console.error('Failed to load search prefs:', e);
        }
      },
      saveSearchPrefs: () => saveFilters(),
      resetFilters: () => {
        const filters = defaultFilters();
        set({ filters });
        void saveFilters();
      },
      analyzeCurrentQuery: async (query) => {
        if (query.trim() === '') {
          set({ queryAnalysis: null });
          return;
        }
        try {
          const analysis = acceptRecord('query analysis', isQueryAnalysis, await client.analyzeQuery(query));
          set({ queryAnalysis: analysis });
        } catch (e) {
          console.error('analyzeQuery failed:', e);
        }
      },
      saveCurrentAsView: async (name) => {
        try {
          await client.saveView(name, JSON.stringify(get().filters));
          set({ savedViews: acceptList('saved view', isSavedView, await client.listViews()) });
        } catch (e) {
          console.error('Failed to save view:', e);
        }
      },
      deleteSavedView: async (id) => {
        try {
          await client.deleteView(id);
          set((s) => ({ savedViews: s.savedViews.filter((v) => v.id !== id) }));
        } catch (e) {
          console.error('Failed to delete view:', e);
        }
      },
      applySavedView: (view) => {
        const saved = parseObject(view.filters_json);
        const filters = saved ? filtersFrom(saved) : null;
        if (!filters) {
          console.error('Saved view has invalid filters_json:', view.filters_json);
          return;
        }
        set({ filters });
        void saveFilters();
      },

      // Folders and indexing.
      indexDirectory: async (path) => {
        try {
          const n = await client.indexDirectory(path);
          return typeof n === 'number' ? n : 0;
        } catch (e) {
          console.error('Indexing failed:', e);
          return 0;
        }
      },
      updateIndexingProgress: (progress) => {
        const p = acceptRecord('indexing progress', isIndexingProgress, progress);
        if (p) set({ indexingProgress: p });
      },
      addFolder: async (path) => {
        try {
          const position = await client.addFolder(path);
          await get().loadFolders();
          return typeof position === 'number' ? position : 0;
        } catch (e) {
          console.error('Failed to add folder:', e);
          return 0;
        }
      },
      removeFolder: async (path) => {
        try {
          await client.removeFolder(path);
          await Promise.all([get().loadFolders(), get().loadStats()]);
        } catch (e) {
          console.error('Failed to remove folder:', e);
        }
      },
      ensureExtensionsHydrated: async () => {
        if (get().extensionsLoaded) return true;
        console.warn('Extension write before hydration — rescuing with a fresh load first.');
        await get().loadDisabledExtensions();
        if (get().extensionsLoaded) return true;
        console.error('Refusing to write disabled extensions: never hydrated, would wipe the real list.');
        toast('error', "Couldn't reach your file-type settings. Change not applied. Please retry.");
        return false;
      },
      // One write at a time, each list built from the list as it is when the write starts, so
      // that two quick toggles both stick.
      toggleExtension: (extension) =>
        queueExtensionsWrite(async () => {
          if (!(await get().ensureExtensionsHydrated())) return;
          const current = get().disabledExtensions;
          const next = current.includes(extension)
            ? current.filter((x) => x !== extension)
            : [...current, extension];
          try {
            await client.setDisabledExtensions(next);
            set({ disabledExtensions: next });
          } catch (e) {
            console.error('Failed to toggle extension:', e);
          }
        }),
      setDisabledExtensions: async (list) => {
        if (!get().extensionsLoaded) {
          void get().loadDisabledExtensions();
          toast('error', 'Still loading your file-type settings. Try again in a moment.');
          return;
        }
        set({ disabledExtensions: [...list] });
        await queueExtensionsWrite(async () => {
          try {
            await client.setDisabledExtensions([...list]);
          } catch (e) {
            console.error('Failed to set disabled extensions:', e);
            await get().loadDisabledExtensions();
          }
        });
      },
      setAppWatcherEnabled: async (enabled) => {
        set((s) => ({ settings: { ...s.settings, watcher_enabled: enabled } }));
        try {
          await client.setAppWatcherEnabled(enabled);
        } catch (e) {
          console.error('setAppWatcherEnabled failed:', e);
          await get().loadSettings();
        }
      },
      bumpRecentlyUpdatedFiles: (n) =>
        set((s) => ({
          recentlyUpdatedFiles: { count: s.recentlyUpdatedFiles.count + n, lastBumpAt: Date.now() },
        })),

      // Settings. Only the keys being changed are sent (the back end skips the others), one
      // write at a time, and each success is merged into the settings as they are then: a
      // whole object built from an older copy would undo a change made meanwhile and rewrite
      // stored hot-key text.
      updateSettings: (partial) =>
        queueSettingsWrite(async () => {
          const ok = await settingsHydrated(
            'updateSettings before hydration — rescuing with a fresh load first.',
            'Refusing to write settings: never hydrated, would clobber real config with defaults.',
            "Couldn't reach your saved settings. Change not applied. Please retry.",
          );
          if (!ok) return;
          try {
            await client.updateSettings({ ...partial });
            set((s) => ({ settings: { ...s.settings, ...partial } }));
            if (typeof partial.theme === 'string') applyTheme(partial.theme);
          } catch (e) {
            console.error('Failed to update settings:', e);
          }
        }),
      setSearchHotkey: (which, value) =>
        queueSettingsWrite(async () => {
          const ok = await settingsHydrated(
            'setSearchHotkey before hydration — rescuing with a fresh load first.',
            'Refusing to write hotkeys: never hydrated, would clobber the other one.',
            "Couldn't reach your saved settings. Hotkey not changed. Please retry.",
          );
          if (!ok) return;
          const { settings } = get();
          const primary = which === 'primary' ? value : settings.hotkey;
          const secondary = which === 'secondary' ? value : (settings.hotkey_secondary ?? '');
          try {
            const pair = acceptRecord('hot-key pair', isHotkeyPair, await client.updateHotkeys(primary, secondary));
            if (pair) {
              set((s) => ({
                settings: { ...s.settings, hotkey: pair.primary, hotkey_secondary: pair.secondary ?? '' },
              }));
            }
          } catch (e) {
            console.error('Failed to update hotkeys:', e);
            toast('error', "Couldn't set that shortcut. Please retry.");
          }
        }),
      setPerformanceProfile: async (profile) => {
        try {
          await client.setPerformanceProfile(profile, 'user');
          const performance = acceptRecord('performance profile', isPerformanceInfo, await client.getPerformanceProfile());
          if (performance) set({ performance });
        } catch (e) {
          console.error('Failed to set performance profile:', e);
        }
      },
      setFeatureFlag: async (feature, enabled) => {
        try {
          await client.setFeatureEnabled(feature, enabled);
          const { performance } = get();
          if (performance) {
            set({ performance: { ...performance, features: { ...performance.features, [feature]: enabled } } });
          }
        } catch (e) {
          console.error(`Failed to set feature ${feature}:`, e);
        }
      },
      setAppModeAction: async (mode) => {
        try {
          const next = await client.setAppMode(mode);
          if (isAppMode(next)) set({ appMode: next });
        } catch (e) {
          console.error('setAppMode failed:', e);
        }
      },
      cycleAppModeAction: async () => {
        try {
          const next = await client.cycleAppMode();
          if (isAppMode(next)) set({ appMode: next });
        } catch (e) {
          console.error('cycleAppMode failed:', e);
        }
      },
      setModeToggleHotkeyAction: async (hotkey) => {
        try {
          await client.setModeToggleHotkey(hotkey);
          set({ modeToggleHotkey: hotkey });
        } catch (e) {
          console.error('setModeToggleHotkey failed:', e);
        }
      },

      // Plain setters.
      setAvailableUpdate: (availableUpdate) => set({ availableUpdate }),
      setModelStatus: (modelStatus) => set({ modelStatus }),
      setDeviceType: (deviceType) => set({ deviceType }),
      setWatcherActive: (watcherActive) => set({ watcherActive }),
      setWatcherReindexing: (watcherReindexing) => set({ watcherReindexing }),
      setActiveView: (activeView) => set({ activeView }),
      setOverlayVisible: (isOverlayVisible) => set({ isOverlayVisible }),
      setAdvancedFiltersOpen: (advancedFiltersOpen) => set({ advancedFiltersOpen }),
      setChatOpen: (chatOpen) => set({ chatOpen }),
      toggleChat: () => set((s) => ({ chatOpen: !s.chatOpen })),
      setActiveChatTab: (activeChatTabId) => set({ activeChatTabId }),
      setWizardHotkeyDone: (wizardHotkeyDone) => set({ wizardHotkeyDone }),
      setOnboardingStep: (n) => {
        const last = wizardSteps(get().onboardingMode).length - 1;
        set({ onboardingStep: Math.max(0, Math.min(last, Math.trunc(n))) });
      },
      updateOnboardingDraft: (patch) => set((s) => ({ onboardingDraft: { ...s.onboardingDraft, ...patch } })),
      dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
      pushToast: (t) => {
        const id = randomToastId();
        set((s) => ({ toasts: [...s.toasts, { ...t, id }] }));
        return id;
      },

      // Event buses: each reads the current value once, then follows the events.
      initBackgroundTaskBus: async () => {
        try {
          const task = await client.getBackgroundTask();
          set({ backgroundTask: task === null ? null : acceptRecord('background task', isBackgroundTaskInfo, task) });
        } catch (e) {
          console.error('getBackgroundTask hydration failed:', e);
        }
        return subscribeAll([
          client.onEvent('task-state', (payload) =>
            set({
              backgroundTask:
                payload === null ? null : acceptRecord('background task', isBackgroundTaskInfo, payload),
            }),
          ),
          client.onEvent('task-progress', (payload) => {
            const p = acceptRecord('task progress', isTaskProgress, payload);
            const task = get().backgroundTask;
            if (!p || !task || task.key !== p.key) return;
            set({ backgroundTask: { ...task, done: p.done, total: p.total, current: p.current ?? null } });
          }),
        ]);
      },
      initBackgroundSummaryBus: async () => {
        try {
          const state = await client.getBackgroundSummaryState();
          const summary = acceptRecord('background-summary state', isBackgroundSummaryState, state);
          if (summary) set({ backgroundSummary: summary });
        } catch (e) {
          console.error('getBackgroundSummaryState hydration failed:', e);
        }
        return subscribeAll([
          client.onEvent('background-summary-state', (payload) => {
            const summary = acceptRecord('background-summary state', isBackgroundSummaryState, payload);
            if (summary) set({ backgroundSummary: summary });
          }),
        ]);
      },
      initIndexQueueBus: async () => {
        try {
          set({ indexQueue: acceptList('queue item', isQueueItem, await client.getIndexQueue()) });
        } catch (e) {
          console.error('getIndexQueue hydration failed:', e);
        }
        return subscribeAll([
          client.onEvent('index-queue-state', (payload) => {
            set({ indexQueue: acceptList('queue item', isQueueItem, payload) });
            void get().loadFolders();
          }),
        ]);
      },
      installGlobalListeners: async () => {
        if (globalListenersInstalled) return;
        globalListenersInstalled = true;
        const modeHeard = client.onEvent('app-mode', (payload) => {
          if (!isAppMode(payload)) return;
          appModeEvents += 1;
          set({ appMode: payload });
        });
        // A switch made while the listener was being set up told no one: once it listens, the
        // mode is read again.
        void modeHeard.then(
          () => get().loadAppMode(),
          () => {},
        );
        await Promise.all([
          modeHeard,
          client.onEvent('indexing-resumed-on-launch', (count) => {
            if (typeof count !== 'number' || !(count > 0)) return;
            toast(
              'info',
              `Resumed indexing ${count} folder${count === 1 ? '' : 's'} interrupted last session.`,
              6000,
            );
          }),
          client.onEvent('ai-summary-resumed-on-launch', (count) => {
            if (typeof count === 'number' && count > 0) set({ summaryInterruptCount: count });
          }),
          client.onEvent('background-summary-state', () => void get().loadSummaryInterruptCount()),
        ]);
      },
      pauseBackgroundSummary: () =>
        client.pauseBackgroundSummary().then(
          () => {},
          (e) => console.error('pauseBackgroundSummary failed:', e),
        ),
      resumeBackgroundSummary: () =>
        client.resumeBackgroundSummary().then(
          () => {},
          (e) => console.error('resumeBackgroundSummary failed:', e),
        ),
      stopBackgroundSummary: () =>
        client.stopBackgroundSummary().then(
          () => {},
          (e) => console.error('stopBackgroundSummary failed:', e),
        ),

      // Chat tabs.
      createChatTab: (pinnedDocs = []) => {
        const { chatTabs } = get();
        const last = chatTabs[chatTabs.length - 1];
        if (pinnedDocs.length === 0 && last && last.messages.length === 0 && last.pinnedDocs.length === 0) {
          set({ activeChatTabId: last.id, chatOpen: true });
          return last.id;
        }
        if (chatTabs.length >= MAX_CHAT_TABS) return null;
        const docs = pinnedDocs.slice(0, MAX_PINNED_DOCS);
        const tab: ChatTab = {
          id: newTabId(),
          conversationId: newConversationId(),
          title: titleForDocs(docs).slice(0, MAX_TAB_TITLE),
          messages: [],
          pinnedDocs: docs,
          isStreaming: false,
          activeQaId: null,
          createdAt: Date.now(),
        };
        set({ chatTabs: [...chatTabs, tab], activeChatTabId: tab.id, chatOpen: true });
        return tab.id;
      },
      closeChatTab: async (id) => {
        const { chatTabs, activeChatTabId } = get();
        const index = chatTabs.findIndex((t) => t.id === id);
        if (index < 0) return;
        const tab = chatTabs[index];
        const rest = chatTabs.filter((t) => t.id !== id);
        let nextActive = activeChatTabId;
        if (activeChatTabId === id) nextActive = (rest[index - 1] ?? rest[0])?.id ?? null;
        set({ chatTabs: rest, activeChatTabId: nextActive });
        if (tab.isStreaming && tab.activeQaId) {
          await client.cancelChatJob(tab.activeQaId, tab.conversationId).catch(() => {});
        }
        await client.deleteChatConversation(tab.conversationId).catch(() => {});
      },
      appendChatMessage: (tabId, message) => setTab(tabId, (t) => ({ ...t, messages: [...t.messages, message] })),
      updateAssistantMessage: (tabId, qaId, patch) =>
        setTab(tabId, (t) => ({
          ...t,
          messages: t.messages.map((m) => (m.role === 'assistant' && m.qaId === qaId ? { ...m, ...patch } : m)),
        })),
      setTabStreaming: (tabId, streaming, qaId = null) =>
        setTab(tabId, (t) => ({ ...t, isStreaming: streaming, activeQaId: qaId ?? null })),
      setTabTitle: (tabId, title) => setTab(tabId, (t) => ({ ...t, title: title.slice(0, MAX_TAB_TITLE) })),
      pinDocToTab: (tabId, doc) =>
        setTab(tabId, (t) =>
          t.pinnedDocs.length >= MAX_PINNED_DOCS || t.pinnedDocs.some((d) => d.fileId === doc.fileId)
            ? t
            : { ...t, pinnedDocs: [...t.pinnedDocs, doc] },
        ),
      unpinDocFromTab: (tabId, fileId) =>
        setTab(tabId, (t) => ({ ...t, pinnedDocs: t.pinnedDocs.filter((d) => d.fileId !== fileId) })),
      replaceChatMessages: (tabId, messages, isStreaming, activeQaId) =>
        setTab(tabId, (t) => ({ ...t, messages, isStreaming, activeQaId })),
      dropLastAssistantMessage: (tabId) =>
        setTab(tabId, (t) => {
          let at = -1;
          for (let i = t.messages.length - 1; i >= 0; i--) {
            if (t.messages[i].role === 'assistant') {
              at = i;
              break;
            }
          }
          return at < 0 ? t : { ...t, messages: t.messages.slice(0, at) };
        }),

      // First run and the wizard.
      ensureFirstRunWizard: async () => {
        if (get().setupCompleted === null) await get().loadSetupCompleted();
        const s = get();
        if (s.setupCompleted === false && s.onboardingMode === null) await get().startOnboarding('first-run');
      },
      startOnboarding: async (mode) => {
        if (mode === 'first-run') {
          set({
            onboardingMode: 'first-run',
            onboardingStep: 0,
            wizardHotkeyDone: false,
            onboardingDraft: {
              folders: [],
              tier: get().hardwareInfo?.recommended_profile ?? 'balanced',
              theme: 'system',
              scope: 'whole_pc',
              typeGroups: [...DEFAULT_TYPE_GROUPS],
            },
          });
          return;
        }
        set({ onboardingMode: 'revisit', onboardingStep: 0, wizardHotkeyDone: false });
        seedRevisitDraft();
        if (!(get().foldersLoaded && get().settingsLoaded)) {
          console.warn('startOnboarding(revisit) before hydration — rescuing with a fresh load first.');
          await Promise.all([get().loadFolders(), get().loadSettings(), get().loadPerformanceProfile()]);
          if (get().onboardingMode !== 'revisit') return;
          seedRevisitDraft();
        }
        const seeded = get().onboardingDraft.folders;
        if (seeded.length === 0) return;
        try {
          const roots = await client.getHomeFolderRoots([...DEFAULT_TYPE_GROUPS]);
          const draft = get().onboardingDraft;
          if (
            draft.scope === 'picked' &&
            sameFolderSet(draft.folders, seeded) &&
            Array.isArray(roots) &&
            sameFolderSet(draft.folders, roots)
          ) {
            set({ onboardingDraft: { ...draft, scope: 'home' } });
          }
        } catch (e) {
          console.error('getHomeFolderRoots failed:', e);
        }
      },
      commitOnboardingScope: async () => {
        const draft = get().onboardingDraft;
        if (get().onboardingMode !== 'first-run' || draft.committed) return;
        set({ onboardingDraft: { ...draft, committed: true } });
        const tier = draft.tier ?? get().hardwareInfo?.recommended_profile ?? 'balanced';
        await client.setPerformanceProfile(tier, 'auto').catch((e) => console.error('setPerformanceProfile failed:', e));
        const groups = draft.typeGroups ?? [...DEFAULT_TYPE_GROUPS];
        if (draft.scope === 'whole_pc') {
          await addWholePc(groups);
        } else {
          await client.applyTypeGroups([...groups]).catch((e) => console.error('applyTypeGroups failed:', e));
          let folders = draft.folders;
          if (draft.scope === 'home') {
            folders = await client.getHomeFolderRoots([...groups]).then(
              (roots) => (Array.isArray(roots) ? roots : []),
              () => [],
            );
          }
          for (const path of folders) {
            try {
              if (draft.scope === 'home') await client.addFolderScoped(path, 'home');
              else await client.addFolder(path);
            } catch (e) {
              console.error(`addFolder(${path}) failed:`, e);
            }
          }
        }
        void get().loadFolders();
        void get().loadStats();
      },
      completeOnboarding: async () => {
        const mode = get().onboardingMode;
        if (mode === null) return;
        const draft = get().onboardingDraft;
        let addedSomething = false;
        if (mode === 'first-run') {
          await get().commitOnboardingScope();
          if (draft.theme) await get().updateSettings({ theme: draft.theme });
        } else {
          // The folders to keep or remove are the ones indexed before this run added any: a
          // folder added here, or reloaded into the list by a queue event meanwhile, is never
          // taken for one the user dropped.
          const before = get().folders.map((f) => f.path);
          const s = get();
          if (draft.theme && draft.theme !== s.settings.theme) await get().updateSettings({ theme: draft.theme });
          if (draft.tier) {
            if (s.performance === null) {
              console.error('Refusing to change the AI tier: the current tier was never loaded.');
              toast('error', "Couldn't read your current AI tier, so it was left unchanged.");
            } else if (draft.tier !== s.performance.profile) {
              await client
                .setPerformanceProfile(draft.tier, 'user')
                .catch((e) => console.error('setPerformanceProfile failed:', e));
            }
          }
          if (draft.scope === 'whole_pc') {
            addedSomething = (await addWholePc(draft.typeGroups ?? DEFAULT_TYPE_GROUPS)) || addedSomething;
          }
          const added = new Set<string>();
          for (const path of draft.folders) {
            if (before.some((p) => normalisePath(p) === normalisePath(path))) continue;
            try {
              await client.addFolder(path);
              added.add(normalisePath(path));
              addedSomething = true;
            } catch (e) {
              console.error(`addFolder(${path}) failed:`, e);
            }
          }
          if (draft.seededFromHydrated) {
            const keep = new Set(draft.folders.map(normalisePath));
            for (const path of before) {
              const key = normalisePath(path);
              if (keep.has(key) || added.has(key)) continue;
              try {
                await client.removeFolder(path);
              } catch (e) {
                console.error(`removeFolder(${path}) failed:`, e);
              }
            }
          } else {
            console.error('Refusing to remove folders: the wizard draft was seeded before folders hydrated.');
            if (before.length > 0) {
              toast(
                'warning',
                "Folder changes weren't applied: your folder list hadn't finished loading. Nothing was removed.",
              );
            }
          }
        }
        await markSetupCompleted();
        set((s) => ({
          onboardingMode: null,
          onboardingStep: 0,
          setupCompleted: true,
          activeView: mode === 'first-run' ? 'search' : addedSomething ? 'home' : s.activeView,
        }));
        await reloadAfterWizard();
      },
      cancelOnboarding: async () => {
        if (get().onboardingMode === null) return;
        applyTheme(get().settings.theme);
        await markSetupCompleted();
        set({ onboardingMode: null, onboardingStep: 0, setupCompleted: true });
      },
    };
  });

  // The first settings load restores the kept tabs behind any opened meanwhile (the copy an
  // older version left in local storage is carried over once, then removed); later loads only
  // refresh what the other window stored.
  function keepChatTabs(text: string) {
    if (writer.ready) {
      writer.known(text, [], null);
      return;
    }
    const legacy = takeLegacyChatTabs();
    const source = text !== '' ? text : legacy;
    const restored = restoreChatTabs(source);
    writer.known(source, restored.chatTabs, restored.activeChatTabId);
    const s = store.getState();
    const known = new Set(restored.chatTabs.map((t) => t.id));
    const chatTabs = [...restored.chatTabs, ...s.chatTabs.filter((t) => !known.has(t.id))];
    store.setState({ chatTabs, activeChatTabId: s.activeChatTabId ?? restored.activeChatTabId });
    const after = store.getState();
    if (text === '' && legacy) writer.forceWrite(after.chatTabs, after.activeChatTabId);
    else writer.maybeWrite(after.chatTabs, after.activeChatTabId);
  }
  store.subscribe((s) => writer.maybeWrite(s.chatTabs, s.activeChatTabId));
  return store;
}

/** This window's store. */
export const appStore = createAppStore();

// Components read the store through a context whose default is this window's store, so
// that a test can hand a view a store of its own.
const AppStoreContext = createContext<StoreApi<AppStore>>(appStore);
export const AppStoreProvider = AppStoreContext.Provider;

/** The store the component works with (this window's, unless a provider gives another). */
export function useAppStoreApi(): StoreApi<AppStore> {
  return useContext(AppStoreContext);
}

/** A slice of the store, re-rendering when it changes. */
export function useAppStore<T>(selector: (s: AppStore) => T): T {
  return useStore(useContext(AppStoreContext), selector);
}
