import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred } from '../test/fakeBackend';
import { IndexingSpeedControl } from './IndexingSpeedControl';

const checked = () => screen.getAllByRole('radio').filter((r) => r.getAttribute('aria-checked') === 'true').map((r) => r.textContent);

describe('IndexingSpeedControl', () => {
  it('waits for the speed, then follows the back end in every window', async () => {
    const backend = new FakeBackend().install();
    const first = deferred<'quiet'>();
    backend.answerOnce('get_indexing_speed', () => first.promise);
    render(<IndexingSpeedControl />);
    expect(screen.getByRole('radiogroup', { name: 'Indexing speed' })).toBeTruthy();
    expect(screen.getAllByRole('radio').every((r) => (r as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => first.resolve('quiet'));
    expect(checked()).toEqual(['Quiet']);
    act(() => backend.emit('indexing-speed', 'fast'));
    expect(checked()).toEqual(['Fast']);
    expect(screen.getByText('Speed')).toBeTruthy();
  });

  it('never keeps showing a speed the back end refused', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const backend = new FakeBackend().install();
    backend.answer('get_indexing_speed', 'auto').fail('set_indexing_speed', 'unknown speed');
    render(<IndexingSpeedControl variant="compact" />);
    await act(async () => {});
    await userEvent.click(screen.getByText('Balanced'));
    await act(async () => {});
    expect(backend.callsOf('set_indexing_speed')).toEqual([{ speed: 'balanced' }]);
    expect(checked()).toEqual(['Auto']);
    expect(backend.callsOf('get_indexing_speed')).toHaveLength(2);
    expect(screen.queryByText('Speed')).toBeNull();
    warn.mockRestore();
  });
});
