import { act, render, screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { lazyPart } from './LazyPart';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('a part loaded as a chunk of its own', () => {
  it('shows its loading line until the chunk arrives, then the part, and fetches once', async () => {
    const chunk = deferred<(p: { name: string }) => ReactElement>();
    const load = vi.fn(() => chunk.promise);
    const Part = lazyPart(load, 'Loading notes…');
    void Part.preload();
    render(<Part name="Q4" />);
    expect(screen.getByRole('status').textContent).toBe('Loading notes…');
    await act(async () => chunk.resolve(({ name }) => <p>notes of {name}</p>));
    expect(screen.getByText('notes of Q4')).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('keeps a chunk that cannot load inside its place', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const chunk = deferred<() => ReactElement>();
    const Part = lazyPart(() => chunk.promise, 'Loading notes…');
    render(
      <div>
        <p>beside it</p>
        <Part />
      </div>,
    );
    await act(async () => chunk.reject(new Error('chunk missing')));
    expect(screen.getByRole('alert').textContent).toContain('chunk missing');
    expect(screen.getByText('beside it')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('[view] rendering failed:', expect.any(Error), expect.any(String));
  });
});
