import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../backend';
import { SearchOverlay } from '../overlay/SearchOverlay';
import { DEFAULT_SETTINGS } from '../store/appStore';
import { FakeBackend, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { defaultFilters, type Filters } from '../theme/theme';
import { typeOptions } from './FilterBar';
import { activeFilterChips, activeFilterCount, fileTypesFromDropdown, kindOf, typeDropdownSelection, TYPE_KINDS } from './filterKinds';

const IMAGES = TYPE_KINDS.find((k) => k.value === 'images')!.extensions;
const DOCUMENTS = TYPE_KINDS.find((k) => k.value === 'documents')!.extensions;
const f = (patch: Partial<Filters>): Filters => ({ ...defaultFilters(), ...patch });

describe('file kinds', () => {
  it.each([
    [[], 'all'],
    [[...IMAGES].reverse(), 'images'],
    [[...IMAGES.slice(4), ...IMAGES.slice(0, 4)], 'images'],
    [[...IMAGES, 'raw'], null],
    [IMAGES.slice(1), null],
    [['mp3', 'flac', 'wav', 'aac', 'ogg', 'wma', 'm4a', 'opus'], 'audio'],
    [['pdf'], null],
  ])('%j is %s', (list, kind) => {
    expect(kindOf(list)).toBe(kind);
  });
});

describe('active filters', () => {
  it.each<[string, Partial<Filters>, string[], number]>([
    ['a kind with advanced rows', { fileTypes: [...IMAGES] }, ['Images'], 0],
    ['few extensions', { fileTypes: ['pdf', 'md', 'txt'] }, ['.pdf, .md, .txt'], 0],
    ['many extensions', { fileTypes: ['pdf', 'md', 'txt', 'log'] }, ['.pdf, .md +2'], 0],
    ['two folders', { scopes: ['/home/u/Documents', '/home/u/Work/'] }, ['📁 Documents, Work'], 1],
    ['three folders', { scopes: ['/a/x', '/a/y', '/a/z'] }, ['📁 x +2'], 1],
    ['the older single folder', { scope: '/srv/share' }, ['📁 share'], 1],
    ['"all" is no folder', { scope: 'all' }, [], 0],
    ['a same-day range', { dateFrom: '2026-03-04T12:00:00.000Z', dateTo: '2026-03-04T13:00:00.000Z' }, ['2026-03-04 → 2026-03-04'], 1],
    ['a start only, by index date', { dateFrom: '2026-03-04T12:00:00.000Z', dateField: 'indexed' }, ['Since 2026-03-04 (indexed)'], 1],
    ['an end only', { dateTo: '2026-03-04T12:00:00.000Z' }, ['Until 2026-03-04'], 1],
    ['a size range', { sizeMin: 1024, sizeMax: 5 * 1024 * 1024 }, ['1KB–5MB'], 1],
    ['a size maximum', { sizeMax: 512 }, ['< 512B'], 1],
    ['a size minimum', { sizeMin: 2 * 1024 ** 3 }, ['> 2.0GB'], 1],
    ['camera and GPS', { camera: 'X100', hasGps: 'no' }, ['📷 X100', 'No GPS'], 2],
    ['artist and album', { artist: 'Nina', album: 'Blue' }, ['🎤 Nina', '💿 Blue'], 2],
    ['years', { yearFrom: 1999, yearTo: 2004 }, ['1999–2004'], 1],
    ['a first year', { yearFrom: 1999 }, ['Since 1999'], 1],
    ['author and pages', { author: 'Ada', pageCountMax: 10 }, ['✍ Ada', '< 10 pages'], 2],
    ['a page range', { pageCountMin: 2, pageCountMax: 9 }, ['2–9 pages'], 1],
    ['OCR and exclusions', { hasOcr: 'yes', excludePatterns: ['*.tmp', 'node_modules'] }, ['Has OCR', '⊘ 2 excluded'], 2],
  ])('%s', (_name, patch, labels, count) => {
    expect(activeFilterChips(f(patch), true).map((c) => c.label)).toEqual(labels);
    expect(activeFilterCount(f(patch))).toBe(count);
  });

  it('leaves a kind to the type chips when the advanced rows are off, but not a custom list', () => {
    expect(activeFilterChips(f({ fileTypes: [...IMAGES] }), false)).toEqual([]);
    expect(activeFilterChips(f({ fileTypes: ['log'] }), false).map((c) => c.label)).toEqual(['.log']);
  });
});

describe('the type dropdown', () => {
  it('shows the fifteen document types as the Documents category, plus an extra type on its own', () => {
    expect(typeDropdownSelection([...DOCUMENTS, 'log'])).toEqual(['_cat:documents', 'log']);
    expect(typeDropdownSelection(['pdf', 'md'])).toEqual(['pdf', 'md']);
  });

  it('expands categories and normalises custom types', () => {
    expect(fileTypesFromDropdown(['_cat:email', ' .LOG ', 'log', '..Md', '', 'eml'])).toEqual(['eml', 'log', 'md']);
  });

  it('counts categories from the extension counts and marks suggestions', () => {
    const counts = new Map([
      ['pdf', 5],
      ['md', 3],
      ['eml', 0],
      ...Array.from({ length: 40 }, (_, i) => [`x${i}`, 1] as [string, number]),
    ]);
    const options = typeOptions(counts, ['.PDF']);
    const documents = options.find((o) => o.value === '_cat:documents')!;
    expect([documents.count, documents.suggested]).toEqual([8, true]);
    expect(options.find((o) => o.value === '_cat:email')!.count).toBeUndefined();
    const specific = options.filter((o) => o.section === 'Specific extensions');
    expect(specific).toHaveLength(30);
    expect(specific.slice(0, 2).map((o) => [o.label, o.count, o.suggested])).toEqual([
      ['.pdf', 5, true],
      ['.md', 3, false],
    ]);
  });
});

describe('the filter rows in the overlay', () => {
  let backend: FakeBackend;
  const row = (id: number, ext = 'png'): SearchResult => ({ file_id: id, file_path: `/p/${id}.${ext}`, filename: `${id}.${ext}`, extension: ext, chunk_text: '', score: 1, match_type: 'content' });

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend = new FakeBackend('search')
      .answer('get_settings', { ...DEFAULT_SETTINGS, show_advanced: true })
      .answer('get_performance_profile', { profile: 'balanced', features: {} })
      .answer('get_app_mode', 'active')
      .answer('get_search_prefs', null)
      .answer('set_search_prefs', null)
      .answer('get_stats', { file_count: 4, chunk_count: 4, folder_count: 1, index_size_bytes: 1, last_indexed: null })
      .answer('get_search_history', [])
      .answer('get_recent_files', { files: [], total: 0 })
      .answer('get_folders', [])
      .answer('get_extension_counts', IMAGES.map((e) => ({ extension: e, count: 1 })))
      .answer('is_pipeline_ready', true)
      .answer('take_pending_service_query', null)
      .answer('analyze_query', { intent: 'any', suggested_extensions: [] })
      .answer('search', [row(1), row(2)])
      .answer('get_image_thumbnail', '')
      .answer('dismiss_overlay', null)
      .install();
  });

  async function searched(state = {}) {
    const view = renderWithStore(<SearchOverlay />, { filters: { ...defaultFilters(), mode: 'keyword' }, ...state });
    await act(async () => flush(10));
    const input = screen.getByPlaceholderText('What are you looking for?');
    fireEvent.change(input, { target: { value: 'cat' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
      await flush(10);
    });
    return { ...view, input };
  }
  const grid = () => document.querySelectorAll('[data-vn-grid-cell]').length;
  const listRows = () => document.querySelectorAll('[data-vn-result-row]').length;

  it('shows the grid for the Images chip and for the same nine types picked one by one, not for a tenth', async () => {
    backend.answer('get_settings', { ...DEFAULT_SETTINGS, show_advanced: true });
    const { store } = await searched();
    expect(listRows()).toBe(2);
    fireEvent.click(document.querySelector('[data-vn-kind="images"]')!);
    expect(grid()).toBe(2);
    fireEvent.click(document.querySelector('[data-vn-kind="all"]')!);
    expect(grid()).toBe(0);
    fireEvent.click(screen.getByText('All Files'));
    const panel = document.querySelector('[data-vn-popover="dropdown"]') as HTMLElement;
    for (const ext of [...IMAGES].reverse()) fireEvent.click(within(panel).getByText(`.${ext}`));
    expect(store.getState().filters.fileTypes).toHaveLength(9);
    expect(grid()).toBe(2);
    const custom = within(panel).getByPlaceholderText('Add ext (e.g. .log)');
    fireEvent.change(custom, { target: { value: ' .RAW ' } });
    fireEvent.keyDown(custom, { key: 'Enter' });
    expect(store.getState().filters.fileTypes.at(-1)).toBe('raw');
    expect(grid()).toBe(0);
    expect(listRows()).toBe(2);
  });

  it('shows no chip and no badge for the Images kind alone when the advanced rows are off', async () => {
    backend.answer('get_settings', { ...DEFAULT_SETTINGS, show_advanced: false });
    const { store } = await searched();
    fireEvent.click(document.querySelector('[data-vn-kind="images"]')!);
    expect(document.querySelector('[data-vn-active-filters]')).toBeNull();
    expect(document.querySelector('[data-vn-filter-count]')).toBeNull();
    act(() => store.getState().setFilter('camera', 'X100'));
    expect(document.querySelector('[data-vn-filter-count]')?.textContent).toBe('1');
    expect(screen.getByTitle('Remove 📷 X100')).toBeTruthy();
  });

  it('clears every filter but the mode with "Clear all"', async () => {
    const { store } = await searched();
    act(() => {
      store.getState().setFilter('mode', 'semantic');
      store.getState().setFilter('sizeMin', 10);
      store.getState().setFilter('fileTypes', ['log']);
      store.getState().setFilter('excludePatterns', ['*.tmp']);
    });
    fireEvent.click(screen.getByText('Clear all'));
    expect(store.getState().filters).toEqual({ ...defaultFilters(), mode: 'semantic' });
    expect(document.querySelector('[data-vn-active-filters]')).toBeNull();
  });

  it('checks a saved view until a filter changes, and keeps Escape in the name field from the overlay', async () => {
    const { store } = await searched({ advancedFiltersOpen: true });
    const saved = JSON.stringify({ ...defaultFilters(), mode: 'keyword' });
    backend.answer('save_view', null).answer('list_views', [{ id: 3, name: 'Mine', filters_json: saved, created_at: '' }]);
    fireEvent.click(screen.getByText('Save current'));
    const name = screen.getByPlaceholderText('View name');
    fireEvent.change(name, { target: { value: '  Mine ' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await act(async () => flush(10));
    expect(backend.callsOf('save_view')).toEqual([{ name: 'Mine', filtersJson: saved }]);
    expect(document.querySelector('[data-vn-view="Mine"]')?.getAttribute('data-vn-view-active')).toBe('1');
    act(() => store.getState().setFilter('author', 'Ada'));
    expect(document.querySelector('[data-vn-view="Mine"]')?.hasAttribute('data-vn-view-active')).toBe(false);
    fireEvent.click(screen.getByTitle('Click to apply'));
    expect(store.getState().filters.author).toBeNull();

    fireEvent.click(screen.getByText('Save current'));
    fireEvent.keyDown(screen.getByPlaceholderText('View name'), { key: 'Escape' });
    await act(async () => flush());
    expect(screen.queryByPlaceholderText('View name')).toBeNull();
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(0);
  });

  it('asks before deleting a view, from its button or a right-click', async () => {
    backend.answer('list_views', [{ id: 3, name: 'Old', filters_json: '{}', created_at: '' }]).answer('delete_view', null);
    await searched({ advancedFiltersOpen: true });
    fireEvent.contextMenu(screen.getByTitle('Click to apply'));
    expect(screen.getByText('Delete "Old"?')).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.click(screen.getByTitle('Delete view'));
    fireEvent.click(screen.getByText('Delete'));
    await act(async () => flush());
    expect(backend.callsOf('delete_view')).toEqual([{ id: 3 }]);
    expect(document.querySelector('[data-vn-view="Old"]')).toBeNull();
  });
});
