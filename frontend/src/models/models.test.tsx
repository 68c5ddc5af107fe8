import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelRecord } from '../backend';
import { FakeBackend, deferred } from '../test/fakeBackend';
import { nextFailureMarks, useModelFailureTracker } from './ModelFailureTracker';
import { MODEL_POLL_MS, resetModelStatusCache, useModelStatusPoller } from './ModelStatusPoller';
import { ModelStatusRow } from './ModelStatusRow';
import { formatBytes, modelErrorText, modelRowStatus } from './modelStatus';

const model = (key: string, extra: Partial<ModelRecord> = {}): ModelRecord => ({
  key,
  label: `${key} model`,
  feature: 'Finds things',
  size_mb: 449,
  applies: true,
  loaded: false,
  on_disk: false,
  lazy: false,
  ...extra,
});

const progress = (downloaded: number, total: number, done = false) => ({
  key: 'embedder',
  filename: 'model.safetensors',
  downloaded,
  total,
  done,
});

afterEach(() => resetModelStatusCache());

describe('model row states', () => {
  it.each<[string, ModelRecord, ReturnType<typeof progress> | undefined, boolean, string, string]>([
    ['loaded beats a failure mark', model('e', { loaded: true }), undefined, true, 'ready', 'Ready'],
    ['a failure mark beats a download', model('e'), progress(10, 100), true, 'failed', 'Failed'],
    ['percent and bytes', model('e'), progress(350 * 1024 * 1024, 1.2 * 1024 ** 3), false, 'downloading', '28% · 350 MB / 1.2 GB'],
    ['capped at 99 % until loaded', model('e'), progress(4096, 4096), false, 'downloading', '99% · 4 KB / 4 KB'],
    ['unknown total', model('e'), progress(5 * 1024 * 1024, 0), false, 'downloading', 'Downloading… 5 MB'],
    ['a finished download on disk loads', model('e', { on_disk: true }), progress(10, 10, true), false, 'loading', 'Loading…'],
    ['lazy', model('llm', { lazy: true }), undefined, false, 'lazy', 'Loads on first use'],
    ['nothing yet', model('e'), undefined, false, 'downloading', 'Downloading…'],
  ])('%s', (_name, m, p, failed, kind, text) => {
    expect(modelRowStatus(m, p, failed)).toEqual({ kind, text });
  });

  it.each([
    [512, '0 KB'],
    [1024 * 1024, '1 MB'],
    [1024 ** 3, '1.0 GB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each([
    ['mode_blocked:gaming', 'Paused in Gaming mode.'],
    ['gpu_unavailable', 'Needs a GPU; captions are off on this machine.'],
    ['captioner_not_available_on_tier', 'Not used on this tier.'],
    ['indexing_in_progress', 'Waits until indexing finishes.'],
    ['x'.repeat(90), 'x'.repeat(90)],
    ['y'.repeat(120), `${'y'.repeat(89)}…`],
  ])('error %s', (error, text) => expect(modelErrorText(error)).toBe(text));
});

describe('failure marks', () => {
  it.each<[string, string, unknown, Record<string, boolean>, Record<string, boolean>]>([
    ['a loading image model keeps its mark', 'clip-status', 'loading', { clip: true }, { clip: true }],
    ['a ready image model clears it', 'clip-status', 'ready', { clip: true }, { clip: false }],
    ['a downloading text model clears its mark', 'model-status', 'downloading', { embedder: true }, { embedder: false }],
    ['a failed captioner is marked', 'captioner-status', 'failed', {}, { captioner: true }],
    ['a language-model error marks it', 'llm-status', { loaded: false, loading: false, error: 'disk full' }, {}, { llm: true }],
    ['a language model loading clears it', 'llm-status', { loading: true }, { llm: true }, { llm: false }],
    ['a download under way clears its key', 'model-download-progress', progress(1, 2), { embedder: true }, { embedder: false }],
    ['a finished download changes nothing', 'model-download-progress', progress(2, 2, true), { embedder: true }, { embedder: true }],
  ])('%s', (_name, event, payload, before, after) => {
    expect(nextFailureMarks(before, event, payload)).toEqual(after);
  });

  it('lets its listeners go when the list unmounts', async () => {
    const backend = new FakeBackend().install();
    let marks: Record<string, boolean> = {};
    function Probe() {
      marks = { ...useModelFailureTracker() };
      return null;
    }
    const view = render(<Probe />);
    await act(async () => {});
    act(() => backend.emit('clip-status', 'failed'));
    expect(marks).toEqual({ clip: true });
    view.unmount();
    expect(backend.listenerCount('clip-status')).toBe(0);
    expect(backend.listenerCount('model-download-progress')).toBe(0);
  });
});

describe('the model list poller', () => {
  it('stops once the start models are loaded, without waiting on a lazy language model', async () => {
    vi.useFakeTimers();
    const backend = new FakeBackend().install();
    const lists = [
      [model('embedder'), model('llm', { lazy: true })],
      [model('embedder', { loaded: true }), model('llm', { lazy: true })],
    ];
    backend.answer('get_model_status', () => lists.shift() ?? []);
    let seen: readonly ModelRecord[] = [];
    function Probe() {
      seen = useModelStatusPoller();
      return null;
    }
    render(<Probe />);
    await act(async () => {});
    expect(seen.map((m) => m.loaded)).toEqual([false, false]);
    await act(() => vi.advanceTimersByTimeAsync(MODEL_POLL_MS));
    expect(seen.map((m) => m.loaded)).toEqual([true, false]);
    await act(() => vi.advanceTimersByTimeAsync(MODEL_POLL_MS * 5));
    expect(backend.callsOf('get_model_status')).toHaveLength(2);
  });
});

describe('ModelStatusRow', () => {
  it('retries once at a time and shows the refusal in the row', async () => {
    const backend = new FakeBackend().install();
    const answer = deferred<null>();
    backend.answerOnce('retry_model_download', () => answer.promise);
    render(<ModelStatusRow model={model('clip')} failed offerRetry />);
    expect(screen.getByText('Finds things: the download did not finish. Retry to try again')).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Retry' });
    expect(button.getAttribute('title')).toBe('Retry download');
    await userEvent.click(button);
    await userEvent.click(button);
    expect(backend.callsOf('retry_model_download')).toEqual([{ modelKey: 'clip' }]);
    await act(async () => answer.reject('mode_blocked:performance'));
    expect(screen.getByRole('alert').textContent).toBe('Paused in Performance mode.');
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it('offers the language model as a download and nothing on a ready row', () => {
    new FakeBackend().install();
    const { rerender } = render(<ModelStatusRow model={model('llm', { lazy: true })} failed={false} offerRetry />);
    expect(screen.getByRole('button', { name: 'Download' }).getAttribute('title')).toBe(
      'Download the AI model now (instead of waiting until first use)',
    );
    expect(screen.getByText('Finds things: ready when you first use it')).toBeTruthy();
    rerender(<ModelStatusRow model={model('llm', { loaded: true })} failed={false} offerRetry />);
    expect(screen.queryByRole('button')).toBeNull();
  });
});
