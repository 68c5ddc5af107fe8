import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Tooltip } from './Tooltip';

describe('Tooltip', () => {
  it('appears after the pointer rests for the delay and goes at once when it leaves', async () => {
    vi.useFakeTimers();
    render(
      <Tooltip content="Full speed always." delay={500} placement="top">
        <button>Fast</button>
      </Tooltip>,
    );
    const trigger = screen.getByText('Fast').parentElement!;
    fireEvent.mouseEnter(trigger);
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(screen.queryByRole('tooltip')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('Full speed always.');
    expect(tip.className).toContain('pointer-events-none');
    expect(tip.style.maxWidth).toBe('280px');
    fireEvent.mouseLeave(trigger);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('leaving before the delay shows nothing', async () => {
    vi.useFakeTimers();
    render(
      <Tooltip content="hint">
        <span>x</span>
      </Tooltip>,
    );
    const trigger = screen.getByText('x').parentElement!;
    fireEvent.mouseEnter(trigger);
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.mouseLeave(trigger);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
