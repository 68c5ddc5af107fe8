import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_PROGRESS, type FolderRecord, type QueueItem } from '../../backend';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { DEFAULT_SETTINGS } from '../../store/appStore';
import { renderWithStore } from '../../test/renderWithStore';
import { FileTypesTab, typeGroupsCache } from './FileTypesTab';
import { IndexView } from './IndexView';
import {
  categoryChips,
  chipSize,
  EXTENSION_CATEGORIES,
  folderSections,
  folderStateOf,
  miscCategory,
  progressText,
  reindexRefusalToast,
  toggledGroup,
  type FolderState,
} from './indexRules';

const folder = (path: string, extra: Partial<FolderRecord> = {}): FolderRecord => ({
  id: 1,
  path,
  enabled: true,
  priority: 0,
  last_scan: '2026-01-02T00:00:00Z',
  file_count: 12,
  schedule_interval: 0,
  transcribe_audio: false,
  analyze_video: false,
  max_media_minutes: 0,
  active_hours_start: null,
  active_hours_end: null,
  indexing_in_progress: false,
  watcher_enabled: true,
  scheduled_at: null,
  fully_indexed_at: '2026-01-02T00:00:00Z',
  scope: 'picked',
  ...extra,
});
const queued = (path: string, status: QueueItem['status']): QueueItem => ({
  path,
  name: path.split('/').pop() ?? path,
  status,
  queued_at_ms: 0,
  scheduled_at_ms: null,
  jump: false,
});

describe('folder states and sections', () => {
  it.each<[string, Partial<FolderRecord>, QueueItem['status'] | undefined, FolderState]>([
    ['active item', { indexing_in_progress: true }, 'active', 'active'],
    ['pending item', { fully_indexed_at: null }, 'pending', 'pending'],
    ['in progress without an item', { indexing_in_progress: true }, undefined, 'interrupted'],
    ['scanned, never finished, not queued', { fully_indexed_at: null }, undefined, 'partial'],
    ['never scanned and empty', { last_scan: null, file_count: 0, fully_indexed_at: null }, undefined, 'fresh'],
    ['finished', {}, undefined, 'indexed'],
  ])('%s', (_name, extra, status, state) => {
    const f = folder('/f', extra);
    expect(folderStateOf(f, status ? queued('/f', status) : undefined)).toBe(state);
  });

  it('puts the active folder first, the queue in its order, then the rest by path', () => {
    const folders = [
      folder('/a'),
      folder('/z', { fully_indexed_at: null }),
      folder('/m', { last_scan: null, file_count: 0, fully_indexed_at: null }),
      folder('/p1'),
      folder('/p2'),
      folder('/act'),
    ];
    const queue = [queued('/p2', 'pending'), queued('/act', 'active'), queued('/p1', 'pending')];
    const { upNext, indexed } = folderSections(folders, queue);
    expect(upNext.map((p) => p.folder.path)).toEqual(['/act', '/p2', '/p1', '/m', '/z']);
    expect(indexed.map((p) => p.folder.path)).toEqual(['/a']);
  });

  it('shows progress only for the active folder of a run with a total', () => {
    const f = folder('/f', { file_count: 1234 });
    const run = { ...IDLE_PROGRESS, stage: 'indexing', files_processed: 1999, files_total: 4000 };
    expect(progressText(f, 'active', run)).toBe('1,999 / 4,000 files (49%)');
    expect(progressText(f, 'indexed', run)).toMatch(/^1,234 files · \S/);
    expect(progressText(folder('/n', { last_scan: null }), 'fresh', IDLE_PROGRESS)).toBe('12 files · Not scanned');
  });
});

describe('texts and tables', () => {
  it.each<[number, string]>([
    [0, '—'],
    [900, '900 B'],
    [1536, '2 KB'],
    [5.25 * 1024 ** 2, '5.3 MB'],
    [1.005 * 1024 ** 3, '1.00 GB'],
  ])('chip size of %d is %s', (bytes, text) => expect(chipSize(bytes)).toBe(text));

  it('words reindex refusals by mode and cuts other errors at 120', () => {
    expect(reindexRefusalToast('mode_blocked:gaming')).toEqual({
      kind: 'warning',
      message: 'Indexing is paused (Gaming mode). Switch back to Active to start.',
    });
    expect(reindexRefusalToast('x mode_blocked:performance').message).toBe('Indexing is paused (Performance mode). Switch back to Active to start.');
    expect(reindexRefusalToast('e'.repeat(300))).toEqual({ kind: 'error', message: `Couldn't queue indexing: ${'e'.repeat(120)}` });
  });

  it('turns a group off keeping what was off, and on again removing all of it', () => {
    const docs = ['pdf', 'docx', 'txt'];
    const off = toggledGroup(docs, ['zip', 'docx']);
    expect(off).toEqual(['zip', 'docx', 'pdf', 'txt']);
    expect(toggledGroup(docs, off)).toEqual(['zip']);
  });

  it('lists unknown extensions under Misc, and a search keeps only matching chips', () => {
    expect(miscCategory(['xyz', 'PDF', 'abc', 'log']).exts).toEqual(['abc', 'xyz']);
    const counts = new Map([
      ['mp4', { count: 9, size: 10 }],
      ['mp3', { count: 2, size: 10 }],
    ]);
    const found = EXTENSION_CATEGORIES.map((c) => [c.name, categoryChips(c, 'mp', 'count', counts)]).filter(([, v]) => v !== null);
    expect(found).toEqual([
      ['Images', ['bmp']],
      ['Audio', ['mp3']],
      ['Video', ['mp4']],
    ]);
  });
});

// ---- The views over a fake back end --------------------------------------------------------

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  typeGroupsCache.reset();
  backend = new FakeBackend()
    .answer('get_type_groups', [{ id: 'documents', label: 'Documents', exts: ['pdf', 'docx', 'txt'], default_on: true }])
    .answer('get_extension_counts', [
      { extension: 'log', count: 3, total_size_bytes: 2048 },
      { extension: 'xyz', count: 1, total_size_bytes: 0 },
    ])
    .answer('get_disabled_extensions', ['docx'])
    .answer('set_disabled_extensions', null)
    .install();
});

describe('the folders tab', () => {
  it('sends a reindex and tells its position, and does nothing while a task holds the slot', async () => {
    backend.answer('index_directory', 3);
    const { store } = renderWithStore(<IndexView />, { folders: [folder('/docs')], foldersLoaded: true });
    fireEvent.click(screen.getByRole('button', { name: 'Reindex folder' }));
    await act(() => flush());
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['Queued for reindex (position 3)']);

    act(() => store.setState({ backgroundTask: { key: 'find_duplicates', done: 0, total: 0, current: null, started_at_ms: 0 } }));
    const button = screen.getByRole('button', { name: 'Reindex folder' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    vi.useFakeTimers();
    fireEvent.mouseEnter(button.parentElement!);
    act(() => vi.advanceTimersByTime(600));
    vi.useRealTimers();
    expect(screen.getByRole('tooltip').textContent).toBe('Another task is running. Re-index will be available when it finishes.');
    expect(backend.callsOf('index_directory')).toHaveLength(1);
  });

  it('offers Resume for a partial folder in "Up next", and no auto-update for an interrupted one', () => {
    renderWithStore(<IndexView />, {
      folders: [folder('/part', { fully_indexed_at: null }), folder('/intr', { indexing_in_progress: true })],
      foldersLoaded: true,
      settings: { ...DEFAULT_SETTINGS, show_advanced: true },
    });
    const upNext = document.querySelector("[data-vn-folder-section='Up next']")!;
    expect(Array.from(upNext.querySelectorAll('[data-vn-folder-card]')).map((c) => c.getAttribute('data-vn-folder-state'))).toEqual([
      'interrupted',
      'partial',
    ]);
    expect(screen.getAllByRole('button', { name: 'Resume indexing' })).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Auto-update this folder' })).toBeNull();
  });

  it('asks before removing a pending folder and says it leaves the queue', async () => {
    backend.answer('remove_folder', null).answer('get_folders', []);
    renderWithStore(<IndexView />, {
      folders: [folder('/q', { fully_indexed_at: null })],
      foldersLoaded: true,
      indexQueue: [queued('/q', 'pending')],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Remove folder from index' }));
    expect(screen.getByRole('dialog').textContent).toContain(
      'This will remove "/q" from the index and delete all indexed data from it. The original files on disk are not touched. It is also taken out of the indexing queue.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await act(() => flush());
    expect(backend.callsOf('remove_folder')).toEqual([{ path: '/q' }]);
  });
});

describe('the file-types tab', () => {
  it('switches a mended type, lists xyz under Misc and turns the documents group off keeping docx', async () => {
    const { store } = renderWithStore(<FileTypesTab />);
    await act(() => flush(10));
    const log = document.querySelector<HTMLButtonElement>("[data-vn-ext-chip='log']")!;
    expect(log.tagName).toBe('BUTTON');
    expect(log.textContent).toBe('.log3 · 2 KB');
    for (const e of ['eml', 'msg', 'dockerfile', 'makefile']) expect(document.querySelector(`[data-vn-ext-chip='${e}']`)?.tagName).toBe('BUTTON');
    fireEvent.click(log);
    await act(() => flush(10));
    expect(store.getState().disabledExtensions).toEqual(['docx', 'log']);
    const misc = document.querySelector("[data-vn-ext-category='Misc']")!;
    expect(misc.querySelector("[data-vn-ext-chip='xyz']")?.tagName).toBe('SPAN');

    const group = screen.getByRole('switch', { name: /Documents/ });
    expect(group.getAttribute('aria-checked')).toBe('mixed');
    fireEvent.click(group);
    await act(() => flush(10));
    expect(backend.callsOf('set_disabled_extensions').at(-1)).toEqual({ extensions: ['docx', 'log', 'pdf', 'txt'] });
  });

  it('hides the categories without a match for "mp"', async () => {
    renderWithStore(<FileTypesTab />);
    await act(() => flush(10));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search file types' }), { target: { value: 'mp' } });
    expect(Array.from(document.querySelectorAll('[data-vn-ext-category]')).map((c) => c.getAttribute('data-vn-ext-category'))).toEqual(['Images', 'Audio', 'Video']);
    expect(document.querySelector("[data-vn-ext-category='Video']")?.textContent).toContain('.mp4');
    expect(document.querySelectorAll('[data-vn-ext-chip]')).toHaveLength(3);
  });
});
