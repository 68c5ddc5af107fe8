import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../backend';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { highlightMatches, highlightPieces, queryTerms, termSpans } from './highlight';
import { ResultList, emptyState, rowMenuEntries } from './ResultList';
import { folderLine, formatAge, formatSize, moreSections } from './resultFormat';
import { RotatingPhrase, pickPhrase } from './RotatingPhrase';
import { resetThumbnails } from './thumbnails';

const row = (id: number, extra: Partial<SearchResult> = {}): SearchResult => ({
  file_id: id,
  file_path: `/home/u/docs/file${id}.txt`,
  filename: `file${id}.txt`,
  extension: 'txt',
  chunk_text: 'the budget plan for the year',
  chunk_index: 0,
  score: 1,
  match_type: 'content',
  ...extra,
});

const marked = (text: string, query: string) =>
  highlightPieces(text, termSpans(text, queryTerms(query)), null)
    .filter((p) => p.term)
    .map((p) => p.text);

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend().install();
  resetThumbnails();
});
afterEach(() => vi.restoreAllMocks());

describe('row formats', () => {
  it.each([
    ['/Users/me/Documents/Projects/2024/Quarterly/Reports/Final/report.pdf', '/Users/.../Reports/Final'],
    ['a/b.txt', 'a'],
    ['C:\\Users\\me\\x.txt', 'C:/Users/me'],
    ['/home/u/short/deep/enough/x.txt', '/home/u/short/deep/enough'],
  ])('the folder of %s reads %s', (path, folder) => expect(folderLine(path)).toBe(folder));

  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [2.25 * 1024 ** 3, '2.3 GB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    [30 * 1000, 'just now'],
    [90 * 60 * 1000, '1h ago'],
    [10 * 86_400_000, '1w ago'],
    [3 * 86_400_000, '3d ago'],
  ])('a file modified %i ms ago: %s', (ago, text) => {
    const now = Date.UTC(2026, 4, 10, 12);
    expect(formatAge(new Date(now - ago).toISOString(), now)).toBe(text);
  });

  it('shows an unreadable date as given', () => expect(formatAge('yesterday-ish', Date.now())).toBe('yesterday-ish'));

  it.each([
    [1, null],
    [2, '+1 more section'],
    [3, '+2 more sections'],
  ])('%i matching chunks: %s', (n, text) => expect(moreSections(n)).toBe(text));
});

describe('highlights', () => {
  it.each<[string, string, string[]]>([
    ['To be or not to be', 'to be or', []],
    ['The Budget plan, a planning aid', 'budget q4 plan', ['Budget', 'plan', 'plan']],
    ['Build it in C++ (with care), or c++ again', 'c++ (', ['C++', 'c++']],
    ['İstanbul budget review', 'budget', ['budget']],
    ['İİİ then budget', 'budget', ['budget']],
    ['Trip to İstanbul, then İzmir', 'İstanbul', ['İstanbul']],
    ['İSTANBUL in capitals', 'İstanbul', ['İSTANBUL']],
    ['A Follow-up on the follow-up', 'follow-up', ['Follow-up', 'follow-up']],
    ['Send an e-mail, not a letter', 'e-mail', ['e-mail']],
    ['Filed 2024-05-03 and 2024-05', '2024-05', ['2024-05', '2024-05']],
    ['a/b and c:d {x} ^y$ [z] a|b', 'a/b c:d {x} ^y$ [z] a|b', ['a/b', 'c:d', '{x}', '^y$', '[z]', 'a|b']],
    ['Plan and PLAN and plan', 'Plan PLAN plan', ['Plan', 'PLAN', 'plan']],
  ])('%s for %s', (text, query, marks) => expect(marked(text, query)).toEqual(marks));

  it('takes each word once whatever its case, as typed', () =>
    expect(queryTerms('Plan plan İstanbul to PLAN-B')).toEqual(['Plan', 'İstanbul', 'PLAN-B']));

  it('finds a passage whose words hold a hyphen', () => {
    const text = 'Notes. The follow-up call on the e-mail thread is set for 2024-05-03. End.';
    const passage = 'the follow-up   call on the e-mail thread is set';
    const found = highlightMatches(text, 'follow-up', passage);
    expect(found.filter((p) => p.passage).map((p) => p.text).join('')).toBe(text.slice(7, 7 + passage.length));
    expect(found.filter((p) => p.term).map((p) => p.text)).toEqual(['follow-up']);
  });

  it('marks a passage of 16 characters or more, as it stands or by its first ten words', () => {
    const text = 'Intro.  The Quarterly   budget review covers every one of the seven regions in detail. End.';
    expect(highlightMatches(text, '', 'budget review c').filter((p) => p.passage)).toEqual([]);
    const exact = highlightMatches(text, '', 'seven regions in detail').filter((p) => p.passage);
    expect(exact.map((p) => p.text)).toEqual(['seven regions in detail']);
    const passage = 'the quarterly budget review covers every one of the seven regions in detail';
    const found = highlightMatches(text, 'budget', passage);
    const start = text.indexOf('The Quarterly');
    expect(found.filter((p) => p.passage).map((p) => p.text).join('')).toBe(text.slice(start, start + passage.length));
    expect(found.find((p) => p.term)).toMatchObject({ text: 'budget', passage: true });
  });
});

describe('the result list', () => {
  const props = { selectedIndex: 0, onSelect: () => {}, isSearching: false, isRefining: false, query: 'budget' };

  it.each<[string | undefined, number | null, string]>([
    ['failed', 0, "Search isn't ready yet"],
    ['downloading', 0, 'Still setting up'],
    ['loading', 5, 'Still setting up'],
    ['ready', 0, 'Nothing indexed yet'],
    ['ready', 12, 'No results found'],
    [undefined, null, 'No results found'],
  ])('with the model %s and %s files indexed an empty search says %s', (model, files, title) => {
    expect(emptyState(model, files).title).toBe(title);
  });

  it.each(['follow-up', 'e-mail draft', '2024-05', '- -- -x-'])('draws rows for the query %s', (query) => {
    renderWithStore(<ResultList {...props} query={query} results={[row(1, { chunk_text: 'the follow-up e-mail of 2024-05-03' })]} />);
    expect(screen.getByText('file1.txt')).toBeTruthy();
    expect(document.querySelector('[data-vn-result-row]')?.textContent).toContain('the follow-up e-mail of 2024-05-03');
  });

  it('shows the radar while searching and nothing for an uncommitted query', () => {
    const { rerender } = renderWithStore(<ResultList {...props} results={[]} isSearching />);
    expect(screen.getByRole('status').textContent).toContain('Searching your files…');
    rerender(<ResultList {...props} results={[]} committed={false} indexedFileCount={0} />);
    expect(document.body.textContent).toBe('');
  });

  it('offers the menu entries its host can serve, paused ones disabled with their reason', () => {
    const entries = (extra: Parameters<typeof rowMenuEntries>[1]) =>
      rowMenuEntries(row(1), extra).map((e) => [e.label, e.disabledTitle ?? null]);
    expect(entries({})).toEqual([
      ['Open', null],
      ['Open Folder', null],
      ['Find Similar', null],
      ['Copy Path', null],
      ['Copy Snippet', null],
    ]);
    const paused = 'Paused: switch out of Gaming mode to use this';
    expect(entries({ onAskAi: () => {}, onRenameRequest: () => {}, aiModeBlockedReason: 'gaming' })).toEqual([
      ['Open', null],
      ['Open Folder', null],
      ['Ask about this file', paused],
      ['Find Similar', null],
      ['Suggest better name…', paused],
      ['Copy Path', null],
      ['Copy Snippet', null],
    ]);
  });

  it('opens the menu at the pointer, runs an entry and closes', async () => {
    backend.answer('open_folder', null);
    renderWithStore(<ResultList {...props} results={[row(1)]} />);
    fireEvent.contextMenu(screen.getByText('file1.txt'), { clientX: 40, clientY: 60 });
    const menu = document.querySelector('[data-vn-row-menu]') as HTMLElement;
    expect([menu.style.left, menu.style.top]).toEqual(['40px', '60px']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Open Folder' }));
    await flush();
    expect(backend.callsOf('open_folder')).toEqual([{ path: '/home/u/docs/file1.txt' }]);
    expect(document.querySelector('[data-vn-row-menu]')).toBeNull();
  });

  it('drags a result under both result types and as plain text', () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    renderWithStore(<ResultList {...props} results={[row(7, { filename: 'Plan.pdf', extension: 'pdf' })]} />);
    const data = new Map<string, string>();
    const dataTransfer = { setData: (t: string, v: string) => data.set(t, v), effectAllowed: '' };
    fireEvent.dragStart(document.querySelector('[data-vn-result-row="0"]')!, { dataTransfer });
    const payload = JSON.stringify({ fileId: 7, filename: 'Plan.pdf', extension: 'pdf' });
    expect(Object.fromEntries(data)).toEqual({
      'application/x-vn-result': payload,
      'text/x-vn-result': payload,
      'text/plain': 'Plan.pdf',
    });
    expect(dataTransfer.effectAllowed).toBe('copy');
  });

  it('pins with the command key, selects otherwise, and marks the rows by their part', () => {
    const onSelect = vi.fn();
    const onCtrlClick = vi.fn();
    renderWithStore(
      <ResultList {...props} results={[row(1), row(2), row(3)]} onSelect={onSelect} onCtrlClick={onCtrlClick} pinnedFileIds={[2]} activeTabFileId={3} similarSourceId={1} />,
      { settings: { ...createSettings(), show_advanced: true } },
    );
    fireEvent.click(screen.getByText('file2.txt'), { ctrlKey: true });
    fireEvent.click(screen.getByText('file3.txt'));
    expect(onCtrlClick).toHaveBeenCalledWith(expect.objectContaining({ file_id: 2 }));
    expect(onSelect).toHaveBeenCalledWith(2);
    const shadows = [0, 1, 2].map((i) => (document.querySelector(`[data-vn-result-row="${i}"]`) as HTMLElement).style.boxShadow);
    expect(shadows).toEqual(['inset 2px 0 0 #8B5CF6', 'inset 2px 0 0 #A78BFA', 'inset 2px 0 0 #5B7FFF']);
    expect(screen.getByText('Source')).toBeTruthy();
    expect(document.querySelectorAll('[data-vn-match-type]')).toHaveLength(2);
  });

  it('asks once per mount for a thumbnail that fails, and again on a later mount', async () => {
    backend.fail('get_image_thumbnail', 'image too large to thumbnail: 9000x9000');
    const image = row(5, { filename: 'big.png', extension: 'png', file_path: '/p/big.png' });
    const first = renderWithStore(<ResultList {...props} results={[image]} />);
    await act(async () => flush(10));
    expect(screen.getByText('IMG')).toBeTruthy();
    first.rerender(<ResultList {...props} results={[image]} selectedIndex={0} query="other" />);
    await act(async () => flush(10));
    expect(backend.callsOf('get_image_thumbnail')).toHaveLength(1);
    first.unmount();
    renderWithStore(<ResultList {...props} results={[image]} />);
    await act(async () => flush(10));
    expect(backend.callsOf('get_image_thumbnail')).toHaveLength(2);
  });

  it('ignores a thumbnail that arrives after the row went', async () => {
    const late = deferred<string>();
    backend.answer('get_image_thumbnail', () => late.promise);
    const view = renderWithStore(<ResultList {...props} results={[row(6, { extension: 'jpg', file_path: '/p/a.jpg' })]} />);
    view.unmount();
    await act(async () => late.resolve('data:image/png;base64,AAAA'));
    expect(document.querySelector('img')).toBeNull();
  });
});

function createSettings() {
  return { theme: 'dark', hotkey: 'Alt+Space', hotkey_secondary: '', keep_open_modifier: 'shift', launch_at_startup: false, watcher_enabled: true, model_path: null, show_advanced: false, auto_report: null };
}

describe('RotatingPhrase', () => {
  it('draws until the pick is none of the last five, and gives up after 20 draws', () => {
    const pool = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];
    // Draws that land on the recent phrases first: the pick is the first draw outside them.
    const draws = [0, 1 / 7, 2 / 7, 5 / 7];
    expect(pickPhrase(pool, ['a', 'b', 'c'], () => draws.shift()!)).toBe('f');
    // A source stuck on a recent phrase ends after 20 draws with that phrase.
    let calls = 0;
    expect(pickPhrase(pool, ['a'], () => (calls++, 0))).toBe('a');
    expect(calls).toBe(20);
  });

  it('shows the one phrase of a pool of one, nothing for an empty pool, and changes every 10 s', async () => {
    vi.useFakeTimers();
    const { rerender } = render(<RotatingPhrase pool={['only']} active />);
    expect(screen.getByText('only')).toBeTruthy();
    rerender(<RotatingPhrase pool={[]} active />);
    expect(document.querySelector('[data-vn-rotating-phrase]')).toBeNull();
    rerender(<RotatingPhrase pool={['x', 'y']} active />);
    const first = document.querySelector('[data-vn-rotating-phrase]')!.textContent;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(document.querySelector('[data-vn-rotating-phrase]')!.textContent).not.toBe(first);
    rerender(<RotatingPhrase pool={['x', 'y']} active={false} />);
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(document.querySelector('[data-vn-rotating-phrase]')).toBeNull();
  });
});
