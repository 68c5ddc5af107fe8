import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_PROGRESS, type BackgroundSummaryState, type IndexingProgress, type Stats } from '../../backend';
import { FakeBackend, deferred, flush } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { summarySubtitle } from './ActivityCards';
import { CrashCard, crashReportRequest } from './HomeCards';
import { activityCard, homeHeading, recentPageCount } from './homeText';
import { HomeView, TIER_TOAST_KEY } from './HomeView';
import { IndexingCard } from './IndexingCard';
import { RecentActivity } from './RecentActivity';
import { PanicStatusCache, panicStatusCache } from '../shared/pageCaches';
import { backgroundSummary } from '../../test/backgroundSummary';

const STATS: Stats = { file_count: 1200, chunk_count: 5000, folder_count: 2, index_size_bytes: 3 * 1024 * 1024, last_indexed: null };
const run = (extra: Partial<IndexingProgress> = {}): IndexingProgress => ({
  ...IDLE_PROGRESS,
  stage: 'extracting',
  files_found: 120,
  files_processed: 40,
  files_total: 120,
  current_file: '/home/u/notes.txt',
  ...extra,
});
const summary = (extra: Partial<BackgroundSummaryState> = {}): BackgroundSummaryState =>
  backgroundSummary({ done: 3, total: 10, current: 'a.pdf', ...extra });

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = new FakeBackend()
    .answer('get_model_status', [])
    .answer('get_recent_files', { files: [], total: 0 })
    .answer('panic_log_status', { exists: false, seen: true })
    .answer('get_stats', STATS)
    .install();
  // The page-wide crash-log cache is fresh for every test.
  Object.assign(panicStatusCache, new PanicStatusCache());
});

describe('what home shows', () => {
  it.each<[string, IndexingProgress, Stats | null, number, string]>([
    ['a run', run(), STATS, 1, 'Indexing Your Files'],
    ['an empty library', IDLE_PROGRESS, { ...STATS, file_count: 0 }, 0, 'Welcome to Vantorel'],
    ['statistics not loaded and no folders', IDLE_PROGRESS, null, 0, 'Welcome to Vantorel'],
    ['folders but no files yet', IDLE_PROGRESS, { ...STATS, file_count: 0 }, 1, 'Ready to Search'],
    ['files', { ...IDLE_PROGRESS, stage: 'complete' }, STATS, 1, 'Ready to Search'],
  ])('heading for %s', (_name, progress, stats, folders, title) => {
    const list = Array.from({ length: folders }, (_, i) => ({ path: `/f${i}` })) as never[];
    expect(homeHeading(progress, stats, list).title).toBe(title);
  });

  it.each<[string, string | null, IndexingProgress, BackgroundSummaryState | null, string]>([
    ['performance mode hides every card', 'performance', run(), summary(), 'none'],
    ['a run comes first', 'active', run(), summary(), 'indexing'],
    ['then the understand phase', null, { ...IDLE_PROGRESS, phase: 'understand', phase_done: 3, phase_total: 9 }, summary(), 'understanding'],
    ['a finished understand phase is not shown', null, { ...IDLE_PROGRESS, phase: 'understand', phase_done: 9, phase_total: 9 }, null, 'none'],
    ['then summaries with work left', 'active', IDLE_PROGRESS, summary(), 'summarizing'],
    ['summaries switched off', 'active', IDLE_PROGRESS, summary({ enabled: false }), 'none'],
    ['summaries with nothing left', 'active', IDLE_PROGRESS, summary({ done: 10, current: null }), 'none'],
  ])('%s', (_name, mode, progress, s, kind) => {
    expect(activityCard(mode, progress, s, 0).kind).toBe(kind);
  });

  it('in gaming mode shows neither activity nor hint card, and the scheduled card only when something is scheduled', async () => {
    const state = { appMode: 'gaming' as const, indexingProgress: run(), stats: STATS, folders: [{ path: '/a' }] as never[] };
    const { store } = renderWithStore(<HomeView />, state);
    await act(async () => flush());
    expect(screen.queryByText('Pause')).toBeNull();
    expect(document.querySelector('[data-vn-card="hotkey-hint"]')).toBeNull();
    expect(document.querySelector('[data-vn-scheduled-card]')).toBeNull();
    const later = { path: '/b', name: 'Projects', status: 'pending' as const, queued_at_ms: 1, scheduled_at_ms: Date.now() + 10.5 * 60_000, jump: false };
    act(() => store.setState({ indexQueue: [later] }));
    expect(screen.getByText('Scheduled: 1 folder')).toBeTruthy();
    expect(screen.getByText('Next: Projects · in 10 minutes')).toBeTruthy();
  });

  it('says once which AI tier was chosen, and the toast opens the settings', async () => {
    const { store, rerender } = renderWithStore(<HomeView />, { performance: { profile: 'max', features: {} }, stats: STATS });
    await act(async () => flush());
    expect(store.getState().toasts.map((t) => [t.message, t.duration])).toEqual([
      ['Max mode, matched to your hardware. All AI features available.', 10000],
    ]);
    expect(localStorage.getItem(TIER_TOAST_KEY)).toBe('1');
    store.getState().toasts[0].action?.run();
    expect(store.getState().activeView).toBe('settings');
    store.setState({ performance: { profile: 'lite', features: {} } });
    rerender(<HomeView />);
    expect(store.getState().toasts).toHaveLength(1);
  });

  it('stores the answer to automatic reports through the settings', async () => {
    backend.answer('get_settings', { theme: 'dark', hotkey: 'Alt+Space', hotkey_secondary: '', keep_open_modifier: 'shift', launch_at_startup: false, watcher_enabled: true, model_path: null, show_advanced: false, auto_report: null });
    backend.answer('update_settings', null);
    const { store } = renderWithStore(<HomeView />, { setupCompleted: true, stats: STATS });
    await act(async () => {
      await store.getState().loadSettings();
    });
    const region = screen.getByRole('region', { name: 'Automatic reports' });
    await userEvent.click(within(region).getByText('Send automatically'));
    await act(async () => flush());
    expect(backend.callsOf('update_settings')).toEqual([{ settings: { auto_report: true } }]);
    expect(screen.queryByRole('region', { name: 'Automatic reports' })).toBeNull();
  });
});

describe('the indexing card', () => {
  it('shows a pause the system imposed as an italic reason with Resume disabled and explained', async () => {
    vi.useFakeTimers();
    renderWithStore(<IndexingCard progress={run({ stage: 'paused', pause_reason: 'On battery power' })} showFooter={false} />);
    const subtitle = document.querySelector('[data-vn-progress-subtitle]') as HTMLElement;
    expect(subtitle.textContent).toBe('On battery power');
    expect(subtitle.className).toContain('italic');
    const resume = screen.getByRole('button', { name: 'Resume' }) as HTMLButtonElement;
    expect(resume.disabled).toBe(true);
    act(() => resume.parentElement!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(screen.getByRole('tooltip').textContent).toBe('On battery power. Indexing continues on its own once this clears.');
    expect(document.querySelector('[data-vn-phase="read"]')?.getAttribute('data-state')).toBe('paused');
  });

  it('counts files found before the total is known, without a time', () => {
    renderWithStore(<IndexingCard progress={run({ stage: 'discovering', files_total: 0, files_found: 1200, estimated_remaining_secs: 50 })} showFooter={false} />);
    expect(document.querySelector('[data-vn-progress-count]')?.textContent).toBe('1,200 found');
    expect(document.querySelector('[data-vn-progress-left]')).toBeNull();
    expect(screen.getByText('Discovering files')).toBeTruthy();
  });

  it('shows Paused at once and the real state again 5 s later when the run never paused', async () => {
    vi.useFakeTimers();
    backend.answer('pause_indexing', null);
    renderWithStore(<IndexingCard progress={run()} showFooter={false} />);
    await act(async () => screen.getByRole('button', { name: 'Pause' }).click());
    expect(screen.getByText('Paused')).toBeTruthy();
    expect(backend.callsOf('pause_indexing')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText('Indexing files')).toBeTruthy();
  });

  it('asks before it stops, then shows Stopping', async () => {
    backend.answer('stop_indexing', null);
    renderWithStore(<IndexingCard progress={run()} showFooter={false} />);
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    const dialog = screen.getByRole('dialog', { name: 'Stop indexing?' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Stop' }));
    await act(async () => flush());
    expect(backend.callsOf('stop_indexing')).toHaveLength(1);
    expect(screen.getAllByText('Stopping…').length).toBeGreaterThan(0);
    expect(await screen.findByText('Finishing the current file, then stopping…')).toBeTruthy();
  });

  it('says in its footer how many files search finds already and refreshes the statistics every 3 s', async () => {
    vi.useFakeTimers();
    const { store } = renderWithStore(<IndexingCard progress={run({ searchable_files: 0 })} showFooter />, { stats: { ...STATS, file_count: 1 } });
    expect(screen.getByText(/Search works now: 1 file\./)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(backend.callsOf('get_stats').length).toBe(3);
    expect(store.getState().stats?.file_count).toBe(1200);
  });
});

describe('the summaries card', () => {
  it.each<[Partial<BackgroundSummaryState>, string]>([
    [{ stopped_by_user: true, paused_by_user: true }, 'Stopped by you. Click Resume when you want to continue'],
    [{ paused_by_user: true }, 'Paused by you'],
    [{ pause_reason: 'On Battery' }, 'Paused: on battery'],
    [{}, 'a.pdf'],
    [{ current: null }, 'Preparing…'],
  ])('%j reads %s', (extra, text) => {
    expect(summarySubtitle(summary(extra))).toBe(text);
  });

  it('names the folder, counts its files and shows the interrupted ones', async () => {
    renderWithStore(<HomeView />, {
      backgroundSummary: summary({ current_folder_path: '/home/u/Reports', current_folder_done: 2, current_folder_total: 7 }),
      summaryInterruptCount: 4,
      stats: STATS,
    });
    await act(async () => flush());
    expect(screen.getByText('Adding AI summaries: Reports')).toBeTruthy();
    expect(screen.getByText('2 / 7')).toBeTruthy();
    expect(screen.getByText('⚡ Resuming 4 interrupted')).toBeTruthy();
    expect(screen.getByText('Stop')).toBeTruthy();
  });
});

describe('the crash card', () => {
  beforeEach(() => {
    backend.answer('panic_log_status', { exists: true, seen: false }).answer('mark_panic_seen', null);
  });

  it.each([
    ['https://status.example.com/r/41', true],
    ['http://status.example.com/r/41', false],
    ['mailto:someone@example.com', false],
    [null, false],
  ])('sends the crash log and offers the report page %s only over https', async (portal, offered) => {
    backend.answer('submit_bug_report', { thread_number: 41, portal_url: portal });
    const { store } = renderWithStore(<CrashCard />);
    await act(async () => flush());
    await userEvent.click(screen.getByRole('button', { name: 'Send report' }));
    await act(async () => flush());
    expect(backend.callsOf('submit_bug_report')).toEqual([{ req: crashReportRequest() }]);
    expect(crashReportRequest()).toEqual({
      category: 'crash',
      title: 'Crash on Linux',
      body: 'Sent from the crash card on the Home page after Vantorel closed unexpectedly.',
      email: null,
      attach_diagnostics: true,
      redact: true,
      files: [],
    });
    const [toast] = store.getState().toasts;
    expect([toast.kind, toast.message, toast.duration]).toEqual(['success', 'Thanks. The crash report is #41.', 8000]);
    expect(toast.action?.label === 'View').toBe(offered);
    expect(backend.callsOf('mark_panic_seen')).toHaveLength(1);
    expect(screen.queryByRole('region', { name: 'Crash report' })).toBeNull();
  });

  it.each<[unknown, string]>([
    [41, 'Thanks. The crash report is #41.'],
    [41.5, 'Thanks. The crash report was sent.'],
    ['41', 'Thanks. The crash report was sent.'],
  ])('a thread number %s reads %s', async (number, text) => {
    backend.answer('submit_bug_report', { thread_number: number, portal_url: null } as never);
    const { store } = renderWithStore(<CrashCard />);
    await act(async () => flush());
    await userEvent.click(screen.getByRole('button', { name: 'Send report' }));
    await act(async () => flush());
    expect(store.getState().toasts.map((t) => t.message)).toEqual([text]);
  });

  it('keeps the card when sending fails, and says why', async () => {
    const answer = deferred<unknown>();
    backend.answer('submit_bug_report', () => answer.promise as never);
    const { store } = renderWithStore(<CrashCard />);
    await act(async () => flush());
    await userEvent.click(screen.getByRole('button', { name: 'Send report' }));
    expect(screen.getByRole('button', { name: 'Sending…' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Not now' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.reject('report service unreachable'));
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([
      ['error', 'Could not send the crash report: report service unreachable'],
    ]);
    expect(screen.getByRole('region', { name: 'Crash report' })).toBeTruthy();
    expect(backend.callsOf('mark_panic_seen')).toHaveLength(0);
  });

  it('is not offered when reports go automatically', async () => {
    renderWithStore(<CrashCard />, { settings: { ...createSettings(), auto_report: true } });
    await act(async () => flush());
    expect(screen.queryByRole('region', { name: 'Crash report' })).toBeNull();
  });
});

function createSettings() {
  return { theme: 'dark', hotkey: 'Alt+Space', hotkey_secondary: '', keep_open_modifier: 'shift', launch_at_startup: false, watcher_enabled: true, model_path: null, show_advanced: false, auto_report: null };
}

describe('recent activity', () => {
  it.each([
    [4950, 99],
    [10_000, 99],
    [51, 2],
    [0, 0],
  ])('%i files make %i pages', (total, pages) => expect(recentPageCount(total)).toBe(pages));

  it('says there is no activity only once a page arrived, and keeps what it shows when a read fails', async () => {
    const first = deferred<unknown>();
    backend.answer('get_recent_files', () => first.promise as never);
    const { unmount } = renderWithStore(<RecentActivity />);
    await act(async () => flush());
    expect(screen.queryByText('No recent activity')).toBeNull();
    await act(async () => first.reject('database busy'));
    expect(screen.queryByText('No recent activity')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('getRecentFiles failed:', 'database busy');
    unmount();

    backend.answer('get_recent_files', { files: [], total: 0 });
    renderWithStore(<RecentActivity />);
    await act(async () => flush());
    expect(screen.getByText('No recent activity')).toBeTruthy();
  });

  it('pages through 50 at a time and filters the loaded page only', async () => {
    const files = (page: number) =>
      Array.from({ length: 50 }, (_, i) => ({
        id: page * 100 + i,
        path: `/home/u/p${page}/file${i}.txt`,
        filename: page === 2 && i === 0 ? 'budget.xlsx' : `file${i}.txt`,
        extension: page === 2 && i === 0 ? 'xlsx' : 'txt',
        indexed_at: new Date().toISOString(),
      }));
    backend.answer('get_recent_files', ({ offset }) => ({ files: files(offset / 50 + 1), total: 4950 }));
    renderWithStore(<RecentActivity />);
    await act(async () => flush());
    expect(document.querySelectorAll('[data-vn-recent-file]')).toHaveLength(3);
    await userEvent.click(screen.getByText('View more'));
    expect(document.querySelectorAll('[data-vn-recent-file]')).toHaveLength(50);
    expect(screen.getByText('of 99 (4,950 files)')).toBeTruthy();
    await userEvent.type(screen.getByPlaceholderText('Search indexed files...'), 'budget');
    expect(screen.getByText('No files match your search')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await act(async () => flush());
    expect(backend.callsOf('get_recent_files').at(-1)).toEqual({ limit: 50, offset: 50 });
    expect(screen.getByText('budget.xlsx')).toBeTruthy();
    await userEvent.click(screen.getByText('Collapse'));
    expect(document.querySelectorAll('[data-vn-recent-file]')).toHaveLength(3);
  });
});
