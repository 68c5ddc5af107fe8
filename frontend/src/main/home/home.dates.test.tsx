// The home view's clock-driven texts and estimates; this suite also runs under other time
// zones.
import { act, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { IDLE_PROGRESS, type IndexingProgress } from '../../backend';
import { FakeBackend } from '../../test/fakeBackend';
import { renderWithStore } from '../../test/renderWithStore';
import { recentAge, scheduleTimeText } from './homeText';
import { IndexingCard } from './IndexingCard';

const at = (month: number, day: number, hour: number, minute = 0) => new Date(2026, month - 1, day, hour, minute).getTime();
const clock = (t: number) => new Date(t).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
const MIN = 60_000;

afterEach(() => vi.useRealTimers());

describe('the scheduled card\'s time text', () => {
  const morning = at(5, 10, 8);
  const evening = at(5, 10, 20);
  it.each<[string, number, number, string]>([
    ['already due', morning - MIN, morning, 'any moment'],
    ['30 s ahead', morning + 30_000, morning, 'any moment'],
    ['1 minute ahead', morning + MIN, morning, 'in 1 minute'],
    ['59 minutes ahead', morning + 59 * MIN + 59_000, morning, 'in 59 minutes'],
    ['3 hours the same day', at(5, 10, 11), morning, `in 3 hours (${clock(at(5, 10, 11))})`],
    ['13 hours the same day', at(5, 10, 21), morning, `tonight at ${clock(at(5, 10, 21))}`],
    ['tomorrow', at(5, 11, 7, 30), evening, `tomorrow at ${clock(at(5, 11, 7, 30))}`],
    [
      'a later date',
      at(5, 13, 9),
      evening,
      `${new Date(at(5, 13, 9)).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' })} at ${clock(at(5, 13, 9))}`,
    ],
  ])('%s', (_name, t, now, text) => {
    expect(scheduleTimeText(t, now)).toBe(text);
  });
});

describe('the recent list\'s ages', () => {
  const now = at(5, 10, 12);
  it.each<[number, string]>([
    [now - 59_000, 'just now'],
    [now - 90 * MIN, '1h ago'],
    [now - 59 * MIN, '59m ago'],
    [now - 6 * 24 * 60 * MIN, '6d ago'],
    [at(4, 1, 12), new Date(at(4, 1, 12)).toLocaleDateString()],
  ])('%i', (t, text) => {
    expect(recentAge(new Date(t).toISOString(), now)).toBe(text);
  });
});

describe('the indexing card over time', () => {
  const run = (extra: Partial<IndexingProgress>): IndexingProgress => ({
    ...IDLE_PROGRESS,
    stage: 'extracting',
    files_found: 130,
    files_total: 130,
    current_file: '/home/u/a.txt',
    ...extra,
  });

  it('shows no time left before 20 files, then the median: 100 files at 2 s are ~3 min', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(at(5, 10, 12));
    new FakeBackend().install().answer('get_stats', null as never);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { rerender } = renderWithStore(<IndexingCard progress={run({ files_processed: 0 })} showFooter={false} />);
    const left = () => document.querySelector('[data-vn-progress-left]')?.textContent ?? null;
    for (let done = 1; done <= 30; done++) {
      await act(() => vi.advanceTimersByTimeAsync(2000));
      rerender(<IndexingCard progress={run({ files_processed: done })} showFooter={false} />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      if (done === 19) expect(left()).toBeNull();
    }
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(left()).toBe(' · ~3 min left');
    expect(screen.getByText('30 / 130')).toBeTruthy();
  });
});
