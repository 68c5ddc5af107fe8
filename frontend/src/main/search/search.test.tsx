import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../../backend';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { ChatPanel, PreviewPane } from '../../components/lazyPanels';
import { MainSearchView } from './MainSearchView';
import { aiGates, reselect, similarRows, sortRows, togglePin } from './searchRows';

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

describe('the order of the rows', () => {
  const rows = [
    row(1, { size_bytes: 300, modified_at: '2026-01-03T00:00:00Z', filename: 'beta.txt' }),
    row(2, { modified_at: null, filename: 'alpha.txt' }),
    row(3, { size_bytes: 100, modified_at: 'garbage', filename: 'Gamma.txt', indexed_at: '2026-02-01T00:00:00Z' }),
    row(4, { size_bytes: 200, modified_at: '2026-01-01T00:00:00Z', filename: 'delta.txt', indexed_at: '2026-03-01T00:00:00Z' }),
  ];
  it.each<[Parameters<typeof sortRows>[1], Parameters<typeof sortRows>[2], number[]]>([
    ['relevance', 'desc', [1, 2, 3, 4]],
    ['size', 'asc', [3, 4, 1, 2]],
    ['size', 'desc', [1, 4, 3, 2]],
    ['date', 'asc', [4, 1, 2, 3]],
    ['date', 'desc', [1, 4, 2, 3]],
    ['name', 'asc', [2, 1, 4, 3]],
    ['indexed', 'desc', [4, 3, 1, 2]],
  ])('by %s %s', (by, dir, ids) => {
    expect(sortRows(rows, by, dir).map((r) => r.file_id)).toEqual(ids);
  });
});

describe('pins and the selection', () => {
  it('ignores an eleventh pin, unpins a pinned row again and keeps the active tab in range', () => {
    let state = { tabs: [] as SearchResult[], active: 0 };
    for (let i = 1; i <= 11; i++) state = togglePin(state.tabs, state.active, row(i));
    expect(state.tabs.map((t) => t.file_id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    state = togglePin(state.tabs, 9, row(10));
    expect([state.tabs.length, state.active]).toEqual([9, 8]);
    expect(togglePin(state.tabs, 0, row(3, { chunk_index: 2 })).tabs).toHaveLength(10);
  });

  it('keeps the selection on the same file when the list changes', () => {
    expect(reselect([row(5), row(2)], 0, 2)).toEqual({ index: 1, fileId: 2 });
    expect(reselect([row(5), row(6)], 4, 2)).toEqual({ index: 1, fileId: 6 });
    expect(reselect([], 3, 2)).toEqual({ index: 0, fileId: null });
  });

  it.each<[string, Parameters<typeof aiGates>[0], string | null, Partial<ReturnType<typeof aiGates>>]>([
    ['lite never offers chat', { profile: 'lite', features: { rag: true } }, 'active', { chatAllowed: false, renameAllowed: false, summariesEnabled: false }],
    ['performance offers it paused', { profile: 'balanced', features: {} }, 'performance', { chatAllowed: true, chatEnabled: false, modeReason: 'performance' }],
    ['an unknown profile allows it', null, null, { chatAllowed: true, chatEnabled: true, modeReason: null }],
    ['a switched-off feature', { profile: 'max', features: { rag: false, rename: true } }, 'active', { chatAllowed: false, renameAllowed: true }],
  ])('%s', (_name, performance, mode, gates) => {
    expect(aiGates(performance, mode)).toMatchObject(gates);
  });

  it('puts the source first in similar mode, hits marked similar without a passage', () => {
    const rows = similarRows([{ file_id: 9, file_path: '/x', filename: 'x', extension: 'txt', score: 0.8 }], row(1));
    expect(rows.map((r) => [r.file_id, r.match_type, r.chunk_text])).toEqual([
      [1, 'source', 'passage 1'],
      [9, 'similar', ''],
    ]);
  });
});

describe('the main search view', () => {
  let backend: FakeBackend;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend = new FakeBackend()
      .answer('get_search_prefs', null)
      .answer('get_stats', { file_count: 4, chunk_count: 4, folder_count: 1, index_size_bytes: 1, last_indexed: null })
      .answer('get_recent_files', { files: [], total: 0 })
      .answer('analyze_query', { intent: 'any', suggested_extensions: [] })
      .answer('set_search_prefs', null)
      .answer('get_ocr_words', [])
      .answer('get_folders', [])
      .answer('get_extension_counts', [])
      .install();
  });

  const rowNamed = (name: string) =>
    Array.from(document.querySelectorAll('[data-vn-row-name]')).find((e) => e.textContent === name)!;
  const rowTexts = () => Array.from(document.querySelectorAll('[data-vn-result-row]')).map((r) => r.querySelector('[data-vn-row-name]')?.textContent);

  async function searched(text: string, rows: SearchResult[]) {
    backend.answer('search', rows);
    const view = renderWithStore(<MainSearchView />, { filters: { ...(await import('../../theme/theme')).defaultFilters(), mode: 'keyword' } });
    await act(async () => flush());
    const input = screen.getByPlaceholderText('What are you looking for?');
    await userEvent.type(input, `${text}{Enter}`);
    await act(async () => flush(10));
    return { ...view, input };
  }

  it('keeps the old rows, uncommitted with the Enter hint, while a new query is typed; Enter searches', async () => {
    const { input } = await searched('lease', [row(1), row(2)]);
    expect(rowTexts()).toEqual(['f1.txt', 'f2.txt']);
    expect(document.querySelector('[data-vn-enter-hint]')).toBeNull();
    expect(backend.callsOf('search')).toHaveLength(1);
    await userEvent.type(input, 's');
    expect(rowTexts()).toEqual(['f1.txt', 'f2.txt']);
    expect(screen.getByText('to search')).toBeTruthy();
    expect(backend.callsOf('search')).toHaveLength(1);
  });

  it('asks about the previewed file in a chat tab pinned to it, shown in place of the preview', async () => {
    // The pane and the panel are chunks of their own: fetched here first, so a slow module
    // transform on a busy machine does not outlast the waits below.
    await Promise.all([PreviewPane.preload(), ChatPanel.preload()]);
    backend
      .answer('ensure_llm_loaded', null)
      .answer('get_file_metadata', { metadata: null })
      .answer('get_chat_conversation', []);
    const { store } = await searched('lease', [row(1), row(2)]);
    fireEvent.click(await screen.findByTitle('Ask your files, scoped to this file'));
    await act(async () => flush());
    await waitFor(() => expect(document.querySelector('[data-vn-chat-panel]')).not.toBeNull());
    expect(document.querySelector('[data-vn-preview-pane]')).toBeNull();
    const tab = store.getState().chatTabs.find((t) => t.id === store.getState().activeChatTabId);
    expect(tab?.pinnedDocs).toEqual([{ fileId: 1, filename: 'f1.txt', extension: 'txt' }]);
  });

  it('re-runs on a filter change only while its rows are committed', async () => {
    const { store, input } = await searched('lease', [row(1)]);
    await act(async () => {
      store.getState().setFilter('sizeMin', 1024);
      await flush();
    });
    expect(backend.callsOf('search')).toHaveLength(2);
    expect(backend.callsOf('search')[1].filters).toMatchObject({ sizeMin: 1024 });
    await userEvent.type(input, 'x');
    await act(async () => {
      store.getState().setFilter('sizeMin', 2048);
      await flush();
    });
    expect(backend.callsOf('search')).toHaveLength(2);
  });

  it('takes "?" typed into the box as text', async () => {
    const { input } = await searched('what', [row(1)]);
    await userEvent.type(input, '?');
    expect((input as HTMLInputElement).value).toBe('what?');
    expect(document.querySelector('[data-vn-help-open]')).toBeNull();
    fireEvent.keyDown(document.querySelector('[data-vn-result-row="0"]')!, { key: '?' });
    expect(document.querySelector('[data-vn-help-open]')).toBeTruthy();
  });

  it('unpins every tab when a row that is not pinned is clicked, and moves with the arrows', async () => {
    await searched('plan', [row(1), row(2), row(3)]);
    fireEvent.click(rowNamed('f1.txt'), { ctrlKey: true });
    fireEvent.click(rowNamed('f2.txt'), { ctrlKey: true });
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['f1.txt', 'f2.txt']);
    fireEvent.click(rowNamed('f3.txt'));
    expect(screen.queryAllByRole('tab')).toEqual([]);
    fireEvent.keyDown(screen.getByPlaceholderText('What are you looking for?'), { key: 'ArrowUp' });
    expect(document.querySelector('[data-vn-result-row="1"]')?.getAttribute('aria-selected')).toBe('true');
  });

  it('shows similar files in their own order whatever the sort, and comes back to the search', async () => {
    backend.answer('find_similar_files', [
      { file_id: 8, file_path: '/z.txt', filename: 'z.txt', extension: 'txt', score: 0.9, size_bytes: 1 },
      { file_id: 7, file_path: '/a.txt', filename: 'a.txt', extension: 'txt', score: 0.8, size_bytes: 9 },
    ]);
    await searched('plan', [row(1, { size_bytes: 5 })]);
    await userEvent.click(screen.getByTitle('Filters'));
    await userEvent.click(screen.getByText('Relevance'));
    await userEvent.click(document.querySelector('[data-vn-sort="name"]')!);
    fireEvent.contextMenu(rowNamed('f1.txt'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Find Similar' }));
    await act(async () => flush());
    expect(screen.getByText('Similar to: f1.txt')).toBeTruthy();
    expect(rowTexts()).toEqual(['f1.txt', 'z.txt', 'a.txt']);
    await userEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    await act(async () => flush());
    expect((screen.getByPlaceholderText('What are you looking for?') as HTMLInputElement).value).toBe('plan');
    expect(backend.callsOf('search').at(-1)).toMatchObject({ query: 'plan' });
  });
});
