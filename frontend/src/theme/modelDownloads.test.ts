import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../test/fakeBackend';
import { ModelDownloads, downloadPercent } from './modelDownloads';

describe('model-download progress', () => {
  it('keeps the latest payload of each download, once subscribed, and drops malformed ones', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const backend = new FakeBackend().install();
    const downloads = new ModelDownloads();
    let changes = 0;
    downloads.subscribe(() => changes++);
    downloads.subscribe(() => {});
    await flush();
    expect(backend.listenerCount('model-download-progress')).toBe(1);
    backend.emit('model-download-progress', { key: 'embedder', filename: 'model.safetensors', downloaded: 10, total: 40, done: false });
    backend.emit('model-download-progress', { key: 'embedder', filename: 'model.safetensors', downloaded: 30, total: 40, done: false });
    backend.emit('model-download-progress', { key: 'clip' } as never);
    expect(changes).toBe(2);
    expect(Object.keys(downloads.snapshot())).toEqual(['embedder']);
    expect(downloadPercent(downloads.snapshot().embedder)).toBe(75);
    warn.mockRestore();
  });

  it.each([
    [{ downloaded: 5, total: 0, done: false }, 0],
    [{ downloaded: 50, total: 40, done: false }, 100],
    [{ downloaded: 0, total: 0, done: true }, 100],
  ])('%j is %i %%', (p, percent) => {
    expect(downloadPercent({ key: 'llm', filename: 'f', ...p })).toBe(percent);
  });
});
