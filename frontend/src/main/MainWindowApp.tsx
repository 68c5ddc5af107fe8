// The main window's root: it starts the store's loaders, buses and listeners once, follows
// the back-end events that keep the window's state current, probes until the search
// pipeline is ready, and lays out the title bar, the sidebar, the current view (one
// container keyed by the view, so its fade replays at each switch), the status bar and the
// toasts, with the update prompt and the what's-new dialog floating over them. While a setup
// wizard runs, the wizard takes the place of everything under the title bar. A view that
// fails to render is caught in its container, so the rest of the window stays usable. In
// gaming mode only the home view is shown. Answers and subscriptions that arrive after the
// component went are dropped or released at once.
import { useEffect, useRef, type ReactNode } from 'react';
import { isAutoReportSent, isIndexingProgress, type IndexingProgress, isModelInfo, isWatcherEvent, isWatcherStatus, shownThreadNumber } from '../backend';
import { getModelInfo, getWatcherStatus, isPipelineReady } from '../commandClient';
import { useFirstViewMark } from '../pages/firstView';
import { getCurrentWindow, type UnlistenFn } from '../shell/core';
import type { StoreApi } from 'zustand/vanilla';
import { useAppStore, useAppStoreApi, type AppStore } from '../store/appStore';
import { devVerify } from '../theme/devVerify';
import { primeModelStatusCache } from '../models/ModelStatusPoller';
import { lazyPart, usePreloadAfterFirstPaint } from '../components/LazyPart';
import { UpdatePrompt } from '../update/UpdatePrompt';
import { WhatsNewDialog } from '../update/WhatsNewDialog';
import { FirstRunWizard } from '../wizard/FirstRunWizard';
import { HomeView } from './home/HomeView';
import { LatestPerFrame } from './shared/latestPerFrame';
import { panicStatusCache } from './shared/pageCaches';
import { AppModeBanner } from './shell/AppModeBanner';
import { Sidebar } from './shell/Sidebar';
import { StatusBar } from './shell/StatusBar';
import { TitleBar } from './shell/TitleBar';
import { ToastStack } from './shell/ToastStack';
import { ViewErrorBoundary } from './shell/ViewErrorBoundary';
import { useBackendEvent, useMounted, usePoll } from './useBackend';

export const STATS_REFRESH_MS = 15_000;
// The shortest time between two progress records the window shows during a run: ten counts a
// second read as continuous, while each record shown repaints and recomposites the window.
export const PROGRESS_SPACING_MS = 100;

// The views a start does not show first are chunks of their own, fetched when first opened
// or once the first view is on screen, whichever comes first.
const MainSearchView = lazyPart(() => import('./search/MainSearchView').then((m) => m.MainSearchView), 'Loading search…');
const DuplicatesView = lazyPart(() => import('./duplicates/DuplicatesView').then((m) => m.DuplicatesView), 'Loading duplicates…');
const IndexView = lazyPart(() => import('./index/IndexView').then((m) => m.IndexView), 'Loading index…');
const SettingsView = lazyPart(() => import('../settings/SettingsView').then((m) => m.SettingsView), 'Loading settings…');
const LATER_VIEWS = [MainSearchView, DuplicatesView, IndexView, SettingsView];
const END_STAGES = new Set(['complete', 'stopped', 'error']);

type Api = StoreApi<AppStore>;

function refreshDeviceType(api: Api, live: { readonly current: boolean }) {
  getModelInfo().then(
    (info) => {
      if (live.current && isModelInfo(info)) api.getState().setDeviceType(info.device_type);
    },
    () => {},
  );
}

/** The first-letter-upper form of a word ("max" → "Max"). */
function capitalised(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

/** The toast of an automatic report; the number only when it is a whole number. */
export function autoReportToastText(payload: { category: string; thread_number?: number | null }): string {
  const what = payload.category === 'crash' ? 'Crash report' : 'Error report';
  const n = shownThreadNumber(payload.thread_number);
  return n !== null ? `${what} #${n} sent automatically.` : `${what} sent automatically.`;
}

function useWindowEvents(api: Api, mounted: { readonly current: boolean }) {
  const store = () => api.getState();
  const lastStatsRefresh = useRef(0);
  useBackendEvent('navigate-to-settings', () => store().setActiveView('settings'));
  useBackendEvent('first-run-setup-incomplete', () => {
    if (store().setupCompleted !== true) api.setState({ setupCompleted: false });
    void store().ensureFirstRunWizard();
  });
  // A running pass reports many records a second: the store takes the newest once per frame,
  // and a last record at once (a record still waiting is older, so it is dropped).
  const progressFeed = useRef<LatestPerFrame<IndexingProgress> | null>(null);
  progressFeed.current ??= new LatestPerFrame(
    (p) => store().updateIndexingProgress(p),
    100,
    PROGRESS_SPACING_MS,
  );
  useEffect(() => () => progressFeed.current?.dispose(), []);
  useBackendEvent('indexing-progress', (payload) => {
    if (!isIndexingProgress(payload)) return;
    const feed = progressFeed.current;
    if (END_STAGES.has(payload.stage)) {
      feed?.dispose();
      store().updateIndexingProgress(payload);
      void store().loadStats();
      void store().loadFolders();
      return;
    }
    feed?.push(payload);
    const now = Date.now();
    if (now - lastStatsRefresh.current > STATS_REFRESH_MS) {
      lastStatsRefresh.current = now;
      void store().loadStats();
    }
  });
  useBackendEvent('model-status', (payload) => {
    if (typeof payload !== 'string') return;
    store().setModelStatus(payload);
    if (payload === 'ready') refreshDeviceType(api, mounted);
  });
  useBackendEvent('watcher-event', (payload) => {
    if (!isWatcherEvent(payload)) return;
    if (payload.event_type === 'reindexing') {
      store().setWatcherReindexing(true);
      store().setWatcherActive(true);
    } else if (payload.event_type === 'reindexed') {
      store().setWatcherReindexing(false);
      const n = payload.files_processed;
      if (typeof n === 'number' && n > 0) store().bumpRecentlyUpdatedFiles(n);
      void store().loadStats();
      void store().loadFolders();
    }
  });
  useBackendEvent('folder-cleanup-complete', () => {
    void store().loadStats();
    void store().loadFolders();
  });
  useBackendEvent('hotkey-changed', () => void store().loadSettings());
  useBackendEvent('auto-report-sent', (payload) => {
    if (!isAutoReportSent(payload)) return;
    store().pushToast({ kind: 'info', message: autoReportToastText(payload), duration: 6000 });
  });
  useBackendEvent('performance-profile-changed', (payload) => {
    const to = (payload as { to?: unknown } | null)?.to;
    if (typeof to === 'string' && to !== '') {
      store().pushToast({
        kind: 'info',
        message: `AI tier set to ${capitalised(to)} for this machine. Change it under Settings, AI & Models.`,
        duration: 9000,
      });
    }
    void store().loadPerformanceProfile();
  });
}

/** Loads, on a focus gain, only what never arrived. */
function loadWhatNeverLoaded(api: Api) {
  const s = api.getState();
  if (!s.settingsLoaded) void s.loadSettings();
  if (!s.extensionsLoaded) void s.loadDisabledExtensions();
  if (!s.foldersLoaded) void s.loadFolders();
  if (s.appMode === null) void s.loadAppMode();
  if (s.performance === null) void s.loadPerformanceProfile();
  if (s.stats === null) void s.loadStats();
  if (s.setupCompleted === null) void s.ensureFirstRunWizard();
}

function useMountSequence(api: Api, mounted: { readonly current: boolean }) {
  const store = () => api.getState();
  // The developer verification routine runs once for this window, also when the mount
  // effect runs again (as a development build's double effects do).
  const devVerifyStarted = useRef(false);
  useEffect(() => {
    let live = true;
    const offs: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (live ? offs.push(off) : off()),
        (e) => console.warn('subscription failed:', e),
      );

    void panicStatusCache.hasUnseenLog();
    void primeModelStatusCache();
    if (!devVerifyStarted.current) {
      devVerifyStarted.current = true;
      void devVerify(api);
    }
    const s = store();
    void s.loadStats();
    void s.loadFolders();
    void s.loadSettings();
    void s.loadHardwareInfo();
    void s.loadPerformanceProfile();
    void s.ensureFirstRunWizard();
    void s.loadModeToggleHotkey();
    void s.loadSummaryInterruptCount();
    // Reads the app mode once its listener is in place.
    void s.installGlobalListeners();
    getWatcherStatus().then(
      (v) => {
        if (live && isWatcherStatus(v)) store().setWatcherActive(v.active);
      },
      () => {},
    );
    keep(s.initBackgroundTaskBus());
    keep(s.initBackgroundSummaryBus());
    keep(s.initIndexQueueBus());
    keep(
      getCurrentWindow()
        .onFocusChanged((e) => {
          if (live && e.payload === true) loadWhatNeverLoaded(api);
        })
        .then((off: UnlistenFn) => off),
    );
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [api]);

  // The pipeline probe: until the search pipeline says it is ready.
  usePoll(
    () =>
      isPipelineReady().then((ready) => {
        if (!mounted.current || ready !== true) return false;
        store().setModelStatus('ready');
        refreshDeviceType(api, mounted);
        return true;
      }),
    3000,
  );
}

function ViewContainer({ view, children }: { view: string; children: ReactNode }) {
  if (view === 'search') {
    return (
      <div key={view} data-vn-view-container={view} className="vn-view-enter flex h-full min-h-0 flex-col px-6 py-4">
        {children}
      </div>
    );
  }
  return (
    <div key={view} data-vn-view-container={view} className="vn-view-enter h-full overflow-y-auto">
      <div className="mx-auto px-12 py-8" style={{ maxWidth: view === 'index' ? 1180 : 760 }}>
        {children}
      </div>
    </div>
  );
}

/** The view of a name. */
function CurrentView({ view }: { view: string }) {
  switch (view) {
    case 'search':
      return <MainSearchView />;
    case 'duplicates':
      return <DuplicatesView />;
    case 'index':
      return <IndexView />;
    case 'settings':
      return <SettingsView />;
    default:
      return <HomeView />;
  }
}

export function MainWindowApp() {
  const api = useAppStoreApi();
  const view = useAppStore((s) => s.activeView);
  const gaming = useAppStore((s) => s.appMode === 'gaming');
  const wizard = useAppStore((s) => s.onboardingMode !== null);
  const mounted = useMounted();
  useFirstViewMark(view);
  usePreloadAfterFirstPaint(LATER_VIEWS);
  useMountSequence(api, mounted);
  useWindowEvents(api, mounted);

  useEffect(() => {
    if (gaming && view !== 'home') api.getState().setActiveView('home');
  }, [api, gaming, view]);

  if (wizard) {
    return (
      <div data-vn-page="main" data-vn-view="wizard" className="flex h-full flex-col">
        <TitleBar />
        <div className="min-h-0 flex-1">
          <FirstRunWizard />
        </div>
        <ToastStack />
      </div>
    );
  }
  const shown = gaming ? 'home' : view;
  return (
    <div data-vn-page="main" data-vn-view={shown} className="flex h-full flex-col">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="min-w-0 flex-1" style={{ background: 'var(--bg-primary)' }}>
          <ViewContainer view={shown}>
            <AppModeBanner />
            <ViewErrorBoundary>
              <CurrentView view={shown} />
            </ViewErrorBoundary>
          </ViewContainer>
        </main>
      </div>
      <StatusBar />
      <ToastStack />
      <UpdatePrompt />
      <WhatsNewDialog />
    </div>
  );
}
