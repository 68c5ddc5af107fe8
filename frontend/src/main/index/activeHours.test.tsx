import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { ActiveHoursPanel, activeHoursSummary, spun, summariesLineOf } from './ActiveHours';

describe('active hours texts', () => {
  it.each<[number, number, string]>([
    [1320, 360, '10 PM → 6 AM'],
    [540, 1050, '9 AM → 5:30 PM'],
    [0, 720, '12 AM → 12 PM'],
    [600, 600, 'Always (24-hour)'],
  ])('%d to %d reads %s', (start, end, text) => expect(activeHoursSummary(true, start, end)).toBe(text));

  it('wraps the minute spinner both ways', () => {
    expect(spun(0, -5, 0, 59)).toBe(59);
    expect(spun(55, 5, 0, 59)).toBe(0);
    expect(spun(12, 1, 1, 12)).toBe(1);
  });

  it('shows the summaries line only for the folder being summarised, not paused', () => {
    const s = {
      enabled: true,
      paused_by_user: false,
      stopped_by_user: false,
      done: 0,
      total: 0,
      current_folder_path: '/a',
      current_folder_done: 1234,
      current_folder_total: 5000,
      current: 'x.pdf',
      pause_reason: null,
    };
    expect(summariesLineOf(s, '/a')).toEqual({ label: 'AI summaries · x.pdf', count: '1,234 / 5,000 (24%)', percent: 24 });
    expect(summariesLineOf(s, '/b')).toBeNull();
    expect(summariesLineOf({ ...s, pause_reason: 'battery' }, '/a')).toBeNull();
  });
});

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  backend = new FakeBackend().answer('set_global_active_hours', null).install();
});

describe('the active-hours panel', () => {
  it('writes once after loading and on every change', async () => {
    backend.answer('get_global_active_hours', { enabled: false, start_min: 540, end_min: 1050 });
    renderWithStore(<ActiveHoursPanel />);
    await act(() => flush());
    expect(backend.callsOf('set_global_active_hours')).toEqual([{ enabled: false, startMin: 540, endMin: 1050 }]);
    fireEvent.click(screen.getByRole('switch', { name: 'Active hours' }));
    await act(() => flush());
    expect(backend.callsOf('set_global_active_hours').at(-1)).toEqual({ enabled: true, startMin: 540, endMin: 1050 });
    fireEvent.click(screen.getByRole('button', { name: /Active hours/ }));
    const start = screen.getByRole('group', { name: 'Start' });
    fireEvent.click(start.querySelector('[aria-pressed="false"]')!);
    await act(() => flush());
    expect(backend.callsOf('set_global_active_hours').at(-1)).toEqual({ enabled: true, startMin: 1260, endMin: 1050 });
  });

  it('shows the banner after a failed load and never writes', async () => {
    backend.fail('get_global_active_hours', 'db locked');
    renderWithStore(<ActiveHoursPanel />);
    await act(() => flush());
    expect(screen.getByRole('alert').textContent).toBe(
      "Couldn't load your active hours. Leave and reopen the Index page to try again; nothing has been changed.",
    );
    expect(document.querySelector('[data-vn-active-hours-summary]')?.textContent).toBe('Off');
    expect((screen.getByRole('switch', { name: 'Active hours' }) as HTMLInputElement).disabled).toBe(true);
    expect(backend.callsOf('set_global_active_hours')).toHaveLength(0);
  });
});
