// The schedule options, the add-folder dialog and the queue badges read the local clock, so
// this suite also runs under other time zones.
import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FolderRecord, QueueItem } from '../../backend';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { AddFolderDialog } from './AddFolderDialog';
import { IndexView } from './IndexView';
import { defaultCustomTime, localTime, scheduleChoice, scheduledText, type CustomTime } from './schedule';

const at = (d: number, h: number, m: number) => new Date(2026, 5, d, h, m).getTime();
const HOUR = 3_600_000;
const noon: CustomTime = { hour: 12, minute: 0, period: 'PM' };

describe('schedule choices', () => {
  it.each<[string, number, Parameters<typeof scheduleChoice>[0], CustomTime, number, string]>([
    ['tonight at 23:30 is the next day', at(10, 23, 30), 'tonight', noon, at(11, 23, 0), `tonight at ${localTime(at(11, 23, 0))}`],
    ['tonight at 03:00 is the same day', at(10, 3, 0), 'tonight', noon, at(10, 23, 0), `tonight at ${localTime(at(10, 23, 0))}`],
    ['tomorrow 6 AM at 03:00 is the next calendar day', at(10, 3, 0), 'morning', noon, at(11, 6, 0), `tomorrow at ${localTime(at(11, 6, 0))}`],
    ['in 1 hour', at(10, 9, 41), '1h', noon, at(10, 10, 41), `in 1 hour (${localTime(at(10, 10, 41))})`],
    ['in 4 hours', at(10, 21, 0), '4h', noon, at(11, 1, 0), `in 4 hours (${localTime(at(11, 1, 0))})`],
    ['a passed custom 12:00 AM is tomorrow', at(10, 8, 0), 'custom', { hour: 12, minute: 0, period: 'AM' }, at(11, 0, 0), 'tomorrow at 12:00 AM'],
    ['a custom 12:05 PM still ahead is today', at(10, 8, 0), 'custom', { hour: 12, minute: 5, period: 'PM' }, at(10, 12, 5), 'today at 12:05 PM'],
    ['a custom time equal to now is tomorrow', at(10, 15, 30), 'custom', { hour: 3, minute: 30, period: 'PM' }, at(11, 15, 30), 'tomorrow at 3:30 PM'],
  ])('%s', (_name, now, id, custom, when, label) => {
    expect(scheduleChoice(id, custom, now)).toEqual({ kind: 'at', at: when, label });
  });

  it('schedules "Tomorrow 6 AM" about 27 hours ahead of 03:00', () => {
    const c = scheduleChoice('morning', noon, at(10, 3, 0));
    expect(c.kind === 'at' && (c.at - at(10, 3, 0)) / HOUR).toBe(27);
  });

  it.each<[number, CustomTime]>([
    [at(10, 10, 2), { hour: 11, minute: 5, period: 'AM' }],
    [at(10, 10, 55), { hour: 11, minute: 55, period: 'AM' }],
    [at(10, 10, 57), { hour: 12, minute: 0, period: 'PM' }],
    [at(10, 23, 58), { hour: 1, minute: 0, period: 'AM' }],
  ])('starts the custom time an hour on, rounded up to 5 minutes (%#)', (now, time) => {
    expect(defaultCustomTime(now)).toEqual(time);
  });

  it('words a scheduled moment as today, tomorrow or the date', () => {
    const now = at(10, 8, 0);
    expect(scheduledText(at(10, 20, 0), now)).toBe(`today at ${localTime(at(10, 20, 0))}`);
    expect(scheduledText(at(11, 6, 0), now)).toBe(`tomorrow at ${localTime(at(11, 6, 0))}`);
    expect(scheduledText(at(13, 6, 0), now)).toMatch(/^Sat, Jun 13 at /);
  });
});

describe('the add-folder dialog', () => {
  let backend: FakeBackend;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(at(10, 23, 30));
    backend = new FakeBackend().install();
    backend.answer('get_folders', []);
  });
  afterEach(() => vi.useRealTimers());

  const open = () => {
    const onClose = vi.fn();
    const r = renderWithStore(<AddFolderDialog path="/home/u/Projects" onClose={onClose} />);
    return { ...r, onClose };
  };
  const messages = (r: ReturnType<typeof open>) => r.store.getState().toasts.map((t) => t.message);

  it.each([
    [1, 'Folder added. Indexing started'],
    [2, 'Folder added. Queued (position 2)'],
  ])('indexes now and tells position %i', async (position, toast) => {
    backend.answer('add_folder', position);
    const r = open();
    const primary = screen.getByRole('button', { name: 'Index now' });
    expect(document.activeElement).toBe(primary);
    expect(document.querySelector('[data-vn-add-folder-summary]')?.textContent).toBe(
      'Index this folder now. Auto-update keeps it current after that.',
    );
    fireEvent.click(primary);
    await act(() => flush(10));
    expect(r.onClose).toHaveBeenCalled();
    expect(backend.callsOf('add_folder')).toEqual([{ path: '/home/u/Projects' }]);
    expect(messages(r)).toEqual([toast]);
  });

  it('shows no toast when adding fails', async () => {
    backend.fail('add_folder', 'Folder not found');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = open();
    fireEvent.click(screen.getByRole('button', { name: 'Index now' }));
    await act(() => flush(10));
    expect(messages(r)).toEqual([]);
  });

  it('schedules with the moment fixed when it was chosen', async () => {
    backend.answer('add_folder_scheduled', 3);
    const r = open();
    fireEvent.click(screen.getByRole('button', { name: /In 1 hour/ }));
    vi.setSystemTime(at(10, 23, 45)); // left open a while: the shown choice holds
    fireEvent.click(screen.getByRole('button', { name: 'Schedule it' }));
    await act(() => flush(10));
    expect(backend.callsOf('add_folder_scheduled')).toEqual([{ path: '/home/u/Projects', scheduledAtMs: at(11, 0, 30) }]);
    expect(backend.callsOf('get_folders')).toHaveLength(1);
    const toast = r.store.getState().toasts[0];
    expect(toast).toMatchObject({ kind: 'success', duration: 6000, message: `Folder added. Scheduled for ${localTime(at(11, 0, 30))} (queue position 3)` });
  });

  it('tells a scheduling failure', async () => {
    backend.fail('add_folder_scheduled', 'The folder is already indexed');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = open();
    fireEvent.click(screen.getByRole('button', { name: /Tonight 11 PM/ }));
    expect(document.querySelector('[data-vn-add-folder-summary]')?.textContent).toBe(
      `Index this folder tonight at ${localTime(at(11, 23, 0)).toLowerCase()}. Auto-update keeps it current after that.`,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Schedule it' }));
    await act(() => flush(10));
    expect(r.store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'Failed to schedule folder: The folder is already indexed']]);
  });

  it('picks a custom time with the spinners and words it in lower case', () => {
    open();
    fireEvent.click(screen.getByRole('button', { name: /Custom…/ }));
    expect(screen.getByRole('button', { name: /Custom…/ }).textContent).toContain('Hide picker');
    // 23:30 + 1 h = 00:30 tomorrow.
    expect((screen.getByRole('textbox', { name: 'Hour' }) as HTMLInputElement).value).toBe('12');
    expect((screen.getByRole('textbox', { name: 'Minute' }) as HTMLInputElement).value).toBe('30');
    for (let i = 0; i < 6; i++) fireEvent.click(screen.getByRole('button', { name: 'Decrease Minute' }));
    expect((screen.getByRole('textbox', { name: 'Minute' }) as HTMLInputElement).value).toBe('00');
    fireEvent.click(screen.getByRole('button', { name: 'Decrease Minute' }));
    expect((screen.getByRole('textbox', { name: 'Minute' }) as HTMLInputElement).value).toBe('59');
    fireEvent.change(screen.getByRole('textbox', { name: 'Minute' }), { target: { value: '0' } });
    expect(document.querySelector('[data-vn-add-folder-summary]')?.textContent).toBe(
      'Index this folder tomorrow at 12:00 am. Auto-update keeps it current after that.',
    );
  });

  it('cancels with Escape, the close button and the backdrop, sending nothing', () => {
    for (const cancel of [
      () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })),
      () => fireEvent.mouseDown(document.querySelector('[data-vn-backdrop]')!),
    ]) {
      const r = open();
      cancel();
      expect(r.onClose).toHaveBeenCalledTimes(1);
      r.unmount();
    }
    expect(backend.calls.filter((c) => c.cmd.startsWith('add_folder'))).toEqual([]);
  });
});

describe('"Add folder" and the queue badges', () => {
  const folder = (path: string, extra: Partial<FolderRecord> = {}): FolderRecord => ({
    id: 1,
    path,
    enabled: true,
    priority: 0,
    last_scan: null,
    file_count: 0,
    schedule_interval: 0,
    transcribe_audio: false,
    analyze_video: false,
    max_media_minutes: 0,
    active_hours_start: null,
    active_hours_end: null,
    indexing_in_progress: false,
    watcher_enabled: true,
    scheduled_at: null,
    fully_indexed_at: null,
    scope: 'picked',
    ...extra,
  });
  const item = (path: string, status: QueueItem['status'], scheduled_at_ms: number | null = null): QueueItem => ({
    path,
    name: path.slice(1),
    status,
    queued_at_ms: 0,
    scheduled_at_ms,
    jump: false,
  });
  let backend: FakeBackend;
  beforeEach(() => {
    backend = new FakeBackend().install();
    backend.answer('get_global_active_hours', { enabled: false, start_min: 0, end_min: 0 }).answer('set_global_active_hours', null);
  });

  const badges = () => Array.from(document.querySelectorAll('[data-vn-queue-badge]')).map((b) => b.textContent);

  it('prefixes the position only when the queue holds more than one item', () => {
    const r = renderWithStore(<IndexView />, { folders: [folder('/a')], foldersLoaded: true, indexQueue: [item('/a', 'pending')] });
    expect(badges()).toEqual(['Pending']);
    r.unmount();
    const soon = Date.now() + 2 * HOUR;
    renderWithStore(<IndexView />, {
      folders: [folder('/a'), folder('/b'), folder('/c'), folder('/d')],
      foldersLoaded: true,
      indexQueue: [item('/a', 'active'), item('/b', 'pending'), item('/c', 'pending'), item('/d', 'pending', soon)],
    });
    expect(badges()).toEqual(['1 of 4 · Indexing now', '2 of 4 · Pending', '3 of 4 · Pending', `Scheduled · ${scheduledText(soon, Date.now())}`]);
    expect(screen.getAllByRole('button', { name: 'Drag to reorder' })).toHaveLength(3);
  });

  it('opens the folder picker for folders only and asks when to index the chosen one', async () => {
    backend.answerShellOnce('plugin:dialog|open', null).answerShellOnce('plugin:dialog|open', '/home/u/Music');
    renderWithStore(<IndexView />, { folders: [], foldersLoaded: true });
    fireEvent.click(screen.getByRole('button', { name: 'Add folder' }));
    await act(() => flush());
    expect(screen.queryByRole('dialog')).toBeNull(); // cancelled: nothing
    fireEvent.click(screen.getByRole('button', { name: 'Add folder' }));
    await act(() => flush());
    expect(backend.calls.filter((c) => c.cmd === 'plugin:dialog|open').map((c) => c.args)).toEqual([
      { directory: true, multiple: false, title: 'Add folder' },
      { directory: true, multiple: false, title: 'Add folder' },
    ]);
    const dialog = screen.getByRole('dialog', { name: 'Index this folder?' });
    expect(within(dialog).getByTitle('/home/u/Music').textContent).toBe('/home/u/Music');
  });
});
