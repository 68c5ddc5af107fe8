import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { FolderRecord } from '../../backend';
import { FakeBackend } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { Sidebar, SIDEBAR_NARROW, SIDEBAR_WIDE } from './Sidebar';
import { BackgroundTaskChip } from './StatusChips';
import { ToastStack } from './ToastStack';
import {
  formatIndexSize,
  llmStatusLabel,
  modelStatusLabel,
  taskChipText,
  watcherStatusLabel,
  watcherStatusOf,
  type WatcherFacts,
} from './watcherStatus';

const folder = (path: string, extra: Partial<FolderRecord> = {}) =>
  ({ path, enabled: true, fully_indexed_at: '2026-01-01T00:00:00Z', watcher_enabled: true, ...extra }) as FolderRecord;

const facts = (extra: Partial<WatcherFacts>): WatcherFacts => ({
  reindexing: false,
  appMode: 'active',
  watcherEnabled: true,
  foldersLoaded: true,
  folders: [],
  running: true,
  ...extra,
});

describe('the watcher status', () => {
  const twoAndOne = [folder('/a'), folder('/b'), folder('/c', { fully_indexed_at: null })];
  it.each<[string, Partial<WatcherFacts>, string]>([
    ['two fully indexed folders and one not', { folders: twoAndOne }, 'Watching 2 folders'],
    ['one folder', { folders: [folder('/a')] }, 'Watching 1 folder'],
    ['a folder whose watcher is off is not counted', { folders: [folder('/a', { watcher_enabled: false })] }, 'Nothing to watch yet'],
    ['performance mode, whatever the folders', { appMode: 'performance', folders: twoAndOne }, 'Watcher paused: Performance mode'],
    ['gaming mode', { appMode: 'gaming', watcherEnabled: false }, 'Watcher paused: Gaming mode'],
    ['re-indexing first of all', { reindexing: true, appMode: 'gaming' }, 'Reindexing…'],
    ['the setting off', { watcherEnabled: false, folders: twoAndOne }, 'Watcher off'],
    ['folders not loaded yet', { foldersLoaded: false }, 'Checking watcher…'],
    ['liveness not known yet', { running: null, folders: twoAndOne }, 'Watching 2 folders'],
    ['the watcher known not to run', { running: false, folders: twoAndOne }, 'Watcher not running'],
  ])('%s', (_name, extra, text) => {
    expect(watcherStatusLabel(watcherStatusOf(facts(extra))).text).toBe(text);
  });
});

describe('status-bar texts', () => {
  it.each([
    ['ready', 'cpu', 'Model Ready (CPU)'],
    ['ready', 'cuda', 'Model Ready (GPU)'],
    ['ready', 'metal', 'Model Ready (GPU)'],
    ['loading', 'cpu', 'Loading Model...'],
    ['downloading', 'cpu', 'Downloading...'],
    ['failed', 'cpu', 'Model Error'],
  ])('model %s on %s reads %s', (status, device, text) => {
    expect(modelStatusLabel(status, device).text).toBe(text);
  });

  it.each([
    [{ loaded: true, loading: false, modelId: 'qwen2.5-0.5b' }, 'AI qwen2.5-0.5b', 'AI loaded (qwen2.5-0.5b)'],
    [{ loaded: true, loading: false, modelId: null }, 'AI', 'AI loaded (model)'],
    [{ loaded: false, loading: true, modelId: null }, 'AI loading', 'Loading AI…'],
    [{ loaded: false, loading: false, modelId: null }, 'AI idle', 'AI idle'],
  ])('language model %j', (state, text, tooltip) => {
    expect(llmStatusLabel(state)).toEqual({ text, tooltip });
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
  ])('index size %i reads %s', (bytes, text) => expect(formatIndexSize(bytes)).toBe(text));
});

describe('the background-task chip', () => {
  it.each([
    [{ done: 0, total: 0 }, false, 'Find duplicates: working…'],
    [{ done: 7, total: 3 }, false, 'Find duplicates: 7/3 (100%)'],
    [{ done: 1, total: 3 }, false, 'Find duplicates: 1/3 (33%)'],
    [{ done: 1, total: 3 }, true, 'Stopping Find duplicates…'],
  ])('%j, stop pressed %s: %s', (task, stopping, text) => {
    expect(taskChipText('Find duplicates', task, stopping).text).toBe(text);
  });

  it('stops once, then says it is stopping; a click opens the view of its task', async () => {
    const backend = new FakeBackend().install();
    backend.answer('cancel_background_task', null);
    const task = { key: 'find_duplicates', done: 2, total: 4, current: 'a.pdf', started_at_ms: 1 };
    const { store, rerender } = renderWithStore(<BackgroundTaskChip task={task} />);
    await userEvent.click(screen.getByRole('button', { name: 'Stop this task' }));
    const stopping = screen.getByRole('button', { name: 'Stopping' }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
    await userEvent.click(stopping);
    expect(backend.callsOf('cancel_background_task')).toHaveLength(1);
    expect(screen.getByText('Stopping Find duplicates…')).toBeTruthy();
    await userEvent.click(screen.getByText('Stopping Find duplicates…'));
    expect(store.getState().activeView).toBe('duplicates');
    rerender(<BackgroundTaskChip task={{ ...task, key: 'model_reload' }} />);
    await userEvent.click(screen.getByText(/^Model reload|^Stopping Model reload/));
    expect(store.getState().activeView).toBe('settings');
  });
});

describe('the sidebar', () => {
  const width = () => (document.querySelector('[data-vn-sidebar]') as HTMLElement).style.width;
  it('is narrow in the search view, wide elsewhere, and offers only Home in gaming mode', async () => {
    new FakeBackend().install();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { store } = renderWithStore(<Sidebar />);
    expect(width()).toBe(`${SIDEBAR_NARROW}px`);
    await userEvent.click(screen.getByRole('button', { name: 'Index' }));
    expect(store.getState().activeView).toBe('index');
    expect(width()).toBe(`${SIDEBAR_WIDE}px`);
    act(() => store.setState({ appMode: 'gaming' }));
    const disabled = screen.getAllByRole('button').filter((b) => (b as HTMLButtonElement).disabled);
    expect(disabled.map((b) => b.getAttribute('aria-label'))).toEqual(['Search', 'Index', 'Duplicates', 'Settings']);
  });
});

describe('the toasts', () => {
  it('go after 4000 ms by default, stay with a duration of 0, and run their action', async () => {
    vi.useFakeTimers();
    new FakeBackend().install();
    const run = vi.fn();
    const { store } = renderWithStore(<ToastStack />);
    act(() => {
      store.getState().pushToast({ kind: 'info', message: 'brief' });
      store.getState().pushToast({ kind: 'error', message: 'stays', duration: 0 });
      store.getState().pushToast({ kind: 'success', message: '<b>text</b>', duration: 9000, action: { label: 'View', run } });
    });
    expect(screen.getByText('<b>text</b>')).toBeTruthy();
    const region = screen.getByRole('status', { name: 'Notifications' });
    expect(region.getAttribute('aria-live')).toBe('polite');
    expect(region.textContent).toBe('briefstays<b>text</b>View');
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['stays', '<b>text</b>']);
    act(() => screen.getByRole('button', { name: 'View' }).click());
    expect(run).toHaveBeenCalledOnce();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['stays']);
  });
});
