// Clock-driven pieces of the main window: they read the system clock, so this suite also runs
// under other time zones.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../../test/fakeBackend';
import { ConfirmDialog } from './ConfirmDialog';
import { formatDuration } from './formatDuration';
import { PanicStatusCache } from './pageCaches';
import { ProgressCard, shortenSubtitle } from './ProgressCard';
import { RollingEta } from './useRollingEta';
import { useOptimisticStop, useOptimisticToggle } from './useOptimistic';
import { useThrottledValue } from './useThrottledValue';

describe('formatDuration', () => {
  it.each([
    [0, '0 sec'],
    [59, '59 sec'],
    [90, '2 min'],
    [3599, '1 hr'],
    [3600, '1 hr'],
    [5400, '1 hr 30 min'],
    [86399, 'more than a day'],
    [90000, 'more than a day'],
  ])('%i s reads %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('RollingEta', () => {
  const run = (n: number, secsEach: number, total: number) => {
    const eta = new RollingEta();
    let now = 1_000_000;
    let out = eta.update(0, total, false, true, now);
    for (let done = 1; done <= n; done++) {
      now += secsEach * 1000;
      out = eta.update(done, total, false, true, now);
    }
    return { eta, out, now };
  };

  it('claims nothing from 19 samples', () => {
    expect(run(19, 2, 200).out).toBeNull();
  });

  it('gives 200 s for 100 items left at 2 s each', () => {
    expect(run(30, 2, 130).out).toBe(200);
  });

  it('does not count a pause and starts again when the total changes', () => {
    const { eta, now } = run(30, 2, 130);
    expect(eta.update(30, 130, true, true, now + 60_000)).toBeNull();
    // After the pause the next item took 2 s, not 62.
    expect(eta.update(31, 130, false, true, now + 62_000)).toBe(198);
    expect(eta.update(31, 500, false, true, now + 64_000)).toBeNull();
  });

  it('takes the median, so one slow item does not swing it', () => {
    const eta = new RollingEta();
    let now = 0;
    eta.update(0, 100, false, true, now);
    for (let done = 1; done <= 25; done++) {
      now += done === 10 ? 300_000 : 1000;
      eta.update(done, 100, false, true, now);
    }
    expect(eta.update(25, 100, false, true, now)).toBe(75);
  });
});

function ToggleHarness({ real, onToggle }: { real: boolean; onToggle: (v: boolean) => Promise<unknown> }) {
  const [shown, toggle] = useOptimisticToggle(real, onToggle);
  return <button onClick={toggle}>{shown ? 'on' : 'off'}</button>;
}

function StopHarness({ real, onStop }: { real: boolean; onStop: () => Promise<unknown> }) {
  const [stopping, stop] = useOptimisticStop(real, onStop);
  return <button onClick={stop}>{stopping ? 'stopping' : 'stop'}</button>;
}

describe('optimistic controls', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the real value again 5000 ms after a toggle it never followed', async () => {
    render(<ToggleHarness real={false} onToggle={() => Promise.resolve()} />);
    fireEvent.click(screen.getByRole('button'));
    expect(screen.getByRole('button').textContent).toBe('on');
    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(screen.getByRole('button').textContent).toBe('on');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button').textContent).toBe('off');
  });

  it('drops the override at once when the toggle fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ToggleHarness real={false} onToggle={() => Promise.reject('refused')} />);
    fireEvent.click(screen.getByRole('button'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('button').textContent).toBe('off');
    expect(error).toHaveBeenCalledWith('useOptimisticToggle: onToggle failed', 'refused');
  });

  it('shows the real stop flag again 8000 ms after a stop it never followed', async () => {
    render(<StopHarness real={false} onStop={() => Promise.resolve()} />);
    fireEvent.click(screen.getByRole('button'));
    await act(() => vi.advanceTimersByTimeAsync(7999));
    expect(screen.getByRole('button').textContent).toBe('stopping');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button').textContent).toBe('stop');
  });

  it('throttles a value: at once after a quiet spell, the newest one at the interval\'s end', async () => {
    function Shown({ value }: { value: string }) {
      return <span>{useThrottledValue(value, 900)}</span>;
    }
    const { rerender } = render(<Shown value="a" />);
    rerender(<Shown value="b" />);
    rerender(<Shown value="c" />);
    expect(screen.getByText('a')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(900));
    expect(screen.getByText('c')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    rerender(<Shown value="d" />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('d')).toBeTruthy();
  });
});

describe('ProgressCard', () => {
  it('shows count, time left and a path shortened in the middle', () => {
    const path = `/home/someone/Documents/${'deep/'.repeat(12)}report-final.pdf`;
    const { container } = render(
      <ProgressCard icon={<span />} title="Indexing" done={1200} total={4800} remainingSecs={90} subtitle={path} active />,
    );
    expect(container.querySelector('[data-vn-progress-count]')?.textContent).toBe('1,200 / 4,800');
    expect(container.querySelector('[data-vn-progress-left]')?.textContent).toBe(' · ~2 min left');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    const shown = shortenSubtitle(path);
    expect(shown).toBe(`${path.slice(0, 29)}…${path.slice(-29)}`);
    expect(shown).toHaveLength(59);
    expect(screen.getByText(shown)).toBeTruthy();
    expect(shortenSubtitle('a plain sentence that is rather long and has no separators in it at all')).toMatch(/all$/);
  });
});

describe('ConfirmDialog', () => {
  it('opens a dangerous question on Cancel; Escape and the backdrop cancel', () => {
    let cancels = 0;
    let confirms = 0;
    render(
      <ConfirmDialog
        title="Stop indexing?"
        message="The current folder stops after this file."
        kind="danger"
        confirmLabel="Stop"
        onConfirm={() => confirms++}
        onCancel={() => cancels++}
      />,
    );
    const dialog = screen.getByRole('dialog', { name: 'Stop indexing?' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.mouseDown(dialog);
    expect(cancels).toBe(2);
    fireEvent.click(screen.getByText('Stop'));
    expect(confirms).toBe(1);
  });

  it('opens an ordinary question on its confirm button', () => {
    render(<ConfirmDialog title="Add folder?" message="" onConfirm={() => {}} onCancel={() => {}} />);
    expect(document.activeElement?.textContent).toBe('Confirm');
  });
});

describe('the crash-log status cache', () => {
  it('answers "no log" after a failure and asks again next time', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const backend = new FakeBackend().install();
    backend.failOnce('panic_log_status', 'db locked').answer('panic_log_status', { exists: true, seen: false });
    const cache = new PanicStatusCache();
    expect(await cache.hasUnseenLog()).toBe(false);
    expect(await cache.hasUnseenLog()).toBe(true);
    expect(await cache.hasUnseenLog()).toBe(true);
    expect(backend.callsOf('panic_log_status')).toHaveLength(2);
    cache.markSeen();
    expect(await cache.hasUnseenLog()).toBe(false);
    warn.mockRestore();
  });
});
