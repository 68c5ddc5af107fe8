import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { HotkeyField } from './HotkeyField';
import { OverlayMonitorPicker } from './OverlayMonitorPicker';
import { PendingMigrationBanner } from './PendingMigrationBanner';
import { SettingsView } from './SettingsView';
import { loadedSettings, settingsBackend } from './testSetup';
import { backgroundSummary } from '../test/backgroundSummary';

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = settingsBackend().install();
});

const tabs = () => screen.getAllByRole('tab').map((t) => t.textContent);
const settle = () => act(async () => flush(10));

describe('the settings frame', () => {
  it('drops the Advanced tab and falls back to General when advanced options go off under it', async () => {
    backend.answer('get_model_info', { default_model: 'e5', device_type: 'cpu' });
    const { store } = renderWithStore(<SettingsView />, loadedSettings({ show_advanced: true }));
    await settle();
    expect(tabs()).toEqual(['General', 'AI & Models', 'Updates', 'Help & Support', 'Advanced', 'About']);
    expect(screen.getByText('Backup Hotkey')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Advanced' }));
    expect(screen.getByRole('tabpanel').getAttribute('data-vn-settings-panel')).toBe('advanced');
    act(() => store.setState(loadedSettings({ show_advanced: false })));
    await settle();
    expect(tabs()).toEqual(['General', 'AI & Models', 'Updates', 'Help & Support', 'About']);
    expect(screen.getByRole('tab', { name: 'General' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.queryByText('Backup Hotkey')).toBeNull();
    expect(screen.queryByText('Keep search open while opening')).toBeNull();
  });

  it('shows a stored "system" theme as Dark mode off and stores "dark" then "light", never "system"', async () => {
    const { store } = renderWithStore(<SettingsView />, loadedSettings({ theme: 'system' }));
    await settle();
    const dark = screen.getByRole('switch', { name: 'Dark mode' });
    expect(dark.getAttribute('aria-checked')).toBe('false');
    await userEvent.click(dark);
    await settle();
    expect(store.getState().settings.theme).toBe('dark');
    expect(dark.getAttribute('aria-checked')).toBe('true');
    await userEvent.click(dark);
    await settle();
    expect(backend.callsOf('update_settings')).toEqual([{ settings: { theme: 'dark' } }, { settings: { theme: 'light' } }]);
  });
});

describe('HotkeyField', () => {
  const display = () => screen.getByRole('button', { name: /^Hotkey:/ });

  it('ignores a modifier alone, restores the old keys on Escape, and closes on a blur with nothing captured', async () => {
    const onSave = vi.fn();
    render(<HotkeyField label="Hotkey" value="Alt+Space" onSave={onSave} />);
    await userEvent.click(display());
    fireEvent.keyDown(display(), { key: 'Shift', shiftKey: true });
    expect(display().textContent).toBe('Press a key…');
    fireEvent.keyDown(display(), { key: 'k', ctrlKey: true, shiftKey: true });
    expect(display().textContent).toBe('Ctrl+Shift+K');
    fireEvent.keyDown(display(), { key: 'Escape' });
    expect(display().textContent).toBe('Alt+Space');
    expect(onSave).not.toHaveBeenCalled();
    await userEvent.click(display());
    fireEvent.blur(display());
    expect(display().getAttribute('data-editing')).toBe('false');
    expect(display().textContent).toBe('Alt+Space');
  });

  it.each([
    ['the failure text', 'Invalid hotkey: Ctrl+Q', 'Invalid hotkey: Ctrl+Q'],
    ['a fixed sentence for a failure without text', undefined, "Couldn't bind that hotkey"],
  ])('stays open on a failed save showing %s', async (_name, failure, shown) => {
    const onSave = vi.fn(() => Promise.reject(failure));
    render(<HotkeyField label="Hotkey" value="Alt+Space" onSave={onSave} />);
    await userEvent.click(display());
    fireEvent.keyDown(display(), { key: 'q', ctrlKey: true });
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(onSave).toHaveBeenCalledWith('Ctrl+Q');
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(display().getAttribute('data-editing')).toBe('true');
  });

  it('saves the empty text on Clear and offers Clear only for a set value', async () => {
    const onSave = vi.fn(() => Promise.resolve());
    const { rerender } = render(<HotkeyField label="Hotkey" value="Ctrl+K" allowClear emptyLabel="None. Click to set" onSave={onSave} />);
    await userEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(onSave).toHaveBeenCalledWith('');
    rerender(<HotkeyField label="Hotkey" value="" allowClear emptyLabel="None. Click to set" onSave={onSave} />);
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
    expect(display().textContent).toBe('None. Click to set');
  });
});

describe('OverlayMonitorPicker', () => {
  const monitor = (index: number, name: string, primary = false) => ({ index, name, width: 1920, height: 1080, is_primary: primary });

  it('says one display is used automatically and offers no choice', async () => {
    backend.answer('list_monitors', [monitor(0, 'HDMI-1')]).answer('get_overlay_monitor', '1');
    render(<OverlayMonitorPicker />);
    await settle();
    expect(screen.getByText('Only one display detected. Overlay will use it automatically.')).toBeTruthy();
    expect(screen.queryAllByRole('radio')).toHaveLength(0);
    expect(backend.callsOf('set_overlay_monitor')).toEqual([]);
  });

  it('names an unnamed first monitor Display 1 and stores a choice as its index, Auto as empty', async () => {
    backend.answer('list_monitors', [monitor(0, '', true), monitor(1, 'DP-2')]).answer('set_overlay_monitor', null);
    render(<OverlayMonitorPicker />);
    await settle();
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => r.textContent)).toEqual([
      'Auto (follow active window)Opens on whichever display the app is on',
      'Display 11920 × 1080 · primary',
      'DP-21920 × 1080',
    ]);
    expect(radios[0].getAttribute('aria-checked')).toBe('true');
    fireEvent.click(radios[2]);
    expect(radios[2].getAttribute('aria-checked')).toBe('true');
    fireEvent.click(radios[0]);
    await settle();
    expect(backend.callsOf('set_overlay_monitor')).toEqual([{ monitor: '1' }, { monitor: '' }]);
  });

  it('shows a failed read and a failed save in place of the list', async () => {
    backend.fail('list_monitors', 'no X display');
    const first = render(<OverlayMonitorPicker />);
    await settle();
    expect(screen.getByText('no X display')).toBeTruthy();
    first.unmount();
    backend.answer('list_monitors', [monitor(0, 'A'), monitor(1, 'B')]).fail('set_overlay_monitor', '');
    render(<OverlayMonitorPicker />);
    await settle();
    fireEvent.click(screen.getAllByRole('radio')[1]);
    await settle();
    expect(screen.getByText("Couldn't save")).toBeTruthy();
  });
});

describe('clearing the index', () => {
  it('asks with Cancel focused, reloads the counts, queue and summaries, then says it is done', async () => {
    const cleared = deferred<null>();
    backend
      .answer('clear_all_data', () => cleared.promise)
      .answer('get_stats', { file_count: 0, chunk_count: 0, folder_count: 0, index_size_bytes: 0, last_indexed: null })
      .answer('get_folders', [])
      .answer('get_index_queue', [])
      .answer('get_background_summary_state', backgroundSummary());
    const { store } = renderWithStore(<SettingsView />, { ...loadedSettings(), indexQueue: [{ path: '/a' } as never] });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    const dialog = screen.getByRole('dialog', { name: 'Clear the entire index?' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Clear index' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await settle();
    expect(store.getState().toasts).toEqual([]);
    await act(async () => cleared.resolve(null));
    await settle();
    expect(backend.callsOf('get_stats')).toHaveLength(1);
    expect(backend.callsOf('get_folders')).toHaveLength(1);
    expect(store.getState().indexQueue).toEqual([]);
    expect(store.getState().backgroundSummary?.enabled).toBe(true);
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([
      ['success', 'Index cleared. All indexed files, folders, and embeddings were removed.'],
    ]);
  });

  it('says why it failed', async () => {
    backend.fail('clear_all_data', 'the database is locked');
    const { store } = renderWithStore(<SettingsView />, loadedSettings());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    fireEvent.click(screen.getByRole('button', { name: 'Clear index' }));
    await settle();
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([
      ['error', "Couldn't clear index: the database is locked"],
    ]);
  });
});

describe('PendingMigrationBanner', () => {
  const migration = (missing: number) => ({ from: 'lite', to: 'balanced', missing_captions: missing });
  const task = (key: string, extra = {}) => ({ key, done: 3, total: 10, current: null, started_at_ms: 0, ...extra });

  it.each([
    [1, 'You upgraded from Lite to Balanced1 existing image doesn\'t have AI captions yet.', true],
    [1200, '1,200 existing images don\'t have AI captions yet.', true],
    [0, 'All images are already captioned. Nothing to migrate.', false],
  ])('words %i missing captions', async (missing, words, buttons) => {
    backend.answer('get_pending_migration', migration(missing));
    const { container } = renderWithStore(<PendingMigrationBanner />, {});
    await settle();
    expect(container.textContent).toContain(words);
    expect(screen.queryByRole('button', { name: 'Add AI captions' }) !== null).toBe(buttons);
    expect(screen.queryByRole('button', { name: 'Skip' }) !== null).toBe(buttons);
  });

  it('names another running task and holds both buttons back', async () => {
    backend.answer('get_pending_migration', migration(4));
    renderWithStore(<PendingMigrationBanner />, { backgroundTask: task('find_duplicates') });
    await settle();
    const add = screen.getByRole('button', { name: 'Add AI captions' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    expect(add.title).toBe('Blocked: Find duplicates is running');
    expect((screen.getByRole('button', { name: 'Skip' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Find duplicates is running…')).toBeTruthy();
  });

  it('shows the captioning progress and then the done note once the migration is gone', async () => {
    backend.answer('get_pending_migration', migration(1));
    const { store, container } = renderWithStore(<PendingMigrationBanner />, {
      backgroundTask: task('backfill_captions', { done: 0, total: 0 }),
    });
    await settle();
    expect(container.textContent).toContain('Captioning 0 / ?…');
    expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull();
    backend.answer('get_pending_migration', null);
    act(() => store.setState({ backgroundTask: null }));
    await settle();
    expect(container.textContent).toBe('AI captions added to 1 existing image.');
    expect(screen.getByRole('button', { name: 'Dismiss' })).toBeTruthy();
  });
});
