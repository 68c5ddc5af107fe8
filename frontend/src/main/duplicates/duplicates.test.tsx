import { act, fireEvent, screen, within } from '@testing-library/react';
import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import {
  EXCLUDED_KEY,
  keeperOf,
  keepersOf,
  outcomeLine,
  scanErrorText,
  scanned,
  shortenPath,
  shownGroups,
  similarityCounts,
  trashSet,
  formatAge,
  formatSize,
  type DuplicateFile,
  type DuplicateGroup,
} from './duplicateRules';
import { DuplicatesView } from './DuplicatesView';
import { sha256Hex } from './sha256';

const file = (path: string, modified_at = '2026-01-01T00:00:00Z', size_bytes = 100): DuplicateFile => ({
  path,
  filename: path.split('/').pop() ?? path,
  extension: path.includes('.') ? (path.split('.').pop() ?? '') : '',
  size_bytes,
  modified_at,
});
const group = (files: DuplicateFile[], extra: Partial<DuplicateGroup> = {}): DuplicateGroup => ({
  files,
  count: files.length,
  match_type: 'identical',
  similarity: 1,
  ...extra,
});

describe('keepers', () => {
  it.each<[string, DuplicateFile[], string]>([
    ['the newer copy', [file('/a', '2026-01-01T00:00:00Z'), file('/b', '2026-02-01T00:00:00Z')], '/b'],
    ['on equal times the larger', [file('/a', undefined, 100), file('/b', undefined, 300), file('/c', undefined, 200)], '/b'],
    ['on equal times and sizes the first listed', [file('/a'), file('/b'), file('/c')], '/a'],
  ])('%s', (_name, files, want) => {
    expect(keeperOf(files).path).toBe(want);
  });

  it('protects a keeper of one group in every other group, and the trash set never holds it', () => {
    // /x is the newest in the first group and an older copy in the second.
    const g = scanned([
      group([file('/x', '2026-03-01T00:00:00Z'), file('/y', '2026-01-01T00:00:00Z')]),
      group([file('/x', '2026-03-01T00:00:00Z'), file('/z', '2026-04-01T00:00:00Z'), file('/w', '2026-01-01T00:00:00Z')]),
    ]);
    const keepers = keepersOf(g);
    expect(Array.from(keepers).sort()).toEqual(['/x', '/z']);
    const set = trashSet(new Set(['/x', '/y', '/z', '/w']), g, keepers);
    expect(set.paths.sort()).toEqual(['/w', '/y']);
    expect(set.bytes).toBe(200);
    expect(g.map((s) => s.wasted)).toEqual([100, 200]);
  });
});

describe('the shown lists', () => {
  const near = scanned([
    group([file('/n/a.txt'), file('/n/b.txt')], { match_type: 'near', similarity: 0.95 }),
    group([file('/n/c.md'), file('/n/d.md')], { match_type: 'near', similarity: 0.9 }),
    group([file('/n/e.TXT'), file('/n/f.txt')], { match_type: 'near', similarity: 0.98 }),
  ]);
  const base = { names: '', extensions: [] as string[], minSimilarity: 0, sort: 'sim_high' as const, near: true };

  it('"Likely+" keeps 0.95 and hides 0.90; the counts follow the thresholds', () => {
    expect(shownGroups(near, { ...base, minSimilarity: 0.93 }).map((g) => g.group.similarity)).toEqual([0.98, 0.95]);
    expect(similarityCounts(near)).toEqual([3, 2, 1]);
  });

  it('filters by extension in lower case and by the first name, and sorts', () => {
    expect(shownGroups(near, { ...base, extensions: ['TXT'] }).map((g) => g.group.files[0].filename)).toEqual(['e.TXT', 'a.txt']);
    expect(shownGroups(near, { ...base, names: 'C.M' }).map((g) => g.group.files[0].filename)).toEqual(['c.md']);
    expect(shownGroups(near, { ...base, sort: 'sim_low' }).map((g) => g.group.similarity)).toEqual([0.9, 0.95, 0.98]);
    expect(shownGroups(near, { ...base, sort: 'name' }).map((g) => g.group.files[0].filename)).toEqual(['a.txt', 'c.md', 'e.TXT']);
  });
});

describe('texts', () => {
  it('shortens a path past 50 characters to its last two folders and the name', () => {
    const p51 = '/home/someone/Documents/projects/2026/report-x.txt';
    expect(p51 + 'x').toHaveLength(51);
    expect(shortenPath(`${p51}x`)).toBe('.../projects/2026/report-x.txtx');
    expect(shortenPath(p51)).toBe(p51);
    expect(shortenPath('C:\\a\\b')).toBe('C:/a/b');
  });

  it.each<[number, string]>([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [2.25 * 1024 ** 3, '2.3 GB'],
  ])('size %d is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it('ages in days, and a text that is no date as it is', () => {
    const now = new Date('2026-03-31T12:00:00Z');
    expect(formatAge('2026-03-31T01:00:00Z', now)).toBe('Today');
    expect(formatAge('2026-03-30T06:00:00Z', now)).toBe('Yesterday');
    expect(formatAge('2026-03-10T12:00:00Z', now)).toBe('21d ago');
    expect(formatAge('yesterday-ish', now)).toBe('yesterday-ish');
  });

  it.each<[string, string | null]>([
    ['task_already_running:find_duplicates', null],
    ['mode_blocked:performance', 'Duplicate scans are paused in Performance mode.'],
    ['x'.repeat(200), `Couldn't scan for duplicates: ${'x'.repeat(160)}`],
  ])('scan failure %s', (error, text) => expect(scanErrorText(error)).toBe(text));

  it.each<[number, number, string]>([
    [0, 1, "Couldn't move the file to Trash"],
    [0, 7, "Couldn't move any of the 7 files to Trash"],
    [1, 0, 'Moved 1 file to Trash'],
    [2, 1, 'Moved 2 files to Trash, 1 could not be moved'],
  ])('outcome of %d moved and %d failed', (trashed, failed, text) => {
    expect(outcomeLine({ trashed, failed, failures: [] }, 'Trash')).toBe(text);
  });

  it('hashes as SHA-256 does, across block boundaries and non-ASCII text', () => {
    for (const t of ['', 'abc', 'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(64), '/home/ü/ä|/x/ß'.repeat(9)]) {
      expect(sha256Hex(t)).toBe(createHash('sha256').update(t, 'utf8').digest('hex'));
    }
  });
});

// ---- The view over a fake back end ----------------------------------------------------------

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  localStorage.clear();
  backend = new FakeBackend().install();
});

const three = group([
  file('/home/u/dups/one.txt', '2026-01-01T00:00:00Z'),
  file('/home/u/dups/two.txt', '2026-02-01T00:00:00Z'),
  file('/home/u/dups/three.txt', '2026-01-15T00:00:00Z'),
]);
const pair = group([file('/home/u/p/a.md'), file('/home/u/p/b.md')]);

async function open(groups: DuplicateGroup[]) {
  backend.answer('find_all_duplicates', { groups });
  const r = renderWithStore(<DuplicatesView />);
  await act(() => flush());
  return r;
}

const summary = () => document.querySelector('[data-vn-dup-summary]')?.textContent;

describe('the duplicates view', () => {
  it('scans strictly on opening, selects the copies and moves them, then scans again and reports', async () => {
    backend.answer('trash_files', { trashed: 2, failed: 0, failures: [] });
    await open([three]);
    expect(backend.callsOf('find_all_duplicates')).toEqual([{ threshold: 0.95 }]);
    expect(summary()).toBe('1 group: 200 B wasted');
    fireEvent.click(screen.getByRole('button', { name: /one\.txt/ }));
    expect((screen.getByRole('checkbox', { name: 'two.txt stays' }) as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Select All Copies' }));
    expect(screen.getByRole('button', { name: 'Deselect All' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Move to Trash/ }));
    expect(screen.getByText('Move 2 files (200 B) to Trash?')).toBeTruthy();
    backend.answer('find_all_duplicates', { groups: [] });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await act(() => flush(10));
    expect(backend.callsOf('trash_files')[0].paths.sort()).toEqual(['/home/u/dups/one.txt', '/home/u/dups/three.txt']);
    expect(backend.callsOf('find_all_duplicates')).toHaveLength(2);
    expect(document.querySelector('[data-vn-dup-outcome]')?.textContent).toBe('Moved 2 files to Trash');
    expect(summary()).toBe('No identical duplicates found');
  });

  it('lists at most five reasons of an all-failed move and counts the rest', async () => {
    const many = group(Array.from({ length: 8 }, (_, i) => file(`/d/f${i}.txt`, `2026-01-0${i + 1}T00:00:00Z`)));
    const failures = Array.from({ length: 7 }, (_, i) => ({ path: `/d/f${i}.txt`, reason: 'Permission denied' }));
    backend.answer('trash_files', { trashed: 0, failed: 7, failures });
    await open([many]);
    fireEvent.click(screen.getByRole('button', { name: 'Clean All' }));
    fireEvent.click(screen.getByRole('button', { name: /Move to Trash/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await act(() => flush(10));
    const lines = Array.from(document.querySelectorAll('[data-vn-dup-outcome] p')).map((p) => p.textContent);
    expect(lines).toEqual([
      "Couldn't move any of the 7 files to Trash",
      ...failures.slice(0, 5).map((f) => `${f.path}: Permission denied`),
      'and 2 more',
    ]);
  });

  it('keeps the selection and the confirmation open with the error when the move fails', async () => {
    backend.fail('trash_files', 'boom');
    await open([pair]);
    fireEvent.click(screen.getByRole('button', { name: 'Clean All' }));
    fireEvent.click(screen.getByRole('button', { name: /Move to Trash/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await act(() => flush(10));
    expect(screen.getByRole('alert').textContent).toBe("Couldn't move the files to the Trash: boom");
    expect((screen.getByRole('button', { name: 'Confirm' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await act(() => flush(10));
    expect(backend.callsOf('trash_files')).toEqual([{ paths: ['/home/u/p/b.md'] }, { paths: ['/home/u/p/b.md'] }]);
  });

  it('never offers a keeper of another group, and "Clean All" skips it', async () => {
    // /k/x.txt is the newest of the first group and an older copy in the second.
    await open([
      group([file('/k/x.txt', '2026-03-01T00:00:00Z'), file('/k/y.txt', '2026-01-01T00:00:00Z')]),
      group([file('/k/x.txt', '2026-03-01T00:00:00Z'), file('/k/z.txt', '2026-04-01T00:00:00Z'), file('/k/w.txt', '2026-01-01T00:00:00Z')]),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Clean All' }));
    expect(document.querySelector('[data-vn-dup-trash-bar] span')?.textContent).toBe('2 files (200 B)');
    fireEvent.click(screen.getByRole('button', { name: 'x.txt× 3' }));
    const box = screen.getByRole('checkbox', { name: 'x.txt stays' }) as HTMLInputElement;
    expect([box.disabled, box.checked]).toEqual([true, false]);
  });

  it('hides an excluded group at once, keeps it excluded after a remount, stores no path, and shows a changed group again', async () => {
    const first = await open([three, pair]);
    fireEvent.click(screen.getByRole('button', { name: /one\.txt/ }));
    fireEvent.click(screen.getByRole('button', { name: /Exclude/ }));
    expect(summary()).toBe('1 group: 100 B wasted');
    expect(screen.getByRole('tab', { name: 'Excluded (1)' })).toBeTruthy();
    const stored = localStorage.getItem(EXCLUDED_KEY) ?? '';
    expect(stored).not.toContain('/');
    expect(JSON.parse(stored)).toEqual([sha256Hex(scanned([three])[0].key)]);
    first.unmount();

    const second = await open([three, pair]);
    expect(summary()).toBe('1 group: 100 B wasted');
    fireEvent.click(screen.getByRole('tab', { name: 'Excluded (1)' }));
    expect(summary()).toBe('1 group hidden from the duplicates list');
    second.unmount();

    const changed = group([...three.files, file('/home/u/dups/four.txt')]);
    await open([changed, pair]);
    expect(summary()).toBe('2 groups: 400 B wasted');
  });

  it.each<[string, string, string]>([
    ['a mode refusal', 'mode_blocked:gaming', 'Duplicate scans are paused in Gaming mode.'],
    ['another failure', 'disk on fire', "Couldn't scan for duplicates: disk on fire"],
  ])('shows %s as an alert', async (_name, error, text) => {
    backend.fail('find_all_duplicates', error);
    renderWithStore(<DuplicatesView />);
    await act(() => flush());
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(summary()).toBe('Click Scan to check');
  });

  it('starts no scan while another task holds the slot, and says which', async () => {
    backend.answer('find_all_duplicates', { groups: [] });
    renderWithStore(<DuplicatesView />, {
      backgroundTask: { key: 'model_reload', done: 0, total: 1, current: null, started_at_ms: 0 },
    });
    await act(() => flush());
    expect(backend.callsOf('find_all_duplicates')).toHaveLength(0);
    const scan = document.querySelector<HTMLButtonElement>('[data-vn-dup-scan]');
    expect(scan?.disabled).toBe(true);
    vi.useFakeTimers();
    fireEvent.mouseEnter(scan!.parentElement!);
    act(() => vi.advanceTimersByTime(600));
    vi.useRealTimers();
    expect(screen.getByRole('tooltip').textContent).toBe('Blocked: Model reload is running');
  });

  it('resets the filters and the sort when the tab changes, and pages the cards by 150', async () => {
    const nearGroups = Array.from({ length: 160 }, (_, i) =>
      group([file(`/n/${i}a.txt`), file(`/n/${i}b.txt`)], { match_type: 'near', similarity: [0.9, 0.95, 0.98][i % 3] }),
    );
    await open(nearGroups);
    fireEvent.click(screen.getByRole('tab', { name: 'Near-matches (160)' }));
    expect(screen.getByRole('button', { name: 'Similarity (highest)' })).toBeTruthy();
    expect(document.querySelectorAll('[data-vn-dup-card]')).toHaveLength(150);
    expect(document.querySelector('[data-vn-dup-more]')?.textContent).toBe('Show 10 more (150 of 160)');
    fireEvent.click(screen.getByRole('button', { name: 'Likely+ (106)' }));
    fireEvent.change(screen.getByPlaceholderText('Filter by name...'), { target: { value: '1' } });
    expect(summary()).toMatch(/ of 160 groups visible$/);
    fireEvent.click(screen.getByRole('tab', { name: 'Identical (0)' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Near-matches (160)' }));
    expect(summary()).toBe('160 groups: 15.6 KB wasted');
    expect((screen.getByPlaceholderText('Filter by name...') as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('button', { name: 'All (160)' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('offers a loose scan after an empty strict near scan', async () => {
    await open([]);
    fireEvent.click(screen.getByRole('tab', { name: 'Near-matches (0)' }));
    fireEvent.click(screen.getByRole('button', { name: 'Try a Loose scan (≥ 85%) →' }));
    await act(() => flush());
    expect(backend.callsOf('find_all_duplicates').map((a) => a.threshold)).toEqual([0.95, 0.85]);
    expect(within(document.body).queryByRole('button', { name: /Try a Loose scan/ })).toBeNull();
  });
});
