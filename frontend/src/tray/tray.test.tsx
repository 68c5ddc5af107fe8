import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS } from '../store/appStore';
import { backgroundSummary } from '../test/backgroundSummary';
import { FakeBackend, flush } from '../test/fakeBackend';
import { TrayPopup } from './TrayPopup';
import { IDLE_TRAY_PROGRESS, modelState, statusLine, trayButtons, trayIndicator, type TrayFacts } from './trayRules';

const summary = backgroundSummary;
const ready = modelState('ready', {});
function facts(extra: Partial<TrayFacts> & { stage?: string; processed?: number; total?: number } = {}): TrayFacts {
  const { stage, processed, total, ...rest } = extra;
  return {
    mode: 'active',
    progress: { ...IDLE_TRAY_PROGRESS, stage: stage ?? 'idle', filesProcessed: processed ?? 0, filesTotal: total ?? 0 },
    summary: null,
    model: ready,
    ...rest,
  };
}
const dl = (key: string, downloaded: number, total: number, done = false) => ({ key, filename: key, downloaded, total, done });

describe('the status line', () => {
  it.each<[string, TrayFacts, string]>([
    ['gaming first', facts({ mode: 'gaming', stage: 'extracting' }), 'Gaming mode: Vantorel paused'],
    ['performance', facts({ mode: 'performance' }), 'Performance: search + duplicates only'],
    ['the embedder downloading', facts({ model: modelState('downloading', { embedder: dl('embedder', 30, 100) }) }), 'Downloading AI models, 30%'],
    ['a download of unknown size', facts({ model: modelState('downloading', {}) }), 'Downloading AI models…'],
    ['loading', facts({ model: modelState('loading', {}) }), 'Loading AI models…'],
    ['a failed model', facts({ model: modelState('failed', {}), stage: 'extracting' }), 'AI model failed to load. Open Settings to retry'],
    ['discovering', facts({ stage: 'discovering' }), 'Discovering files…'],
    ['counts with separators', facts({ stage: 'extracting', processed: 1234, total: 5000 }), 'Indexing 1,234 / 5,000 (25%)'],
    ['no total', facts({ stage: 'embedding' }), 'Indexing…'],
    ['paused', facts({ stage: 'paused' }), 'Indexing paused'],
    [
      'the understand phase',
      { ...facts(), progress: { ...IDLE_TRAY_PROGRESS, stage: 'complete', phase: 'understand', phaseDone: 3, phaseTotal: 10 } },
      'Finishing search index, 3 of 10',
    ],
    ['a long summary file', facts({ summary: summary({ current: 'a'.repeat(50), total: 5 }) }), `Adding AI summary: ${'a'.repeat(35)}…`],
    ['summaries counted', facts({ summary: summary({ done: 2, total: 5 }) }), 'AI summaries 2 / 5'],
    ['more models downloading', facts({ model: modelState('ready', { llm: dl('llm', 40, 100) }) }), 'Ready to search. Downloading more AI models, 40%'],
    ['more of unknown size', facts({ model: modelState('ready', { llm: dl('llm', 40, 0) }) }), 'Ready to search. Downloading more AI models…'],
    ['idle', facts({ model: modelState('ready', { embedder: dl('embedder', 5, 5, true) }) }), 'Idle: ready to search'],
  ])('%s', (_name, f, line) => {
    expect(statusLine(f, 'en-US')).toBe(line);
  });
});

describe('the buttons', () => {
  const byId = (f: TrayFacts, advanced: boolean | null = false, hotkey = 'Alt+Space') =>
    Object.fromEntries(trayButtons(f, trayIndicator(f.mode, advanced), hotkey).map((b) => [b.id, b]));

  it('in gaming mode disables search, pause and stop and names the stored hot key', () => {
    const b = byId(facts({ mode: 'gaming', stage: 'extracting' }));
    expect(b.search).toMatchObject({ enabled: false, title: 'Gaming mode: Alt+Space paused' });
    expect(b.pause).toMatchObject({ enabled: false, title: 'Gaming mode: already paused' });
    expect(b.stop).toMatchObject({ enabled: false, title: 'Gaming mode: nothing running' });
    expect(b.mode).toBeUndefined();
  });

  it.each<[string, TrayFacts, object, object]>([
    ['indexing', facts({ stage: 'extracting' }), { label: 'Pause', enabled: true, title: 'Pause indexing', action: 'pause_indexing' }, { enabled: true, title: 'Stop indexing + clear pending queue', action: 'stop_indexing' }],
    ['paused indexing', facts({ stage: 'paused' }), { label: 'Resume', action: 'resume_indexing', title: 'Resume indexing' }, { enabled: true }],
    ['stopping', facts({ stage: 'stopping' }), { enabled: false }, { label: 'Stopping…', enabled: false, title: 'Finishing the current file, then stopping…' }],
    [
      'summaries paused by the user',
      facts({ summary: summary({ paused_by_user: true, total: 4 }) }),
      { label: 'Resume', enabled: true, title: 'Resume AI summaries', action: 'resume_summaries' },
      { enabled: true, action: 'stop_summaries', title: 'No active indexing. AI summaries can only be paused' },
    ],
    ['summaries running', facts({ summary: summary({ current: 'x.pdf', total: 4 }) }), { label: 'Pause', title: 'Pause AI summaries', action: 'pause_summaries' }, { enabled: true }],
    ['nothing', facts(), { enabled: false, title: 'Nothing to pause' }, { enabled: false }],
  ])('while %s', (_name, f, pause, stop) => {
    const b = byId(f);
    expect(b.pause).toMatchObject(pause);
    expect(b.stop).toMatchObject(stop);
    expect(b.search).toMatchObject({ enabled: true, title: 'Open Alt+Space search' });
  });

  it('offers the mode button in every mode with advanced options on or unknown', () => {
    expect(byId(facts(), true).mode).toMatchObject({ title: 'Active / Performance / Gaming' });
    expect(byId(facts({ mode: 'performance' }), null).mode).toBeTruthy();
    expect(byId(facts({ mode: 'performance' }), false).mode).toBeUndefined();
  });
});

let backend: FakeBackend;
function trayBackend(mode = 'active', advanced = false) {
  return new FakeBackend('tray-popup')
    .answer('get_app_mode', mode as never)
    .answer('get_settings', { ...DEFAULT_SETTINGS, show_advanced: advanced, hotkey: 'Alt+Space' })
    .answer('get_model_status', [{ key: 'embedder', label: 'e', feature: 'f', size_mb: 1, applies: true, loaded: true, on_disk: true, lazy: false }])
    .answer('get_indexing_speed', 'auto')
    .answer('hide_tray_popup', null)
    .answer('set_app_mode', ((a: { mode: string }) => a.mode) as never)
    .answer('pause_indexing', null)
    .answerShell('plugin:app|version', '1.3.3')
    .answerShell('plugin:event|emit', null)
    .install();
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
const settle = () => act(async () => flush(10));
const status = () => document.querySelector('[data-vn-tray-status]')?.textContent;

describe('the tray pop-up', () => {
  it('hides 100 ms after losing focus unless the focus comes back, and re-reads on focus', async () => {
    vi.useFakeTimers();
    backend = trayBackend();
    render(<TrayPopup />);
    await settle();
    expect(status()).toBe('Idle: ready to search');
    act(() => backend.emitFocus(false));
    await act(async () => vi.advanceTimersByTime(60));
    act(() => backend.emitFocus(true));
    await act(async () => vi.advanceTimersByTime(200));
    expect(backend.callsOf('hide_tray_popup')).toHaveLength(0);
    expect(backend.callsOf('get_settings')).toHaveLength(2);
    act(() => backend.emitFocus(false));
    await act(async () => vi.advanceTimersByTime(100));
    expect(backend.callsOf('hide_tray_popup')).toHaveLength(1);
  });

  it('in gaming mode shows Resume Vantorel with the compact restart card and sets active', async () => {
    backend = trayBackend('gaming');
    render(<TrayPopup />);
    await settle();
    expect(status()).toBe('Gaming mode: Vantorel paused');
    expect(screen.getByText('Free GPU memory fully')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Resume Vantorel' }));
    await settle();
    expect(backend.callsOf('set_app_mode')).toEqual([{ mode: 'active' }]);
    expect(status()).toBe('Idle: ready to search');
  });

  it('follows the progress events and pauses a run', async () => {
    backend = trayBackend();
    render(<TrayPopup />);
    await settle();
    // A burst is drawn once, with its newest record.
    act(() => {
      for (const n of [2, 6, 10]) backend.emit('indexing-progress', { stage: 'extracting', files_processed: n, files_total: 40 } as never);
    });
    await act(async () => new Promise((r) => setTimeout(r, 120)));
    expect(status()).toBe('Indexing 10 / 40 (25%)');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    fireEvent.click(screen.getByTitle('Pause indexing'));
    await settle();
    expect(backend.callsOf('pause_indexing')).toHaveLength(1);
  });

  it.each([
    ['an update', { rid: 1, available: true, currentVersion: '1.3.3', version: '1.3.4', date: null, body: 'b', rawJson: {} }, 'Update available. See the toast in the main window.'],
    ['none', null, '✓ Up to date.'],
  ])('reports a check that finds %s', async (_name, answer, text) => {
    backend = trayBackend();
    backend.answerShell('plugin:updater|check', answer).answerShell('plugin:app|update_origin', 'http://127.0.0.1:1');
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('{}'))));
    render(<TrayPopup />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    const emitted = backend.callsOf('plugin:event|emit' as never) as unknown as Array<{ event: string }>;
    expect(emitted.map((e) => e.event)).toEqual(answer ? ['vantorel:update-found'] : []);
    expect(backend.callsOf('hide_tray_popup')).toHaveLength(answer ? 1 : 0);
    vi.unstubAllGlobals();
  });

  it('shows at most 60 characters of a failed check', async () => {
    backend = trayBackend();
    backend.failOnce('plugin:updater|check' as never, 'x'.repeat(80));
    render(<TrayPopup />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText(`Couldn't check: ${'x'.repeat(60)}`)).toBeTruthy();
  });
});
