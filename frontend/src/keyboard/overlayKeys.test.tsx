import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../backend';
import { SearchOverlay } from '../overlay/SearchOverlay';
import { DEFAULT_SETTINGS } from '../store/appStore';
import { FakeBackend, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { defaultFilters } from '../theme/theme';
import { shortcutRows } from './HelpDialog';
import { opensHelp, overlayKeyAction, type OverlayKeyState } from './overlayKeys';
import { matchingCommands } from './paletteCommands';

describe('the overlay key map', () => {
  const html = `
    <input data-vn-search-input="1" id="box">
    <button id="filters">Filters</button>
    <div data-vn-result-row="0"><span id="row" tabindex="0">row</span></div>
    <textarea id="note"></textarea>`;
  const base: OverlayKeyState = { helpOpen: false, commandMode: false, dropdownOpen: false, keepOpenModifier: 'shift' };
  const action = (id: string, key: string, state: Partial<OverlayKeyState> = {}, mods: Partial<KeyboardEvent> = {}) => {
    document.body.innerHTML = html;
    const target = id === 'body' ? document.body : document.getElementById(id);
    return overlayKeyAction({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods, target }, { ...base, ...state }).kind;
  };

  it.each([
    ['box', 'ArrowDown', 'move'],
    ['row', 'ArrowUp', 'move'],
    ['body', 'ArrowDown', 'move'],
    ['filters', 'ArrowDown', 'none'],
    ['note', 'ArrowDown', 'none'],
    ['box', 'Enter', 'enter'],
    ['row', 'Enter', 'enter'],
    ['filters', 'Enter', 'none'],
    ['row', ' ', 'quick-look'],
    ['box', ' ', 'none'],
    ['filters', ' ', 'none'],
    ['filters', 'Escape', 'dismiss'],
  ])('focus on %s, %j: %s', (id, key, kind) => {
    expect(action(id, key)).toBe(kind);
  });

  it('lets the help panel, an open dropdown and command mode take Escape first', () => {
    expect(action('box', 'Escape', { helpOpen: true, dropdownOpen: true })).toBe('close-help');
    expect(action('box', 'Escape', { dropdownOpen: true })).toBe('none');
    expect(action('box', 'Escape', { commandMode: true })).toBe('dismiss');
    expect(action('box', 'Escape', { commandMode: true, dropdownOpen: true })).toBe('none');
    expect(action('box', 'ArrowDown', { commandMode: true })).toBe('none');
    expect(action('box', 'Enter', { commandMode: true })).toBe('none');
  });

  it('reads the keep-open key from the setting', () => {
    document.body.innerHTML = html;
    const target = document.getElementById('box');
    const enter = (mods: Partial<KeyboardEvent>, keepOpenModifier: string) =>
      overlayKeyAction({ key: 'Enter', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods, target }, { ...base, keepOpenModifier });
    expect(enter({ shiftKey: true }, 'shift')).toEqual({ kind: 'enter', keepOpen: true });
    expect(enter({ altKey: true }, 'shift')).toEqual({ kind: 'enter', keepOpen: false });
    expect(enter({ altKey: true }, 'alt')).toEqual({ kind: 'enter', keepOpen: true });
  });

  it.each([
    ['box', { key: '/', ctrlKey: true }, true],
    ['note', { key: '/', ctrlKey: true }, true],
    ['box', { key: '?' }, false],
    ['row', { key: '?' }, true],
    ['body', { key: '/', shiftKey: true }, true],
    ['body', { key: '/' }, false],
  ] as const)('help keys: focus on %s, %j opens help: %s', (id, press, opens) => {
    document.body.innerHTML = html;
    const target = id === 'body' ? document.body : document.getElementById(id);
    expect(opensHelp({ ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...press, target })).toBe(opens);
  });
});

describe('the shortcut list', () => {
  it('is built from the hot keys and the keep-open key', () => {
    const rows = shortcutRows({ hotkey: 'Ctrl+Shift+K', hotkey_secondary: 'Alt+F2', keep_open_modifier: 'alt' }, 'linux');
    expect(rows.slice(0, 2)).toEqual([
      { keys: 'Ctrl + Shift + K', action: 'Toggle search overlay' },
      { keys: 'Alt + F2', action: 'Toggle search overlay (backup)' },
    ]);
    expect(rows.find((r) => r.action.startsWith('Open, but keep'))?.keys).toBe('Alt + Enter / dbl-click');
    expect(rows.find((r) => r.action.startsWith('Pin'))?.keys).toBe('Ctrl + Click');
    expect(rows.some((r) => r.action === 'Quick Look the selected file')).toBe(false);
    expect(rows.map((r) => r.keys).slice(-2)).toEqual(['?', '>']);
  });

  it('falls back to the default hot key, leaves out an empty backup, and names the Mac keys', () => {
    const mac = shortcutRows({ hotkey: '', hotkey_secondary: '', keep_open_modifier: 'alt' }, 'mac');
    expect(mac[0]).toEqual({ keys: '⌥ + Space', action: 'Toggle search overlay' });
    expect(mac.some((r) => r.action.includes('(backup)'))).toBe(false);
    expect(mac.find((r) => r.action.startsWith('Open, but keep'))?.keys).toBe('⌥ + Enter / dbl-click');
    expect(mac.find((r) => r.action === 'Quick Look the selected file')?.keys).toBe('⌘Y / Space');
  });
});

describe('the command palette and the help panel in the overlay', () => {
  let backend: FakeBackend;
  const row = (id: number): SearchResult => ({ file_id: id, file_path: `/d/${id}.txt`, filename: `${id}.txt`, extension: 'txt', chunk_text: 'x', score: 1, match_type: 'content' });

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend = new FakeBackend('search')
      .answer('get_settings', DEFAULT_SETTINGS)
      .answer('get_performance_profile', { profile: 'balanced', features: {} })
      .answer('get_app_mode', 'active')
      .answer('get_search_prefs', null)
      .answer('set_search_prefs', null)
      .answer('get_stats', { file_count: 4, chunk_count: 4, folder_count: 1, index_size_bytes: 1, last_indexed: null })
      .answer('get_search_history', [{ id: 1, query: 'old', mode: 'hybrid', result_count: 1, search_time_ms: 1, created_at: '' }])
      .answer('get_recent_files', { files: [], total: 0 })
      .answer('get_folders', [])
      .answer('get_extension_counts', [])
      .answer('is_pipeline_ready', true)
      .answer('take_pending_service_query', null)
      .answer('analyze_query', { intent: 'any', suggested_extensions: [] })
      .answer('search', [row(1), row(2)])
      .answer('clear_search_history', null)
      .answer('open_data_folder', null)
      .answer('dismiss_overlay', null)
      .install();
  });

  async function mount() {
    const view = renderWithStore(<SearchOverlay />, { filters: { ...defaultFilters(), mode: 'keyword' } });
    await act(async () => flush(10));
    return { ...view, input: screen.getByPlaceholderText('What are you looking for?') as HTMLInputElement };
  }
  const entries = () => Array.from(document.querySelectorAll('[data-vn-palette-entry]')).map((e) => e.getAttribute('data-vn-palette-entry'));

  it('filters the entries by label or description', () => {
    expect(matchingCommands('>').map((c) => c.id)).toHaveLength(5);
    expect(matchingCommands('> EMBEDDING ').map((c) => c.id)).toEqual(['model-status']);
    expect(matchingCommands('>zzz')).toEqual([]);
  });

  it('leaves only "Clear Search History" for ">clear", and Enter clears the history and the box', async () => {
    const { input, store } = await mount();
    expect(screen.getByText('old')).toBeTruthy();
    fireEvent.change(input, { target: { value: '>clear' } });
    expect(entries()).toEqual(['clear-history']);
    expect(document.querySelector('[data-vn-type-chips]')).toBeNull();
    expect(document.querySelector('[data-vn-enter-hint]')).toBeNull();
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => flush(10));
    expect(backend.callsOf('clear_search_history')).toHaveLength(1);
    expect(backend.callsOf('search')).toHaveLength(0);
    expect(input.value).toBe('');
    expect(store.getState().searchHistory).toEqual([]);
    expect(screen.queryByText('old')).toBeNull();
  });

  it('moves the highlight with the arrows, back to the first when the matches change, and opens the data folder', async () => {
    const { input } = await mount();
    fireEvent.change(input, { target: { value: '>' } });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(document.querySelector('[aria-selected="true"][data-vn-palette-entry]')?.getAttribute('data-vn-palette-entry')).toBe('open-folder');
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => flush(10));
    expect(backend.callsOf('open_data_folder')).toHaveLength(1);
    fireEvent.change(input, { target: { value: '>open' } });
    expect(entries()).toEqual(['open-settings', 'open-search', 'open-folder']);
    expect(document.querySelector('[aria-selected="true"][data-vn-palette-entry]')?.getAttribute('data-vn-palette-entry')).toBe(entries()[0]);
    fireEvent.change(input, { target: { value: '>zzz' } });
    expect(screen.getByText('No matching commands')).toBeTruthy();
    fireEvent.keyDown(input, { key: 'Escape' });
    await act(async () => flush());
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(1);
  });

  it('types "?" into the box, opens help with Ctrl+/ anywhere, and closes it with Escape before the overlay', async () => {
    const { input } = await mount();
    fireEvent.change(input, { target: { value: 'what' } });
    fireEvent.keyDown(input, { key: '?' });
    expect(screen.queryByRole('dialog', { name: 'How to use search' })).toBeNull();
    fireEvent.keyDown(input, { key: '/', ctrlKey: true });
    expect(screen.getByRole('dialog', { name: 'How to use search' })).toBeTruthy();
    expect(screen.getByText('Toggle search overlay').previousSibling?.textContent).toBe('Alt + Space');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await act(async () => flush());
    expect(screen.queryByRole('dialog', { name: 'How to use search' })).toBeNull();
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(0);
    expect(document.activeElement).toBe(input);
  });

  it('lets an open dropdown take the first Escape; the second closes the overlay', async () => {
    const { input, store } = await mount();
    act(() => store.getState().setAdvancedFiltersOpen(true));
    fireEvent.click(screen.getByText('Everywhere'));
    expect(document.querySelector('[data-vn-popover="dropdown"]')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? input, { key: 'Escape' });
    await act(async () => flush());
    expect(document.querySelector('[data-vn-popover="dropdown"]')).toBeNull();
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(0);
    fireEvent.keyDown(input, { key: 'Escape' });
    await act(async () => flush());
    expect(backend.callsOf('dismiss_overlay')).toHaveLength(1);
  });

  it('moves the selection with the arrows from the box but not from the "Filters" button', async () => {
    const { input } = await mount();
    fireEvent.change(input, { target: { value: 'x' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
      await flush(10);
    });
    const selected = () => document.querySelector('[data-vn-result-row][aria-selected="true"]')?.getAttribute('data-vn-result-row');
    expect(selected()).toBe('0');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(selected()).toBe('1');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(selected()).toBe('1');
    fireEvent.keyDown(screen.getByTitle('Filters'), { key: 'ArrowUp' });
    expect(selected()).toBe('1');
  });
});
