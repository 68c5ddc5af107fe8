import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult, Settings } from '../backend';
import { DEFAULT_SETTINGS } from '../store/appStore';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { defaultFilters } from '../theme/theme';
import { IndexingNoticeFeed } from './indexingNotice';
import { chatLayout, previewLayout, rightPanel } from './overlayLayout';
import { PIPELINE_POLL_MS, SearchOverlay } from './SearchOverlay';

const row = (id: number, extra: Partial<SearchResult> = {}): SearchResult => ({
  file_id: id,
  file_path: `/docs/f${id}.txt`,
  filename: `f${id}.txt`,
  extension: 'txt',
  chunk_text: `passage ${id}`,
  chunk_index: 0,
  score: 1,
  match_type: 'content',
  ...extra,
});

describe('the overlay layout', () => {
  it.each([
    // width, preview kind, pane width, column shift, chat mode, chat width
    [2560, 'static', 600, 0, 'side', 440],
    [1920, 'static', 584, 0, 'side', 440],
    [1440, 'dynamic', 700, -356, 'side', 352],
    [1280, 'dynamic', 540, -276, 'narrow', 440],
    [1000, 'none', 360, 0, 'narrow', 440],
  ] as const)('at %i pixels', (w, kind, width, shift, chatMode, chatWidth) => {
    expect(previewLayout(w)).toMatchObject({ kind, width, shift });
    expect(chatLayout(w, 1000)).toMatchObject({ mode: chatMode, width: chatWidth });
  });

  it('puts the static pane 12 pixels right of the column and the side chat 12 pixels left of it', () => {
    expect(previewLayout(2560).left).toBe(2560 / 2 + 340 + 12);
    const chat = chatLayout(2560, 1000);
    expect(chat.left + chat.width).toBe(2560 / 2 - 340 - 12);
    expect([chat.top, chat.height]).toEqual([120, 700]);
  });

  const state = { rowCount: 3, selected: 0, previewClosed: false, commandMode: false, pinnedCount: 0, chatOpen: false, chatUsable: true };
  it.each([
    ['a selected row previews', 2560, {}, { show: 'preview', switcher: false, separateChat: false }],
    ['a closed pane stays closed', 2560, { previewClosed: true }, { show: null }],
    ['command mode hides the preview', 2560, { commandMode: true }, { show: null }],
    ['pinned tabs preview without rows', 2560, { rowCount: 0, pinnedCount: 2 }, { show: 'preview' }],
    ['the static chat is its own panel', 1920, { chatOpen: true }, { show: 'preview', separateChat: true }],
    ['the dynamic chat takes the place, with the switch', 1440, { chatOpen: true }, { show: 'chat', switcher: true }],
    ['an unusable chat takes nothing', 1440, { chatOpen: true, chatUsable: false }, { show: 'preview', switcher: false }],
    ['no room, no pane', 1000, {}, { show: null }],
  ] as const)('%s', (_name, w, patch, expected) => {
    expect(rightPanel({ ...state, ...patch, layout: previewLayout(w) }, 1000)).toMatchObject(expected);
  });

  it('moves a shared right-hand panel down under the switch', () => {
    const shared = rightPanel({ ...state, chatOpen: true, layout: previewLayout(1440) }, 1000);
    const alone = rightPanel({ ...state, layout: previewLayout(1440) }, 1000);
    expect([shared.top - alone.top, alone.height - shared.height, alone.height]).toEqual([46, 46, 840]);
  });
});

describe('the indexing notice', () => {
  afterEach(() => vi.useRealTimers());

  it('updates at most every 700 ms with the latest record and clears 1500 ms after the end', () => {
    vi.useFakeTimers();
    const shown: Array<number | null> = [];
    const feed = new IndexingNoticeFeed((n) => shown.push(n ? n.done : null));
    for (let i = 1; i <= 15; i++) {
      feed.push({ stage: 'extracting', files_processed: i, files_total: 100 });
      vi.advanceTimersByTime(100);
    }
    // 1.5 s of events every 100 ms: the first at once, then one per 700 ms with the newest
    // that had arrived.
    expect(shown).toEqual([1, 7, 14]);
    feed.push({ stage: 'complete', files_processed: 100, files_total: 100 });
    // The end cancels the update that was still due; the notice stays until it clears.
    vi.advanceTimersByTime(1499);
    expect(shown).toEqual([1, 7, 14]);
    vi.advanceTimersByTime(1);
    expect(shown.at(-1)).toBeNull();
  });

  it('keeps the notice when a pass starts again before the clear', () => {
    vi.useFakeTimers();
    const shown: Array<number | null> = [];
    const feed = new IndexingNoticeFeed((n) => shown.push(n ? n.done : null));
    feed.push({ stage: 'extracting', files_processed: 1, files_total: 2 });
    feed.push({ stage: 'stopped' });
    vi.advanceTimersByTime(1000);
    feed.push({ stage: 'discovering', files_processed: 0, files_total: 0 });
    vi.advanceTimersByTime(5000);
    expect(shown).toEqual([1, 0]);
    feed.dispose();
  });
});

describe('the search overlay', () => {
  let backend: FakeBackend;
  const settings = (patch: Partial<Settings> = {}): Settings => ({ ...DEFAULT_SETTINGS, ...patch });

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend = new FakeBackend('search')
      .answer('get_settings', settings())
      .answer('get_performance_profile', { profile: 'balanced', features: {} })
      .answer('get_app_mode', 'active')
      .answer('get_search_prefs', null)
      .answer('set_search_prefs', null)
      .answer('get_stats', { file_count: 4, chunk_count: 4, folder_count: 1, index_size_bytes: 1, last_indexed: null })
      .answer('get_search_history', [])
      .answer('get_recent_files', { files: [], total: 0 })
      .answer('get_folders', [])
      .answer('get_extension_counts', [])
      .answer('list_views', [])
      .answer('is_pipeline_ready', true)
      .answer('take_pending_service_query', null)
      .answer('analyze_query', { intent: 'any', suggested_extensions: [] })
      .answer('open_file', null)
      .answer('dismiss_overlay', null)
      .install();
  });

  const input = () => screen.getByPlaceholderText('What are you looking for?') as HTMLInputElement;
  const rowNames = () => Array.from(document.querySelectorAll('[data-vn-result-row] [data-vn-row-name]')).map((e) => e.textContent);
  const type = (text: string) => fireEvent.change(input(), { target: { value: text } });
  const enter = (mods: Partial<Record<'shiftKey' | 'altKey', boolean>> = {}) => fireEvent.keyDown(input(), { key: 'Enter', ...mods });

  async function mount(mode = 'keyword', state = {}) {
    const view = renderWithStore(<SearchOverlay />, { filters: { ...defaultFilters(), mode }, ...state });
    await act(async () => flush(10));
    return view;
  }
  async function settle(ms = 0) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, ms));
      await flush(10);
    });
  }

  it('shows the Enter hint and no rows while typing, searches on Enter, then opens and dismisses', async () => {
    backend.answer('search', [row(1), row(2)]);
    await mount();
    type('lease');
    await settle(20);
    expect(screen.getByText('to search')).toBeTruthy();
    expect(backend.callsOf('search')).toHaveLength(0);
    expect(rowNames()).toEqual([]);
    enter();
    await settle();
    expect(backend.callsOf('search').map((c) => c.query)).toEqual(['lease']);
    expect(rowNames()).toEqual(['f1.txt', 'f2.txt']);
    expect(document.querySelector('[data-vn-result-count]')?.textContent).toBe('2 results');
    expect(document.querySelector('[data-vn-enter-hint]')).toBeNull();
    enter();
    await settle();
    expect(backend.callsOf('open_file')).toEqual([{ path: '/docs/f1.txt' }]);
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(1);
    expect(backend.callsOf('search')).toHaveLength(1);
  });

  it.each([
    ['Shift keeps the overlay by default', 'shift', { shiftKey: true }, 0],
    ['Alt does not, by default', 'shift', { altKey: true }, 1],
    ['Alt keeps it when the setting says "alt"', 'alt', { altKey: true }, 0],
  ] as const)('%s', async (_name, modifier, mods, dismissals) => {
    backend.answer('get_settings', settings({ keep_open_modifier: modifier })).answer('search', [row(1)]);
    await mount();
    type('lease');
    enter();
    await settle();
    enter(mods);
    await settle();
    expect(backend.callsOf('open_file')).toHaveLength(1);
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(dismissals);
  });

  it('stays when the open fails', async () => {
    backend.answer('search', [row(1)]).fail('open_file', 'no application');
    await mount();
    type('lease');
    enter();
    await settle();
    enter();
    await settle();
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(0);
    expect(rowNames()).toEqual(['f1.txt']);
  });

  it('empties the list on one more character until Enter again', async () => {
    backend.answer('search', [row(1)]);
    await mount();
    type('lease');
    enter();
    await settle();
    type('leases');
    await settle();
    expect(rowNames()).toEqual([]);
    expect(document.querySelector('[data-vn-status-line]')).toBeNull();
    expect(screen.getByText('to search')).toBeTruthy();
  });

  it('re-runs a committed search 80 ms after a filter change, and never an uncommitted one', async () => {
    backend.answer('search', [row(1)]);
    const { store } = await mount();
    type('lease');
    enter();
    await settle();
    act(() => store.getState().setFilter('sizeMin', 1024));
    await settle(40);
    expect(backend.callsOf('search')).toHaveLength(1);
    await settle(60);
    expect(backend.callsOf('search').map((c) => c.filters.sizeMin)).toEqual([null, 1024]);
    // The mode is not part of the signature: its own rule re-runs once, in the next turn.
    act(() => store.getState().setFilter('mode', 'keyword'));
    await settle(100);
    expect(backend.callsOf('search')).toHaveLength(2);
    type('leasex');
    act(() => store.getState().setFilter('sizeMin', 2048));
    await settle(120);
    expect(backend.callsOf('search')).toHaveLength(2);
  });

  it('drops a delayed search that an edit overtook', async () => {
    backend.answer('search', [row(1)]);
    const { store } = await mount();
    type('lease');
    enter();
    await settle();
    act(() => store.getState().setFilter('sizeMin', 1024));
    type('lease ');
    await settle(120);
    expect(backend.callsOf('search')).toHaveLength(1);
    // Enter, then an edit before the next turn of the event loop: the search never runs.
    type('other');
    act(() => {
      enter();
      type('other2');
    });
    await settle(20);
    expect(backend.callsOf('search')).toHaveLength(1);
    expect(rowNames()).toEqual([]);
  });

  it('shows the keyword rows under the rotating phrase, then the full rows', async () => {
    const full = deferred<SearchResult[]>();
    backend.answerOnce('search', [row(1, { match_type: 'keyword' })]).answerOnce('search', () => full.promise);
    await mount('hybrid');
    type('budget');
    enter();
    await settle();
    expect(backend.callsOf('search').map((c) => c.filters.mode)).toEqual(['keyword', 'hybrid']);
    expect(rowNames()).toEqual(['f1.txt']);
    const status = document.querySelector('[data-vn-status-line]')!;
    expect(status.textContent).toMatch(/^1 result·/);
    expect(status.querySelector('[data-vn-rotating-phrase]')?.textContent).toMatch(/Searching…|Reading your files…|Checking meaning as well as words…|Finding more…/);
    await act(async () => {
      full.resolve([row(2), row(1)]);
      await flush(10);
    });
    expect(rowNames()).toEqual(['f2.txt', 'f1.txt']);
    expect(document.querySelector('[data-vn-result-count]')?.textContent).toBe('2 results');
  });

  it('searches a handed-over service text trimmed on show, and ignores a blank one', async () => {
    backend.answer('search', [row(1)]);
    const { store } = await mount();
    backend.answerOnce('take_pending_service_query', '   ');
    await act(async () => {
      backend.emit('overlay-shown', null);
      await flush(10);
    });
    expect(backend.callsOf('search')).toHaveLength(0);
    backend.answerOnce('take_pending_service_query', '  quarterly report \n');
    await act(async () => {
      backend.emit('overlay-shown', null);
      await flush(10);
    });
    expect(backend.callsOf('search').map((c) => c.query)).toEqual(['quarterly report']);
    expect(store.getState().query).toBe('quarterly report');
    // Every show refreshes what the overlay reads.
    expect(backend.callsOf('get_search_prefs').length).toBeGreaterThanOrEqual(3);
  });

  it('polls the pipeline every 3 s until it is ready, failures counting as not ready', async () => {
    vi.useFakeTimers();
    backend.failOnce('is_pipeline_ready', 'starting').answerOnce('is_pipeline_ready', false).answer('is_pipeline_ready', true);
    const { store } = renderWithStore(<SearchOverlay />);
    await act(async () => flush(10));
    expect(backend.callsOf('is_pipeline_ready')).toHaveLength(1);
    expect(store.getState().modelStatus).toBe('loading');
    await act(async () => {
      vi.advanceTimersByTime(PIPELINE_POLL_MS);
      await flush(10);
    });
    expect(backend.callsOf('is_pipeline_ready')).toHaveLength(2);
    await act(async () => {
      vi.advanceTimersByTime(PIPELINE_POLL_MS);
      await flush(10);
    });
    expect(store.getState().modelStatus).toBe('ready');
    await act(async () => {
      vi.advanceTimersByTime(PIPELINE_POLL_MS * 3);
      await flush(10);
    });
    expect(backend.callsOf('is_pipeline_ready')).toHaveLength(3);
    // "model-status" payloads outside the four states are ignored.
    act(() => backend.emit('model-status', 'warming'));
    expect(store.getState().modelStatus).toBe('ready');
    act(() => backend.emit('model-status', 'failed'));
    expect(store.getState().modelStatus).toBe('failed');
  });

  it('shows only the paused card in gaming mode, and the column again after Resume', async () => {
    backend.answer('get_app_mode', 'gaming').answer('set_app_mode', 'active');
    await mount();
    expect(screen.getByText('Vantorel is paused')).toBeTruthy();
    expect(screen.queryByPlaceholderText('What are you looking for?')).toBeNull();
    backend.answer('get_app_mode', 'active');
    fireEvent.click(screen.getByText('Resume Vantorel'));
    await settle();
    expect(backend.callsOf('set_app_mode')).toEqual([{ mode: 'active' }]);
    expect(screen.queryByText('Vantorel is paused')).toBeNull();
    expect(input()).toBeTruthy();
  });

  it('says why a relaunch failed and lets the user try again', async () => {
    backend.answer('get_app_mode', 'gaming').fail('plugin:process|restart' as never, 'no permission');
    await mount();
    fireEvent.click(screen.getByText('Restart'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe("Couldn't restart automatically: no permission. Quit from the tray and reopen Vantorel manually.");
    expect((screen.getByText('Restart') as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the performance badge and pauses Ask in performance mode', async () => {
    backend.answer('get_app_mode', 'performance');
    await mount();
    expect(screen.getByText('Performance mode: AI paused')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Ask' }).getAttribute('title')).toBe('Ask your files is paused: switch out of Performance mode to use it');
  });

  it('dismisses on a press and release on the scrim, not on a drag out of the column', async () => {
    await mount();
    const scrim = document.querySelector('[data-vn-overlay]')!;
    fireEvent.mouseDown(input());
    fireEvent.mouseUp(scrim);
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(0);
    fireEvent.mouseDown(scrim);
    fireEvent.mouseUp(scrim);
    await settle();
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(1);
  });

  it('pins results as preview tabs, and an edit removes them', async () => {
    backend.answer('search', [row(1), row(2), row(3)]).answer('get_ocr_words', []);
    window.innerWidth = 2560;
    await mount();
    type('plan');
    enter();
    await settle();
    const named = (n: string) => Array.from(document.querySelectorAll('[data-vn-row-name]')).find((e) => e.textContent === n)!;
    fireEvent.click(named('f1.txt'), { ctrlKey: true });
    fireEvent.click(named('f3.txt'), { ctrlKey: true });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['f1.txt×', 'f3.txt×'].map((s) => s.replace('×', '')));
    fireEvent.click(named('f3.txt'), { ctrlKey: true });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['f1.txt']);
    type('plans');
    await settle();
    expect(screen.queryAllByRole('tab')).toEqual([]);
  });
});
