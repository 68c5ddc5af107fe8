import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FolderRecord, SearchHistoryRow, SearchResult, Settings } from '../backend';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { createAppStore, sameFolderSet } from './appStore';
import { CHAT_TABS_KEY } from './chatTabs';
import { defaultFilters } from '../theme/theme';

function result(id: number, filename: string, extra: Partial<SearchResult> = {}): SearchResult {
  return {
    file_id: id,
    file_path: `/docs/${filename}`,
    filename,
    extension: filename.split('.').pop() ?? '',
    chunk_text: 'text',
    score: 1,
    match_type: 'content',
    ...extra,
  };
}

function folder(path: string, id = 1): FolderRecord {
  return {
    id,
    path,
    enabled: true,
    priority: 0,
    last_scan: null,
    file_count: 0,
    schedule_interval: 0,
    transcribe_audio: false,
    analyze_video: false,
    max_media_minutes: 30,
    active_hours_start: null,
    active_hours_end: null,
    indexing_in_progress: false,
    watcher_enabled: true,
    scheduled_at: null,
    fully_indexed_at: null,
    scope: 'picked',
  };
}

const SAVED_SETTINGS: Settings = {
  theme: 'dark',
  hotkey: 'Ctrl+Alt+K',
  hotkey_secondary: '',
  keep_open_modifier: 'shift',
  launch_at_startup: false,
  watcher_enabled: true,
  model_path: null,
  show_advanced: false,
  auto_report: null,
};

let backend: FakeBackend;
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  backend = new FakeBackend().install();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  warn.mockRestore();
  error.mockRestore();
});

const logged = (spy: ReturnType<typeof vi.spyOn>) => spy.mock.calls.map((c: unknown[]) => String(c[0]));

describe('loading with a time-out and retries', () => {
  it('waits 600, 1200, 1800 and 2400 ms between five attempts, then gives up and keeps the state', async () => {
    vi.useFakeTimers();
    const store = createAppStore();
    backend.fail('get_folders', 'db locked');
    const done = store.getState().loadFolders();
    await vi.advanceTimersByTimeAsync(0);
    const attemptsAt = (ms: number) => backend.callsOf('get_folders').length === ms;
    expect(attemptsAt(1)).toBe(true);
    for (const [wait, attempts] of [
      [599, 1],
      [1, 2],
      [1199, 2],
      [1, 3],
      [1800, 4],
      [2400, 5],
    ] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      expect(backend.callsOf('get_folders')).toHaveLength(attempts);
    }
    expect(await done).toBe(false);
    expect(store.getState().foldersLoaded).toBe(false);
    expect(logged(warn)).toContain('Failed to load folders (attempt 1/5):');
    expect(logged(warn)).toContain('Failed to load folders (attempt 5/5):');
    expect(logged(error)).toContain('Gave up loading folders after 5 attempts.');
  });

  it('times out a silent back end after 8000 ms and drops its late answer', async () => {
    vi.useFakeTimers();
    const store = createAppStore();
    const late = deferred<unknown>();
    backend.answerOnce('get_stats', () => late.promise as never);
    backend.answer('get_stats', { file_count: 2, chunk_count: 5, folder_count: 1, index_size_bytes: 10, last_indexed: null });
    const done = store.getState().loadStats();
    await vi.advanceTimersByTimeAsync(8000);
    expect(warn.mock.calls[0][1]).toEqual(new Error('stats: timed out after 8000ms (backend blocked?)'));
    late.resolve({ file_count: 99, chunk_count: 0, folder_count: 0, index_size_bytes: 0, last_indexed: null });
    await vi.advanceTimersByTimeAsync(600);
    expect(await done).toBe(true);
    expect(store.getState().stats?.file_count).toBe(2);
  });

  it('drops malformed folder rows and keeps the good ones', async () => {
    const store = createAppStore();
    backend.answer('get_folders', [folder('/a'), { path: 7 }] as unknown as FolderRecord[]);
    expect(await store.getState().loadFolders()).toBe(true);
    expect(store.getState().folders.map((f) => f.path)).toEqual(['/a']);
    expect(store.getState().foldersLoaded).toBe(true);
  });

  it('keeps history rows in the back end\'s shape, with the search mode under mode', async () => {
    const store = createAppStore();
    const row = {
      created_at: '2025-01-01T00:00:00+00:00',
      id: 3,
      mode: 'hybrid',
      query: 'invoice',
      result_count: 2,
      search_time_ms: 12,
    };
    const older = { id: 2, query: 'tax', search_mode: 'keyword' };
    backend.answer('get_search_history', [row, older] as unknown as SearchHistoryRow[]);
    expect(await store.getState().loadSearchHistory()).toBe(true);
    expect(store.getState().searchHistory).toEqual([row]);
  });

  it('applies the saved theme when settings load', async () => {
    const store = createAppStore();
    backend.answer('get_settings', SAVED_SETTINGS);
    await store.getState().loadSettings();
    expect(store.getState().settingsLoaded).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem('vn:theme')).toBe('dark');
  });
});

describe('searching', () => {
  it('shows keyword rows first, refining, then the full rows', async () => {
    const store = createAppStore();
    const keyword = deferred<SearchResult[]>();
    const full = deferred<SearchResult[]>();
    backend.answerOnce('search', () => keyword.promise);
    backend.answerOnce('search', () => full.promise);
    const run = store.getState().performSearch('  lease ');
    expect(store.getState()).toMatchObject({ isSearching: true, isRefining: false, resultsForQuery: null });
    keyword.resolve([result(1, 'kw.txt')]);
    await flush();
    expect(store.getState()).toMatchObject({ isSearching: false, isRefining: true, resultsForQuery: 'lease' });
    expect(store.getState().results.map((r) => r.filename)).toEqual(['kw.txt']);
    full.resolve([result(2, 'full.txt'), result(1, 'kw.txt')]);
    await run;
    expect(store.getState()).toMatchObject({ isSearching: false, isRefining: false });
    expect(store.getState().results.map((r) => r.filename)).toEqual(['full.txt', 'kw.txt']);
    const [first, second] = backend.callsOf('search');
    expect(first).toMatchObject({ query: '  lease ', topK: 50, filters: { mode: 'keyword' } });
    expect(second).toMatchObject({ topK: 50, filters: { mode: 'hybrid' } });
  });

  it('lets a newer query and a cleared box beat a search in flight', async () => {
    const store = createAppStore();
    const old = deferred<SearchResult[]>();
    backend.answerOnce('search', () => old.promise);
    backend.answer('search', ({ query }) => [result(5, `${query}.txt`)]);
    store.getState().setFilter('mode', 'keyword');
    const first = store.getState().performSearch('old');
    await store.getState().performSearch('new');
    old.resolve([result(9, 'stale.txt')]);
    await first;
    expect(store.getState().results.map((r) => r.filename)).toEqual(['new.txt']);

    const inFlight = deferred<SearchResult[]>();
    backend.answerOnce('search', () => inFlight.promise);
    const third = store.getState().performSearch('again');
    store.getState().clearSearch();
    inFlight.resolve([result(3, 'late.txt')]);
    await third;
    expect(store.getState()).toMatchObject({ query: '', results: [], isSearching: false, resultsForQuery: null });
  });

  it('skips the full pass when the keyword pass fails, keeping the earlier rows shown and saying why', async () => {
    const store = createAppStore();
    backend.answerOnce('search', [result(1, 'kept.txt')]);
    backend.answerOnce('search', [result(1, 'kept.txt')]);
    await store.getState().performSearch('first');
    // A re-run of the same words (a filter change) that fails keeps the rows they answer.
    backend.failOnce('search', 'mode_blocked:gaming');
    await store.getState().performSearch('first');
    expect(backend.callsOf('search')).toHaveLength(3);
    expect(store.getState().results.map((r) => r.filename)).toEqual(['kept.txt']);
    expect(store.getState()).toMatchObject({ isSearching: false, isRefining: false, resultsForQuery: 'first' });
    expect(logged(error)).toContain('Search failed:');
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([['warning', 'Search failed: mode_blocked:gaming']]);

    // The keyword rows of a search whose full pass fails stay, as the answer to its words.
    backend.answerOnce('search', [result(2, 'keyword.txt')]);
    backend.failOnce('search', 'engine busy');
    await store.getState().performSearch(' second ');
    expect(store.getState().results.map((r) => r.filename)).toEqual(['keyword.txt']);
    expect(store.getState().resultsForQuery).toBe('second');
  });

  it('keeps results as the back end words them: relevance as a word, an unusable score as null', async () => {
    const store = createAppStore();
    store.getState().setFilter('mode', 'keyword');
    const row = result(1, 'a.pdf', { relevance: 'high', score: null, matching_locations: ['{"type":"page","value":2}'], indexed_at: '2026-05-01T10:00:00Z' });
    backend.answer('search', [row, { ...row, file_id: 'x' } as never]);
    await store.getState().performSearch('budget');
    expect(store.getState().results).toEqual([row]);
  });

  it('answers a blank query without asking the back end', async () => {
    const store = createAppStore();
    await store.getState().performSearch('   ');
    expect(backend.calls).toHaveLength(0);
    expect(store.getState().resultsForQuery).toBe('');
  });
});

describe('filters and saved filters', () => {
  it('stores the mode "ask" as "hybrid" and saves only once the saved filters were read', async () => {
    const store = createAppStore();
    backend.answer('set_search_prefs', null);
    store.getState().setFilter('mode', 'ask');
    expect(store.getState().filters.mode).toBe('hybrid');
    await flush();
    expect(backend.callsOf('set_search_prefs')).toHaveLength(0);

    backend.answer('get_search_prefs', JSON.stringify({ mode: 'ask', fileTypes: ['pdf'] }));
    await store.getState().loadSearchPrefs();
    expect(store.getState().filters).toMatchObject({ mode: 'hybrid', fileTypes: ['pdf'], dateField: 'modified' });
    store.getState().setFilter('fileTypes', ['pdf', 'docx']);
    await flush();
    expect(JSON.parse(backend.callsOf('set_search_prefs')[0].prefs)).toMatchObject({ fileTypes: ['pdf', 'docx'] });
  });

  it('shows a refused save and keeps the unsaved filters through the next load', async () => {
    const store = createAppStore();
    backend.answer('get_search_prefs', JSON.stringify({ mode: 'keyword' }));
    await store.getState().loadSearchPrefs();
    backend.fail('set_search_prefs', 'search_prefs too large');
    const many = Array.from({ length: 900 }, (_, i) => `pattern-${i}`);
    store.getState().setFilter('excludePatterns', many);
    await flush(10);
    const toasts = store.getState().toasts;
    expect(toasts).toHaveLength(1);
    expect(toasts[0].kind).toBe('warning');
    expect(toasts[0].message).toContain('search_prefs too large');

    await store.getState().loadSearchPrefs();
    expect(store.getState().filters.excludePatterns).toEqual(many);
    expect(store.getState().filters.mode).toBe('keyword');
  });

  const invalid = [
    ['not JSON', '{oops'],
    ['a list', '["pdf"]'],
    ['a file-type text instead of a list', '{"fileTypes":"pdf"}'],
    ['a size as text', '{"sizeMin":"1024"}'],
    ['a GPS answer of its own', '{"hasGps":"maybe"}'],
    ['a number among the folders', '{"scopes":["/a",3]}'],
  ] as const;

  it.each(invalid)('refuses a saved view with %s', (_name, text) => {
    const store = createAppStore();
    store.getState().setFilter('sizeMax', 99);
    const before = JSON.stringify(store.getState().filters);
    store.getState().applySavedView({ id: 1, name: 'v', filters_json: text, created_at: '' });
    expect(JSON.stringify(store.getState().filters)).toBe(before);
    expect(logged(error)).toContain('Saved view has invalid filters_json:');
  });

  it.each(invalid)('ignores saved prefs with %s, and saves the next change over them', async (_name, text) => {
    const store = createAppStore();
    backend.answer('get_search_prefs', text).answer('set_search_prefs', null);
    await store.getState().loadSearchPrefs();
    expect(store.getState().filters).toEqual(defaultFilters());
    store.getState().setFilter('fileTypes', ['md']);
    await flush();
    expect(JSON.parse(backend.callsOf('set_search_prefs')[0].prefs)).toMatchObject({ fileTypes: ['md'] });
  });

  it('applies a valid view, leaving out keys the filters do not have', () => {
    const store = createAppStore();
    store.getState().applySavedView({ id: 1, name: 'v', filters_json: '{"mode":"exact","sizeMin":5,"colour":"red"}', created_at: '' });
    expect(store.getState().filters).toEqual({ ...defaultFilters(), mode: 'exact', sizeMin: 5 });
  });
});

describe('writes never replace real settings with placeholders', () => {
  it.each([
    [
      'updateSettings',
      (s: ReturnType<typeof createAppStore>) => s.getState().updateSettings({ theme: 'light' }),
      "Couldn't reach your saved settings. Change not applied. Please retry.",
    ],
    [
      'setSearchHotkey',
      (s: ReturnType<typeof createAppStore>) => s.getState().setSearchHotkey('secondary', 'Ctrl+K'),
      "Couldn't reach your saved settings. Hotkey not changed. Please retry.",
    ],
    [
      'toggleExtension',
      (s: ReturnType<typeof createAppStore>) => s.getState().toggleExtension('pdf'),
      "Couldn't reach your file-type settings. Change not applied. Please retry.",
    ],
  ])('%s with an unreachable back end writes nothing and says so', async (_name, act, text) => {
    vi.useFakeTimers();
    const store = createAppStore();
    backend.fail('get_settings', 'unreachable').fail('get_disabled_extensions', 'unreachable');
    const done = act(store);
    await vi.advanceTimersByTimeAsync(60000);
    await done;
    const writes = backend.calls.filter((c) => !c.cmd.startsWith('get_'));
    expect(writes).toEqual([]);
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([['error', text]]);
  });

  it('sends only the changed keys, one write at a time, so two quick changes both stay', async () => {
    const store = createAppStore();
    backend.answer('get_settings', SAVED_SETTINGS);
    await store.getState().loadSettings();
    const first = deferred<null>();
    backend.answerOnce('update_settings', () => first.promise);
    backend.answer('update_settings', null);
    const a = store.getState().updateSettings({ theme: 'light' });
    const b = store.getState().updateSettings({ launch_at_startup: true });
    await flush();
    expect(backend.callsOf('update_settings')).toEqual([{ settings: { theme: 'light' } }]);
    first.resolve(null);
    await Promise.all([a, b]);
    expect(backend.callsOf('update_settings')).toEqual([
      { settings: { theme: 'light' } },
      { settings: { launch_at_startup: true } },
    ]);
    expect(store.getState().settings).toMatchObject({ theme: 'light', launch_at_startup: true, hotkey: 'Ctrl+Alt+K' });
    expect(document.documentElement.classList.contains('light')).toBe(true);
  });

  it('keeps the old settings when a write fails', async () => {
    const store = createAppStore();
    backend.answer('get_settings', SAVED_SETTINGS).fail('update_settings', 'disk full');
    await store.getState().loadSettings();
    await store.getState().updateSettings({ theme: 'light' });
    expect(store.getState().settings.theme).toBe('dark');
    expect(logged(error)).toContain('Failed to update settings:');
  });

  it('keeps the primary hot key when the backup is cleared', async () => {
    const store = createAppStore();
    backend.answer('get_settings', { ...SAVED_SETTINGS, hotkey_secondary: 'Ctrl+Shift+K' });
    backend.answer('update_hotkeys', { primary: 'Ctrl+Alt+K', secondary: '' });
    await store.getState().loadSettings();
    await store.getState().setSearchHotkey('secondary', '');
    expect(backend.callsOf('update_hotkeys')).toEqual([{ primary: 'Ctrl+Alt+K', secondary: null }]);
    expect(store.getState().settings).toMatchObject({ hotkey: 'Ctrl+Alt+K', hotkey_secondary: '' });
  });

  it('makes two quick type-chip clicks both stick', async () => {
    const store = createAppStore();
    backend.answer('get_disabled_extensions', ['exe']);
    await store.getState().loadDisabledExtensions();
    const slow = deferred<null>();
    backend.answerOnce('set_disabled_extensions', () => slow.promise);
    backend.answer('set_disabled_extensions', null);
    const a = store.getState().toggleExtension('pdf');
    const b = store.getState().toggleExtension('exe');
    await flush();
    expect(backend.callsOf('set_disabled_extensions')).toHaveLength(1);
    slow.resolve(null);
    await Promise.all([a, b]);
    expect(backend.callsOf('set_disabled_extensions')).toEqual([
      { extensions: ['exe', 'pdf'] },
      { extensions: ['pdf'] },
    ]);
    expect(store.getState().disabledExtensions).toEqual(['pdf']);
  });

  it('reloads the list when a whole-list write fails', async () => {
    const store = createAppStore();
    backend.answer('get_disabled_extensions', ['exe']).fail('set_disabled_extensions', 'db locked');
    await store.getState().loadDisabledExtensions();
    await store.getState().setDisabledExtensions(['exe', 'iso']);
    expect(store.getState().disabledExtensions).toEqual(['exe']);
  });
});

describe('global listeners', () => {
  it.each([
    [1, 'Resumed indexing 1 folder interrupted last session.'],
    [3, 'Resumed indexing 3 folders interrupted last session.'],
  ])('tells about %i resumed folder(s)', async (count, text) => {
    const store = createAppStore();
    await store.getState().installGlobalListeners();
    await store.getState().installGlobalListeners();
    backend.emit('indexing-resumed-on-launch', count);
    expect(store.getState().toasts.map((t) => [t.kind, t.message, t.duration])).toEqual([['info', text, 6000]]);
  });

  it('says nothing for 0 and ignores unknown modes', async () => {
    const store = createAppStore();
    await store.getState().installGlobalListeners();
    backend.emit('indexing-resumed-on-launch', 0);
    backend.emit('app-mode', 'gaming');
    backend.emit('app-mode', 'turbo' as never);
    expect(store.getState().toasts).toEqual([]);
    expect(store.getState().appMode).toBe('gaming');
  });

  it('reads the mode again once it listens, so a switch made before that is not missed', async () => {
    const store = createAppStore();
    backend.answer('get_app_mode', 'active');
    await store.getState().loadAppMode();
    // Switched while the page was still setting up its listener: the event reached no one.
    backend.answer('get_app_mode', 'gaming');
    await store.getState().installGlobalListeners();
    await flush();
    expect(store.getState().appMode).toBe('gaming');
  });

  it('keeps the mode of an event that overtakes a read in flight', async () => {
    const store = createAppStore();
    const reply = deferred<string>();
    backend.answer('get_app_mode', (() => reply.promise) as never);
    await store.getState().installGlobalListeners();
    const read = store.getState().loadAppMode();
    backend.emit('app-mode', 'gaming');
    reply.resolve('active');
    await read;
    await flush();
    expect(store.getState().appMode).toBe('gaming');
  });

  it('keeps the background task and copies progress only for the task it holds', async () => {
    const store = createAppStore();
    backend.answer('get_background_task', null);
    const off = await store.getState().initBackgroundTaskBus();
    backend.emit('task-state', { key: 'find_duplicates', done: 0, total: 10, current: null, started_at_ms: 1 });
    backend.emit('task-progress', { key: 'model_reload', done: 5, total: 9 });
    backend.emit('task-progress', { key: 'find_duplicates', done: 4, total: 10, current: 'a.pdf' });
    expect(store.getState().backgroundTask).toMatchObject({ key: 'find_duplicates', done: 4, current: 'a.pdf' });
    backend.emit('task-state', null);
    expect(store.getState().backgroundTask).toBeNull();
    off();
    expect(backend.listenerCount('task-state')).toBe(0);
  });
});

describe('chat tabs', () => {
  it('reuses an empty last tab and refuses a sixth', () => {
    const store = createAppStore();
    const first = store.getState().createChatTab();
    expect(store.getState().createChatTab()).toBe(first);
    for (let i = 0; i < 4; i++) {
      store.getState().createChatTab([{ fileId: i, filename: `f${i}.pdf` }]);
    }
    expect(store.getState().chatTabs).toHaveLength(5);
    expect(store.getState().createChatTab([{ fileId: 9, filename: 'x.pdf' }])).toBeNull();
    expect(store.getState().chatTabs).toHaveLength(5);
  });

  it('names a tab after its documents', () => {
    const store = createAppStore();
    const docs = [1, 2, 3].map((i) => ({ fileId: i, filename: `doc${i}.pdf` }));
    store.getState().createChatTab(docs);
    store.getState().createChatTab(docs.slice(0, 1));
    expect(store.getState().chatTabs.map((t) => t.title)).toEqual(['doc1.pdf +2', 'doc1.pdf']);
  });

  it('activates the tab before the active third of four when it closes, and cancels its answer', async () => {
    const store = createAppStore();
    backend.answer('cancel_chat_job', null).answer('delete_chat_conversation', null);
    const ids = [1, 2, 3, 4].map((i) => store.getState().createChatTab([{ fileId: i, filename: `${i}.pdf` }])!);
    store.getState().setActiveChatTab(ids[2]);
    store.getState().setTabStreaming(ids[2], true, 'qa-7');
    const conversation = store.getState().chatTabs[2].conversationId;
    await store.getState().closeChatTab(ids[2]);
    expect(store.getState().activeChatTabId).toBe(ids[1]);
    expect(backend.callsOf('cancel_chat_job')).toEqual([{ jobId: 'qa-7', conversationId: conversation }]);
    expect(backend.callsOf('delete_chat_conversation')).toEqual([{ conversationId: conversation }]);
  });

  // The back end's settings as a fake keeps them: get_settings reads what update_settings wrote.
  function keptSettings(initial = '') {
    let chatTabs = initial;
    backend
      .answer('get_settings', () => ({ ...SAVED_SETTINGS, chat_tabs: chatTabs }))
      .answer('update_settings', (args) => {
        if (typeof args.settings.chat_tabs === 'string') chatTabs = args.settings.chat_tabs;
        return null;
      });
    return { text: () => chatTabs };
  }
  const loaded = async () => {
    const store = createAppStore();
    await store.getState().loadSettings();
    await flush();
    return store;
  };

  it('keeps the tabs through the back end across a restart, without their messages or local storage', async () => {
    const kept = keptSettings();
    const store = await loaded();
    const id = store.getState().createChatTab([{ fileId: 1, filename: 'tax return.pdf' }])!;
    store.getState().appendChatMessage(id, { role: 'user', content: 'hi' });
    await flush();
    expect(kept.text()).toContain('tax return.pdf');
    expect(kept.text()).not.toContain('hi');
    const local = Array.from({ length: localStorage.length }, (_, i) => localStorage.getItem(localStorage.key(i)!) ?? '');
    expect(local.some((v) => v.includes('tax return'))).toBe(false);
    const again = (await loaded()).getState();
    expect(again.chatTabs.map((t) => [t.id, t.title, t.messages.length])).toEqual([[id, 'tax return.pdf', 0]]);
    expect(again.activeChatTabId).toBe(id);
  });

  it('writes nothing before the kept tabs are read, and keeps a tab opened meanwhile behind them', async () => {
    const kept = keptSettings(JSON.stringify({ tabs: [{ id: 'tab-1', conversationId: 'conv-1', title: 'old' }], activeChatTabId: 'tab-1' }));
    const store = createAppStore();
    const early = store.getState().createChatTab([{ fileId: 2, filename: 'b.pdf' }])!;
    await flush();
    expect(backend.callsOf('update_settings')).toHaveLength(0);
    await store.getState().loadSettings();
    await flush();
    expect(store.getState().chatTabs.map((t) => t.id)).toEqual(['tab-1', early]);
    expect(store.getState().activeChatTabId).toBe(early);
    expect(JSON.parse(kept.text()).tabs.map((t: { id: string }) => t.id)).toEqual(['tab-1', early]);
  });

  it('carries tabs an older version left in local storage over once and removes them there', async () => {
    localStorage.setItem(CHAT_TABS_KEY, JSON.stringify({ tabs: [{ id: 'tab-9', conversationId: 'conv-9', title: 'legacy' }] }));
    const kept = keptSettings();
    const store = await loaded();
    expect(store.getState().chatTabs.map((t) => t.title)).toEqual(['legacy']);
    expect(localStorage.getItem(CHAT_TABS_KEY)).toBeNull();
    expect(JSON.parse(kept.text()).tabs[0].id).toBe('tab-9');
  });

  it('restores without entries that lack a conversation and fills missing parts', async () => {
    keptSettings(
      JSON.stringify({
        tabs: [{ id: 'tab-1', title: 'lost' }, { id: 'tab-2', conversationId: 'conv-2' }],
        activeChatTabId: 'tab-1',
      }),
    );
    const s = (await loaded()).getState();
    expect(s.chatTabs.map((t) => [t.id, t.conversationId, t.title, t.pinnedDocs])).toEqual([
      ['tab-2', 'conv-2', 'New chat', []],
    ]);
    expect(s.activeChatTabId).toBe('tab-2');
  });

  it('merges the two windows: the other window keeps its tab, a closed tab stays closed', async () => {
    backend.answer('delete_chat_conversation', null);
    const kept = keptSettings();
    const main = await loaded();
    const overlay = await loaded();
    const mine = main.getState().createChatTab([{ fileId: 1, filename: 'main.pdf' }])!;
    await flush();
    const theirs = overlay.getState().createChatTab([{ fileId: 2, filename: 'overlay.pdf' }])!;
    await flush();
    // The main window hears of the overlay's tab with its next settings load.
    await main.getState().loadSettings();
    main.getState().createChatTab([{ fileId: 3, filename: 'second.pdf' }]);
    await flush();
    const stored = () => (JSON.parse(kept.text()) as { tabs: Array<{ id: string; conversationId: string }> }).tabs;
    expect(stored().map((t) => t.id)).toContain(theirs);
    expect(stored().every((t) => t.conversationId.startsWith('conv-'))).toBe(true);
    await main.getState().closeChatTab(mine);
    main.getState().setTabTitle(main.getState().chatTabs[0].id, 'renamed');
    await flush();
    expect(stored().map((t) => t.id)).not.toContain(mine);
    expect(stored().map((t) => t.id)).toContain(theirs);
  });
});

describe('the wizard', () => {
  it('clamps the step to the mode\'s list', async () => {
    const store = createAppStore();
    backend.answer('get_folders', []).answer('get_settings', SAVED_SETTINGS).answer('get_performance_profile', {
      profile: 'lite',
      features: {},
    });
    await store.getState().startOnboarding('revisit');
    store.getState().setOnboardingStep(9);
    expect(store.getState().onboardingStep).toBe(1);
  });

  it('removes only folders that were indexed before the run, even when a queue event reloads the list meanwhile', async () => {
    const store = createAppStore();
    let folders = [folder('/home/u/Old', 1), folder('/home/u/Keep', 2)];
    backend
      .answer('get_folders', () => folders)
      .answer('get_settings', SAVED_SETTINGS)
      .answer('get_performance_profile', { profile: 'lite', features: {} })
      .answer('get_home_folder_roots', [])
      .answer('get_index_queue', [])
      .answer('remove_folder', null)
      .answer('set_setup_completed', null)
      .answer('set_hotkey_gate_setup_complete', null)
      .answer('get_stats', { file_count: 0, chunk_count: 0, folder_count: 0, index_size_bytes: 0, last_indexed: null })
      .answer('add_whole_pc', () => {
        // The drive root joins the list and the queue says so before the wizard goes on.
        folders = [...folders, folder('/', 3)];
        backend.emit('index-queue-state', [
          { path: '/', name: '/', status: 'pending', queued_at_ms: 1, scheduled_at_ms: null, jump: false },
        ]);
        return 1;
      });
    await store.getState().initIndexQueueBus();
    await store.getState().loadFolders();
    await store.getState().startOnboarding('revisit');
    store.getState().updateOnboardingDraft({ scope: 'whole_pc', folders: ['/home/u/Keep'] });
    await store.getState().completeOnboarding();
    expect(backend.callsOf('remove_folder')).toEqual([{ path: '/home/u/Old' }]);
    expect(store.getState()).toMatchObject({ onboardingMode: null, setupCompleted: true, activeView: 'home' });
  });

  it('removes nothing when the draft was seeded before folders loaded', async () => {
    vi.useFakeTimers();
    const store = createAppStore();
    backend
      .fail('get_folders', 'busy')
      .fail('get_settings', 'busy')
      .fail('get_performance_profile', 'busy')
      .answer('set_setup_completed', null)
      .answer('set_hotkey_gate_setup_complete', null)
      .fail('get_stats', 'busy');
    const started = store.getState().startOnboarding('revisit');
    await vi.advanceTimersByTimeAsync(60000);
    await started;
    const done = store.getState().completeOnboarding();
    await vi.advanceTimersByTimeAsync(60000);
    await done;
    expect(backend.callsOf('remove_folder')).toEqual([]);
    expect(logged(error)).toContain('Refusing to remove folders: the wizard draft was seeded before folders hydrated.');
  });
});

describe('sameFolderSet', () => {
  it.each([
    [['/home/u/Docs/'], ['/home/u/Docs'], true],
    [['/home/u/Docs', '/home/u/Pics'], ['/home/u/Pics/', '/home/u/Docs'], true],
    [['C:\\Users\\u\\Docs'], ['C:/Users/u/Docs'], true],
    [['/home/u/Docs'], ['/home/u/docs'], false],
    [[], [], false],
    [['/a'], ['/a', '/b'], false],
  ])('%j and %j: %s', (a, b, same) => {
    expect(sameFolderSet(a, b)).toBe(same);
  });
});
