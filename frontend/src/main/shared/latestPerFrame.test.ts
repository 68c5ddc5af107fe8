import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LatestPerFrame } from './latestPerFrame';

describe('LatestPerFrame', () => {
  beforeEach(() => {
    vi.useFakeTimers({
      toFake: ['Date', 'setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'],
    });
  });
  afterEach(() => vi.useRealTimers());

  it('applies the newest value at the next frame', async () => {
    const applied: number[] = [];
    const feed = new LatestPerFrame<number>((v) => applied.push(v));
    [1, 2, 3].forEach((v) => feed.push(v));
    await vi.advanceTimersByTimeAsync(17);
    feed.push(4);
    await vi.advanceTimersByTimeAsync(17);
    expect(applied).toEqual([3, 4]);
  });

  it('with a spacing, holds a value back until the spacing has passed, then waits for a frame', async () => {
    const applied: Array<[number, number]> = [];
    const start = Date.now();
    const feed = new LatestPerFrame<number>((v) => applied.push([v, Date.now() - start]), 100, 100);
    // A value every 10 ms for a second.
    for (let v = 0; v < 100; v++) {
      feed.push(v);
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(200);
    const gaps = applied.slice(1).map(([, at], i) => at - applied[i][1]);
    expect(gaps.every((g) => g >= 100)).toBe(true);
    expect(applied.length).toBeGreaterThanOrEqual(8);
    expect(applied[0][1]).toBeLessThanOrEqual(17);
    expect(applied[applied.length - 1][0]).toBe(99);
  });

  it('with no frames (a hidden window) still applies after the spacing and the fallback', async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    const raf = globalThis.requestAnimationFrame;
    // No frame ever comes.
    globalThis.requestAnimationFrame = () => 0;
    try {
      const applied: number[] = [];
      const feed = new LatestPerFrame<number>((v) => applied.push(v), 100, 100);
      feed.push(1);
      await vi.advanceTimersByTimeAsync(100);
      feed.push(2);
      await vi.advanceTimersByTimeAsync(150);
      expect(applied).toEqual([1]);
      await vi.advanceTimersByTimeAsync(50);
      expect(applied).toEqual([1, 2]);
    } finally {
      globalThis.requestAnimationFrame = raf;
    }
  });

  it('drops a value held back by the spacing when disposed', async () => {
    const applied: number[] = [];
    const feed = new LatestPerFrame<number>((v) => applied.push(v), 100, 100);
    feed.push(1);
    await vi.advanceTimersByTimeAsync(17);
    feed.push(2);
    feed.dispose();
    await vi.advanceTimersByTimeAsync(500);
    expect(applied).toEqual([1]);
  });
});
