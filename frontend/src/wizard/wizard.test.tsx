import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { HardwareInfo, ModelRecord } from '../backend';
import { resetModelStatusCache } from '../models/ModelStatusPoller';
import { DEFAULT_SETTINGS, DEFAULT_TYPE_GROUPS } from '../store/appStore';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { FirstRunWizard } from './FirstRunWizard';
import { HotkeyStep } from './HotkeyStep';
import { ModelDownloadStep } from './ModelDownloadStep';
import { ScopeStep } from './ScopeStep';
import { downloadFigures, downloadRowStatus, downloadStatusLine, wholePcDetails } from './wizardRules';

const GROUPS = [
  { id: 'documents', label: 'Documents', default_on: true },
  { id: 'images', label: 'Images', default_on: true },
  { id: 'mail_books', label: 'Mail', default_on: true },
  { id: 'media', label: 'Media', default_on: false },
];
const HOME = ['/home/u/Documents', '/home/u/Pictures', '/home/u/Desktop'];

function hardware(mb: number): HardwareInfo {
  return {
    total_ram_mb: mb,
    available_ram_mb: mb / 2,
    cpu_model: 'cpu',
    cpu_cores: 8,
    gpu_available: false,
    gpu_description: '',
    recommended_profile: 'balanced',
    recommended_reason: '',
  };
}

function firstRun(extra: Record<string, unknown> = {}) {
  return {
    onboardingMode: 'first-run' as const,
    onboardingStep: 0,
    onboardingDraft: { folders: [], tier: 'balanced', theme: 'system', scope: 'whole_pc' as const, typeGroups: [...DEFAULT_TYPE_GROUPS] },
    settings: { ...DEFAULT_SETTINGS },
    settingsLoaded: true,
    ...extra,
  };
}

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  resetModelStatusCache();
  backend = new FakeBackend()
    .answer('get_type_groups', GROUPS)
    .answer('get_home_folder_roots', HOME)
    .answer('estimate_scope', { roots: ['/'], files_matched: 1200, files_skipped_by_type: 30, dirs_excluded: 4, capped: false })
    .install();
});

const settle = () => act(async () => flush(10));
const details = () => document.querySelector('[data-vn-scope-details]') as HTMLElement;

describe('the scope step', () => {
  it('opens a low-memory first run on the home folders with the memory sentence until a card is clicked', async () => {
    const { store } = renderWithStore(<ScopeStep />, firstRun({ hardwareInfo: hardware(8192) }));
    await settle();
    expect(store.getState().onboardingDraft.scope).toBe('home');
    expect(details().textContent).toContain('This machine has 8 GB of memory, so home folders are the smoother start.');
    expect(screen.getByRole('radio', { name: /My home folders/ }).textContent).toContain('Documents, Pictures and Desktop.');
    fireEvent.click(screen.getByRole('radio', { name: /My home folders/ }));
    await settle();
    expect(details().textContent).toContain('Everything inside is read in full.');
    fireEvent.click(screen.getByRole('radio', { name: /My whole PC/ }));
    await settle();
    expect(store.getState().onboardingDraft.scope).toBe('whole_pc');
  });

  it.each([
    ['a capped walk', { files_matched: 4000, capped: true }, 'More than 4,000 files to index', true],
    ['59,999 files', { files_matched: 59_999, capped: false }, 'About 59,999 files to index', false],
    ['60,000 files', { files_matched: 60_000, capped: false }, 'About 60,000 files to index', true],
  ])('reads %s', (_name, e, first, warned) => {
    const out = wholePcDetails({ roots: ['/'], files_skipped_by_type: 3, dirs_excluded: 2, ...e }, true, 'en-US');
    expect(out.first).toBe(first);
    expect(out.second.startsWith('That many files take hours')).toBe(warned);
  });

  it('counts the whole PC 400 ms after the last change and drops an older answer', async () => {
    vi.useFakeTimers();
    const older = deferred<unknown>();
    backend.answerOnce('estimate_scope', () => older.promise as never);
    renderWithStore(<ScopeStep />, firstRun({ hardwareInfo: hardware(32_768) }));
    await settle();
    await act(async () => vi.advanceTimersByTime(399));
    expect(backend.callsOf('estimate_scope')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(backend.callsOf('estimate_scope')).toEqual([{ groups: ['documents', 'images', 'mail_books'] }]);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Audio and video' }));
    await act(async () => vi.advanceTimersByTime(400));
    await settle();
    expect(backend.callsOf('estimate_scope')[1]).toEqual({ groups: ['documents', 'images', 'mail_books', 'media'] });
    expect(details().textContent).toContain('About 1,200 files to index');
    older.resolve({ roots: ['/'], files_matched: 99, files_skipped_by_type: 0, dirs_excluded: 0, capped: false });
    await settle();
    expect(details().textContent).toContain('About 1,200 files to index');
  });

  it('adds media to the home lookup while Audio and video is on', async () => {
    renderWithStore(<ScopeStep />, firstRun({ hardwareInfo: hardware(8192) }));
    await settle();
    expect(backend.callsOf('get_home_folder_roots')).toEqual([{ groups: ['documents', 'images', 'mail_books'] }]);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Audio and video' }));
    await settle();
    expect(backend.callsOf('get_home_folder_roots')[1]).toEqual({ groups: ['documents', 'images', 'mail_books', 'media'] });
  });

  it('in a revisit shows the home folders on "My home folders" and gives the earlier list back on "Folders I pick"', async () => {
    const { store } = renderWithStore(<ScopeStep />, {
      onboardingMode: 'revisit',
      onboardingDraft: { folders: ['/data/work'], tier: 'balanced', theme: 'dark', scope: 'home', typeGroups: [...DEFAULT_TYPE_GROUPS] },
    });
    await settle();
    expect(store.getState().onboardingDraft.folders).toEqual(HOME);
    fireEvent.click(screen.getByRole('radio', { name: /Folders I pick/ }));
    await settle();
    expect(store.getState().onboardingDraft).toMatchObject({ scope: 'picked', folders: ['/data/work'] });
    expect(screen.getByRole('button', { name: 'Remove /data/work' })).toBeTruthy();
  });

  it('adds a picked folder once through the folder picker', async () => {
    backend.answerShell('plugin:dialog|open', '/data/photos');
    const { store } = renderWithStore(<ScopeStep />, firstRun({ onboardingDraft: { ...firstRun().onboardingDraft, scope: 'picked' } }));
    await settle();
    expect(details().textContent).toContain('Nothing picked yet.');
    fireEvent.click(screen.getByRole('button', { name: 'Add folder' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Add folder' }));
    await settle();
    expect(store.getState().onboardingDraft.folders).toEqual(['/data/photos']);
    expect(backend.callsOf('plugin:dialog|open' as never)[0]).toMatchObject({ directory: true, title: 'Pick a folder to index' });
  });
});

describe('the wizard frame', () => {
  it('goes from the splash through the steps, commits the scope once, and cancels back to the stored theme', async () => {
    vi.useFakeTimers();
    backend.answer('set_performance_profile', null).answer('add_whole_pc', 3).answer('get_folders', []).answer('get_stats', {
      file_count: 0,
      chunk_count: 0,
      folder_count: 0,
      index_size_bytes: 0,
      last_indexed: null,
    });
    backend.answer('set_setup_completed', null).answer('set_hotkey_gate_setup_complete', null);
    const { store } = renderWithStore(<FirstRunWizard />, firstRun({ hardwareInfo: hardware(32_768), settings: { ...DEFAULT_SETTINGS, theme: 'light' } }));
    expect(document.querySelector('[data-vn-wizard="splash"]')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1300));
    expect(screen.getByText('What should Vantorel search?')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Continue/ }));
    await act(async () => flush(10));
    expect(backend.callsOf('add_whole_pc')).toEqual([{ groups: ['documents', 'images', 'mail_books'] }]);
    fireEvent.click(screen.getByRole('radio', { name: 'Dark' }));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    fireEvent.click(screen.getByRole('button', { name: /Continue/ }));
    await act(async () => flush(10));
    expect(backend.callsOf('add_whole_pc')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Skip setup' }));
    await act(async () => flush(10));
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(store.getState()).toMatchObject({ onboardingMode: null, setupCompleted: true });
    expect(backend.callsOf('set_setup_completed')).toEqual([{ completed: true }]);
    expect(backend.callsOf('update_settings')).toEqual([]);
  });

  it('keeps Get started disabled until the hot key step is done, then finishes after 700 ms', async () => {
    vi.useFakeTimers();
    backend.answer('get_hotkey_gate_status', { press_count: 0, setup_complete: false, search_hotkey_registered: true });
    const { store } = renderWithStore(<FirstRunWizard />, firstRun({ onboardingStep: 3 }));
    await act(async () => vi.advanceTimersByTime(1300));
    const start = screen.getByRole('button', { name: /Get started/ }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    const complete = vi.spyOn(store.getState(), 'completeOnboarding').mockResolvedValue();
    act(() => backend.emit('hotkey-pressed', 1));
    expect(screen.getByText('That works. You are set.')).toBeTruthy();
    expect(start.disabled).toBe(false);
    fireEvent.click(start);
    await act(async () => vi.advanceTimersByTime(699));
    expect(complete).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(complete).toHaveBeenCalledTimes(1);
  });
});

describe('the hot-key step', () => {
  it.each([
    ['a press made before the step', { press_count: 2, setup_complete: false, search_hotkey_registered: true }, 'That works. You are set.'],
    [
      'a hot key that could not be registered',
      { press_count: 0, setup_complete: false, search_hotkey_registered: false },
      'Alt+Space could not be registered, another app may own it.',
    ],
  ])('counts %s as done', async (_name, status, text) => {
    backend.answer('get_hotkey_gate_status', status);
    const { store } = renderWithStore(<HotkeyStep />, firstRun({ settings: { ...DEFAULT_SETTINGS, hotkey: 'Alt+Space' } }));
    await settle();
    expect(store.getState().wizardHotkeyDone).toBe(true);
    expect(screen.getByText(new RegExp(text.replace(/[.+]/g, '\\$&')))).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Skip, my keyboard uses this' })).toBeNull();
  });

  it('shows the stored hot key as key caps and waits for a press or the skip', async () => {
    backend.fail('get_hotkey_gate_status', 'down');
    const { store } = renderWithStore(<HotkeyStep />, firstRun({ settings: { ...DEFAULT_SETTINGS, hotkey: 'Ctrl + Shift+ Space' } }));
    await settle();
    const caps = within(document.querySelector('[data-vn-keycaps]') as HTMLElement).getAllByText(/\w/);
    expect(caps.map((c) => c.textContent)).toEqual(['Ctrl', 'Shift', 'Space']);
    expect(screen.getByText('Press it now to continue.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Skip, my keyboard uses this' }));
    expect(store.getState().wizardHotkeyDone).toBe(true);
  });
});

const MB = 1_048_576;
function model(key: string, extra: Partial<ModelRecord> = {}): ModelRecord {
  return { key, label: key, feature: `${key} feature`, size_mb: 100, applies: true, loaded: false, on_disk: false, lazy: false, ...extra };
}

describe('the download step', () => {
  it('never reads 100 % before every counted model is ready, and leaves a lazy model uncounted', () => {
    const models = [model('embedder', { loaded: true }), model('clip'), model('llm', { lazy: true, size_mb: 2000 })];
    const progress = { clip: { key: 'clip', filename: 'c', downloaded: 100 * MB - 1, total: 100 * MB, done: false } };
    const rows = models.map((m) => downloadRowStatus(m, progress[m.key as 'clip'], false));
    const f = downloadFigures(models, progress, rows);
    expect(f).toMatchObject({ counted: 2, ready: 1, percent: 99, expected: 200 * MB });
    expect(rows.map((r) => r.kind)).toEqual(['ready', 'downloading', 'lazy']);
    const allReady = [model('embedder', { loaded: true }), model('clip', { loaded: true }), models[2]];
    const done = downloadFigures(allReady, {}, allReady.map((m) => downloadRowStatus(m, undefined, false)));
    expect(done.percent).toBe(100);
    expect(downloadStatusLine(done, true)).toBe('All models ready. The AI assistant loads on first use.');
  });

  it('makes the whole summary indeterminate when one download has no size', () => {
    const models = [model('embedder'), model('clip', { on_disk: true })];
    const progress = { embedder: { key: 'embedder', filename: 'e', downloaded: 3 * MB, total: 0, done: false } };
    const rows = models.map((m) => downloadRowStatus(m, progress[m.key as 'embedder'], false));
    const f = downloadFigures(models, progress, rows);
    expect(f.indeterminate).toBe(true);
    expect(rows[0]).toMatchObject({ text: 'Downloading', bytes: '3 MB so far' });
    expect(downloadStatusLine(f, false)).toBe('0 of 2 ready, size still unknown, keeps going in the background.');
  });

  it('lists the models without the captioner on a machine with no GPU, and shows a refused retry under its row', async () => {
    backend
      .answer('get_model_status', [model('embedder', { loaded: true }), model('captioner'), model('clip', { failed: true })])
      .fail('retry_model_download', 'mode_blocked: gaming')
      .answer('get_stats', { file_count: 3, chunk_count: 9, folder_count: 1, index_size_bytes: 0, last_indexed: null });
    renderWithStore(<ModelDownloadStep />, firstRun({ hardwareInfo: hardware(8192) }));
    await settle();
    const rows = Array.from(document.querySelectorAll('[data-vn-wizard-model]')).map((r) => r.getAttribute('data-vn-wizard-model'));
    expect(rows).toEqual(['embedder', 'clip']);
    expect(screen.getByText(/^Balanced tier, about 200 MB/)).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('A download did not finish. Retry it above, or later in Settings → AI & Models.');
    fireEvent.click(screen.getByRole('button', { name: /Retry/ }));
    await settle();
    expect(backend.callsOf('retry_model_download')).toEqual([{ modelKey: 'clip' }]);
    expect(screen.getByText('Paused in Gaming mode.')).toBeTruthy();
    expect(screen.getByText('3 files searchable')).toBeTruthy();
  });

  it('says so when a first search finds nothing while files still arrive', async () => {
    backend
      .answer('get_model_status', [])
      .answer('get_stats', { file_count: 0, chunk_count: 0, folder_count: 1, index_size_bytes: 0, last_indexed: null })
      .answer('search', [])
      .answer('get_search_history', []);
    const { store } = renderWithStore(<ModelDownloadStep />, firstRun());
    act(() => store.getState().updateIndexingProgress({ ...store.getState().indexingProgress, stage: 'extracting' }));
    await settle();
    expect(screen.getByText('Finding your files')).toBeTruthy();
    const box = screen.getByRole('textbox', { name: 'First search' });
    fireEvent.change(box, { target: { value: 'budget' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(screen.getByText(/Nothing for that yet\. Files are still arriving/)).toBeTruthy();
  });
});
