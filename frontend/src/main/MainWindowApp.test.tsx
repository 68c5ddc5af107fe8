import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../backend';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { MainWindowApp } from './MainWindowApp';
import { StatusBar } from './shell/StatusBar';
import { backgroundSummary } from '../test/backgroundSummary';

const SETTINGS: Settings = {
  theme: 'dark',
  hotkey: 'Alt+Space',
  hotkey_secondary: '',
  keep_open_modifier: 'shift',
  launch_at_startup: false,
  watcher_enabled: true,
  model_path: null,
  show_advanced: false,
  auto_report: false,
};
const STATS = { file_count: 3, chunk_count: 9, folder_count: 1, index_size_bytes: 2048, last_indexed: null };
const progress = (stage: string) => ({ stage, files_found: 10, files_processed: 2, files_total: 10 });

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = new FakeBackend()
    .answer('get_stats', STATS)
    .answer('get_folders', [])
    .answer('get_settings', SETTINGS)
    .answer('get_hardware_info', {
      total_ram_mb: 16000,
      available_ram_mb: 8000,
      cpu_model: 'cpu',
      cpu_cores: 8,
      gpu_available: false,
      gpu_description: '',
      recommended_profile: 'balanced',
      recommended_reason: '',
    })
    .answer('get_performance_profile', { profile: 'balanced', features: {} })
    .answer('get_setup_completed', true)
    .answer('get_app_mode', 'active')
    .answer('get_mode_toggle_hotkey', 'Alt+Shift+Space')
    .answer('get_summary_interrupt_count', 0)
    .answer('get_watcher_status', { active: true, watched_folders: 0 })
    .answer('get_background_task', null)
    .answer('get_background_summary_state', backgroundSummary({ enabled: false }))
    .answer('get_index_queue', [])
    .answer('is_pipeline_ready', false)
    .answer('panic_log_status', { exists: false, seen: true })
    .answer('get_model_status', [])
    .answer('dev_verify_mode', null)
    .answer('llm_status', { loaded: false, model_id: null })
    .answer('get_semantic_backfill_active', false)
    .answer('get_model_info', { device_type: 'cuda' })
    .install();
});
afterEach(() => vi.restoreAllMocks());

// The index view draws nothing yet, so the counts below are the window's own.
async function mountApp(state = {}) {
  const view = renderWithStore(<MainWindowApp />, { activeView: 'index', ...state });
  await act(async () => flush(20));
  return view;
}

const count = (cmd: Parameters<FakeBackend['callsOf']>[0]) => backend.callsOf(cmd).length;

describe('the main window', () => {
  it('starts every loader and bus once and shows the watcher state', async () => {
    const { store } = await mountApp();
    for (const cmd of ['get_stats', 'get_folders', 'get_settings', 'get_app_mode', 'get_index_queue'] as const) {
      expect(count(cmd)).toBe(1);
    }
    expect(store.getState()).toMatchObject({ settingsLoaded: true, watcherActive: true, setupCompleted: true });
    expect(screen.getByText('Nothing to watch yet')).toBeTruthy();
  });

  it.each<[string, () => void, (s: ReturnType<typeof renderWithStore>['store']) => void]>([
    ['"navigate-to-settings" opens settings', () => backend.emit('navigate-to-settings', null), (s) => expect(s.getState().activeView).toBe('settings')],
    ['"hotkey-changed" reads the settings again', () => backend.emit('hotkey-changed', { primary: 'Ctrl+K', secondary: '' }), () => expect(count('get_settings')).toBe(2)],
    ['"folder-cleanup-complete" reads statistics and folders', () => backend.emit('folder-cleanup-complete', { path: '/a' }), () => expect([count('get_stats'), count('get_folders')]).toEqual([2, 2])],
    [
      'a crash report sent on its own',
      () => backend.emit('auto-report-sent', { category: 'crash', thread_number: 12 }),
      (s) => expect(s.getState().toasts.map((t) => [t.message, t.duration])).toEqual([['Crash report #12 sent automatically.', 6000]]),
    ],
    [
      'an error report whose number is not whole',
      () => backend.emit('auto-report-sent', { category: 'auto_error', thread_number: 3.5 }),
      (s) => expect(s.getState().toasts.map((t) => t.message)).toEqual(['Error report sent automatically.']),
    ],
    [
      'a new AI tier',
      () => backend.emit('performance-profile-changed', { from: 'lite', to: 'max' }),
      (s) => {
        expect(s.getState().toasts.map((t) => [t.message, t.duration])).toEqual([
          ['AI tier set to Max for this machine. Change it under Settings, AI & Models.', 9000],
        ]);
        expect(count('get_performance_profile')).toBe(2);
      },
    ],
    [
      'a watched file being re-indexed',
      () => backend.emit('watcher-event', { event_type: 'reindexing', path: '/a/x.txt', files_processed: 0 }),
      (s) => expect(s.getState()).toMatchObject({ watcherReindexing: true, watcherActive: true }),
    ],
    [
      'a re-index of no file refreshes but counts nothing',
      () => backend.emit('watcher-event', { event_type: 'reindexed', path: '/a', files_processed: 0 }),
      (s) => {
        expect(s.getState().recentlyUpdatedFiles.count).toBe(0);
        expect([count('get_stats'), count('get_folders')]).toEqual([2, 2]);
      },
    ],
    [
      'a re-index of three files counts them',
      () => backend.emit('watcher-event', { event_type: 'reindexed', path: '/a', files_processed: 3 }),
      (s) => expect(s.getState().recentlyUpdatedFiles.count).toBe(3),
    ],
    [
      'a ready text model reads the device',
      () => backend.emit('model-status', 'ready'),
      (s) => expect(s.getState()).toMatchObject({ modelStatus: 'ready', deviceType: 'cuda' }),
    ],
    [
      'an unknown app mode is ignored',
      () => backend.emit('app-mode', 'turbo' as never),
      (s) => expect(s.getState().appMode).toBe('active'),
    ],
    [
      '"first-run-setup-incomplete" after setup was completed changes nothing',
      () => backend.emit('first-run-setup-incomplete', null),
      (s) => expect(s.getState()).toMatchObject({ setupCompleted: true, onboardingMode: null }),
    ],
  ])('%s', async (_name, act1, check) => {
    const { store } = await mountApp();
    await act(async () => {
      act1();
      await flush(20);
    });
    check(store);
  });

  it('reads the statistics once for a 15 s stream of progress and at once when the run completes', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    const { store } = await mountApp();
    const before = count('get_stats');
    for (let i = 0; i < 140; i++) {
      await act(async () => {
        backend.emit('indexing-progress', { ...progress('extracting'), files_processed: i } as never);
        await vi.advanceTimersByTimeAsync(100);
      });
    }
    expect(count('get_stats') - before).toBe(1);
    expect(store.getState().indexingProgress.files_processed).toBe(139);
    await act(async () => {
      backend.emit('indexing-progress', { stage: 'nonsense' } as never);
      backend.emit('indexing-progress', progress('complete') as never);
      await flush(10);
    });
    expect(count('get_stats') - before).toBe(2);
    expect(count('get_folders')).toBe(2);
    expect(store.getState().indexingProgress.stage).toBe('complete');
  });

  it('hands a burst of progress records to the store at a frame at most every 100 ms, the newest, and a last record at once', async () => {
    vi.useFakeTimers({
      toFake: ['Date', 'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'],
    });
    try {
      const { store } = await mountApp({ activeView: 'home' });
      let updates = 0;
      const off = store.subscribe((s, prev) => {
        if (s.indexingProgress !== prev.indexingProgress) updates++;
      });
      // 100 records a second for half a second, arriving between two frames each time.
      for (let frame = 0; frame < 30; frame++) {
        await act(async () => {
          for (let i = 0; i < 2; i++) {
            const n = frame * 2 + i;
            backend.emit('indexing-progress', { ...progress('extracting'), files_total: 1000, files_processed: n } as never);
          }
          await vi.advanceTimersByTimeAsync(17);
        });
      }
      // 510 ms of records: a few shown along the way, never one a frame.
      expect(updates).toBeGreaterThanOrEqual(4);
      expect(updates).toBeLessThanOrEqual(6);
      await act(async () => vi.advanceTimersByTimeAsync(120));
      expect(store.getState().indexingProgress.files_processed).toBe(59);
      expect(document.querySelector('[data-vn-progress-count]')?.textContent).toBe('59 / 1,000');
      // Between two frames: a record waits, and the run's end replaces it at once.
      updates = 0;
      await act(async () => {
        backend.emit('indexing-progress', { ...progress('extracting'), files_processed: 70 } as never);
        backend.emit('indexing-progress', progress('stopped') as never);
        await flush(5);
      });
      expect(updates).toBe(1);
      expect(store.getState().indexingProgress.stage).toBe('stopped');
      await act(async () => vi.advanceTimersByTimeAsync(200));
      expect(store.getState().indexingProgress.stage).toBe('stopped');
      off();
    } finally {
      vi.useRealTimers();
    }
  });

  it('sends a settings request in gaming mode back to home', async () => {
    backend.answer('get_app_mode', 'gaming');
    const { store } = await mountApp();
    expect(store.getState().activeView).toBe('home');
    await act(async () => {
      backend.emit('navigate-to-settings', null);
      await flush();
    });
    expect(store.getState().activeView).toBe('home');
    expect(document.querySelector('[data-vn-page]')?.getAttribute('data-vn-view')).toBe('home');
  });

  it('on focus loads only what never arrived', async () => {
    backend.fail('get_stats', 'busy').fail('get_folders', 'busy');
    const { store } = await mountApp();
    store.setState({ stats: null, foldersLoaded: false, extensionsLoaded: true });
    const calls = backend.calls.length;
    await act(async () => {
      backend.emitFocus(true);
      await flush();
    });
    expect(backend.calls.slice(calls).map((c) => c.cmd).sort()).toEqual(['get_folders', 'get_stats']);
  });

  it('drops answers and subscriptions that arrive after it went', async () => {
    const info = deferred<{ device_type: string }>();
    backend.answer('get_model_info', () => info.promise);
    const { store, unmount } = await mountApp();
    await act(async () => {
      backend.emit('model-status', 'ready');
      await flush();
    });
    unmount();
    info.resolve({ device_type: 'cuda' });
    await flush();
    expect(store.getState().deviceType).toBe('cpu');
    expect(backend.listenerCount('indexing-progress')).toBe(0);
    expect(backend.listenerCount('task-state')).toBe(0);
  });
});

describe('the window around its view', () => {
  it('asks for the developer verification once per window, also when its effects run twice', async () => {
    const first = renderWithStore(
      <StrictMode>
        <MainWindowApp />
      </StrictMode>,
      { activeView: 'index' },
    );
    await act(async () => flush(20));
    expect(count('dev_verify_mode')).toBe(1);
    first.unmount();
    await mountApp();
    expect(count('dev_verify_mode')).toBe(2);
  });

  it('shows rows for a hyphenated query', async () => {
    const hit = { file_id: 1, file_path: '/d/notes.txt', filename: 'notes.txt', extension: 'txt', chunk_text: 'the follow-up e-mail', chunk_index: 0, score: 1, match_type: 'content' };
    await mountApp({ activeView: 'search', query: 'follow-up e-mail', resultsForQuery: 'follow-up e-mail', results: [hit] });
    // The search view is a chunk of its own: its rows appear once the chunk has loaded.
    await waitFor(() => expect(document.querySelector('[data-vn-result-row]')?.textContent).toContain('the follow-up e-mail'));
    expect(document.querySelector('[data-vn-view-error]')).toBeNull();
  });

  it('keeps a view that fails to draw inside its place, and draws it again on request', async () => {
    let broken = true;
    const { store } = await mountApp({ activeView: 'home' });
    // The home view reads the statistics while it draws; a getter that throws stands for
    // any fault of a view's code.
    act(() =>
      store.setState({
        stats: Object.defineProperty({ ...STATS }, 'file_count', {
          get() {
            if (broken) throw new Error('figure unreadable');
            return 3;
          },
        }),
      }),
    );
    expect(screen.getByRole('alert').textContent).toContain('figure unreadable');
    expect(console.error).toHaveBeenCalledWith('[view] rendering failed:', expect.any(Error), expect.any(String));
    expect(document.querySelector('[data-vn-sidebar]')).toBeTruthy();
    expect(document.querySelector('[data-vn-statusbar]')).toBeTruthy();
    broken = false;
    await userEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelector('[data-vn-home]')).toBeTruthy();
  });
});

describe('the status bar', () => {
  it('follows the language model and releases a subscription that completes after it went', async () => {
    const status = deferred<unknown>();
    backend.answer('llm_status', () => status.promise as never);
    const first = renderWithStore(<StatusBar />);
    first.unmount();
    await act(async () => {
      status.resolve({ loaded: true, model_id: 'late' });
      await flush();
    });
    expect(backend.listenerCount('llm-status')).toBe(0);

    backend.answer('llm_status', { loaded: false, model_id: null });
    renderWithStore(<StatusBar />);
    await act(async () => flush());
    expect(screen.getByText('AI idle')).toBeTruthy();
    act(() => backend.emit('llm-status', { loaded: false, loading: true, model_id: 'qwen2.5-1.5b' }));
    expect(screen.getByText('AI loading')).toBeTruthy();
    act(() => backend.emit('llm-status', { loaded: true, loading: false }));
    expect(screen.getByText('AI qwen2.5-1.5b')).toBeTruthy();
    act(() => backend.emit('llm-status', { model_id: null }));
    expect(screen.getByText('AI')).toBeTruthy();
  });
});
