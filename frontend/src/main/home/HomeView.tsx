// The main window's overview: a heading chosen from the state of the index, the prompts
// (automatic reports, last crash), the model downloads, what runs now (an indexing run, the
// semantic index being finished, background summaries, scheduled folders), the hot-key
// reminder, and either the three first steps or the library's figures and recent files.
// Once the AI tier is known it says once which tier was chosen for this machine.
import { memo, useEffect } from 'react';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import type { AppStore } from '../../store/appStore';
import type { StoreApi } from 'zustand/vanilla';
import { ActivityCards } from './ActivityCardsRow';
import { AutoReportPrompt, CrashCard, GettingStarted, HotkeyHintCard, LibraryStats } from './HomeCards';
import { TIER_TOASTS, activityCard, homeHeading, isLibraryEmpty, isRunInProgress } from './homeText';
import { ModelDownloadBanner } from './ModelDownloadBanner';
import { RecentActivity } from './RecentActivity';

export const TIER_TOAST_KEY = 'vn.profileBannerDismissed';

// The parts that read what they show themselves: a progress record, which re-renders this view
// up to once a frame during a run, leaves them as they are.
const AutoReportPart = memo(AutoReportPrompt);
const CrashPart = memo(CrashCard);
const DownloadsPart = memo(ModelDownloadBanner);
const HotkeyHintPart = memo(HotkeyHintCard);
const GettingStartedPart = memo(GettingStarted);
const LibraryStatsPart = memo(LibraryStats);
const RecentActivityPart = memo(RecentActivity);

function useTierToast(api: StoreApi<AppStore>, profile: string | undefined) {
  useEffect(() => {
    if (!profile) return;
    const tier = TIER_TOASTS[profile];
    if (!tier) return;
    try {
      if (localStorage.getItem(TIER_TOAST_KEY) === '1') return;
      localStorage.setItem(TIER_TOAST_KEY, '1');
    } catch {
      // Storage unavailable: shown as if for the first time.
    }
    api.getState().pushToast({
      kind: 'info',
      message: `${tier.label} mode, matched to your hardware. ${tier.tagline}`,
      duration: 10000,
      action: { label: 'Change in Settings', run: () => api.getState().setActiveView('settings') },
    });
  }, [api, profile]);
}

export function HomeView() {
  const api = useAppStoreApi();
  const progress = useAppStore((s) => s.indexingProgress);
  const stats = useAppStore((s) => s.stats);
  const folders = useAppStore((s) => s.folders);
  const appMode = useAppStore((s) => s.appMode);
  const summary = useAppStore((s) => s.backgroundSummary);
  const interrupted = useAppStore((s) => s.summaryInterruptCount);
  const queue = useAppStore((s) => s.indexQueue);
  const settingsLoaded = useAppStore((s) => s.settingsLoaded);
  const autoReport = useAppStore((s) => s.settings.auto_report);
  const setupCompleted = useAppStore((s) => s.setupCompleted);
  const profile = useAppStore((s) => s.performance?.profile);
  useTierToast(api, profile);

  const heading = homeHeading(progress, stats, folders);
  const running = isRunInProgress(progress.stage);
  const card = activityCard(appMode, progress, summary, interrupted);
  const modeActive = appMode === null || appMode === 'active';
  const empty = isLibraryEmpty(stats, folders);
  return (
    <div data-vn-home className="flex flex-col gap-4">
      <header>
        <h1 className="text-2xl font-semibold">{heading.title}</h1>
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          {heading.line}
        </p>
      </header>
      {settingsLoaded && autoReport === null && setupCompleted === true && <AutoReportPart />}
      <CrashPart />
      <DownloadsPart />
      <ActivityCards card={card} queue={queue} footerOnIndexing={running && modeActive} />
      {appMode !== 'gaming' && !(running && modeActive) && <HotkeyHintPart />}
      {empty && !running ? (
        <GettingStartedPart />
      ) : (
        <>
          <h2 className="mt-2 text-sm font-semibold">Your Library</h2>
          <LibraryStatsPart />
          <RecentActivityPart />
        </>
      )}
    </div>
  );
}
