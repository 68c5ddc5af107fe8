// Date filters in local days; this suite also runs under other time zones.
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { fireEvent } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DatePopover, type DateFilter } from './DatePopover';
import { dateTriggerLabel, dayEndIso, dayStartIso, localDay, presetRange } from './filterFormat';

afterEach(() => vi.useRealTimers());

describe('date presets and picked days', () => {
  const tenthOfMay = new Date(2026, 4, 10, 15, 30).getTime();
  it.each<[Parameters<typeof presetRange>[0], Date, Date]>([
    ['Today', new Date(2026, 4, 10), new Date(2026, 4, 10, 23, 59, 59, 999)],
    ['Yesterday', new Date(2026, 4, 9), new Date(2026, 4, 9, 23, 59, 59, 999)],
    ['Last 7 days', new Date(2026, 4, 3), new Date(2026, 4, 10, 23, 59, 59, 999)],
    ['Last 90 days', new Date(2026, 1, 9), new Date(2026, 4, 10, 23, 59, 59, 999)],
    ['This year', new Date(2026, 0, 1), new Date(2026, 4, 10, 23, 59, 59, 999)],
  ])('%s on 10 May runs from the local start to the local end, written in UTC', (preset, from, to) => {
    expect(presetRange(preset, tenthOfMay)).toEqual({ dateFrom: from.toISOString(), dateTo: to.toISOString() });
  });

  it('reads a picked day as that local day and shows a stored instant as its local day', () => {
    const start = dayStartIso('2026-03-01')!;
    const end = dayEndIso('2026-03-01')!;
    expect(new Date(start).getTime()).toBe(new Date(2026, 2, 1).getTime());
    expect(new Date(end).getTime()).toBe(new Date(2026, 2, 1, 23, 59, 59, 999).getTime());
    expect([localDay(start), localDay(end)]).toEqual(['2026-03-01', '2026-03-01']);
    expect(dateTriggerLabel(start, end, 'modified')).toBe('2026-03-01');
    expect(dateTriggerLabel(start, null, 'created')).toBe('Since 2026-03-01 (created)');
    expect(dateTriggerLabel(null, end, 'modified')).toBe('Until 2026-03-01');
    expect(dayStartIso('not a day')).toBeNull();
  });

  it('keeps the chosen date field when a preset is picked, and clears both bounds', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 4, 10, 9));
    let filter: DateFilter = { dateFrom: null, dateTo: null, dateField: 'created' };
    const view = render(<DatePopover {...filter} onChange={(f) => (filter = f)} />);
    await userEvent.click(screen.getByText('Date (created)'));
    await userEvent.click(screen.getByText('Today'));
    expect(filter).toEqual({ ...presetRange('Today', Date.now()), dateField: 'created' });
    view.rerender(<DatePopover {...filter} onChange={(f) => (filter = f)} />);
    expect(screen.getByText('2026-05-10 (created)')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('From'), { target: { value: '2026-05-01' } });
    expect(filter.dateFrom).toBe(dayStartIso('2026-05-01'));
    await userEvent.click(screen.getByText('Clear date filter'));
    expect(filter).toMatchObject({ dateFrom: null, dateTo: null, dateField: 'created' });
  });
});
