import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HardwareInfo, ModelRecord } from '../backend';
import { GamingRestartCard } from '../components/GamingRestartCard';
import { resetModelStatusCache } from '../models/ModelStatusPoller';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { AiSection } from './AiSection';
import { loadedSettings, settingsBackend } from './testSetup';

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = settingsBackend().answer('get_performance_profile', { profile: 'balanced', features: {} }).install();
});
afterEach(() => resetModelStatusCache());

const settle = () => act(async () => flush(10));
const hardware = (ram: number, recommended = 'balanced'): HardwareInfo => ({
  total_ram_mb: ram,
  available_ram_mb: ram / 2,
  cpu_model: 'cpu',
  cpu_cores: 8,
  gpu_available: false,
  gpu_description: 'Intel UHD',
  recommended_profile: recommended,
  recommended_reason: '8 GB of memory suits Balanced.',
});

describe('the AI tier block', () => {
  it('warns on a heavier tier than recommended with the small-machine sentence, and not on a lighter one', async () => {
    renderWithStore(<AiSection />, {
      ...loadedSettings({ show_advanced: true }),
      performance: { profile: 'balanced', features: {} },
      hardwareInfo: hardware(8192),
    });
    await settle();
    expect(screen.getByText(/Detected: 8 GB RAM · 8 cores · Intel UHD/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /^Max/ }));
    const dialog = screen.getByRole('dialog', { name: 'Switch to Max?' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    expect(dialog.querySelector('[data-vn-tier-warning]')?.textContent).toBe(
      'This is heavier than the recommended Balanced for your hardware. The AI models may run slowly, and Vantorel ' +
        'pauses them automatically if memory runs low. Search stays fast either way. On this machine (8 GB), each AI ' +
        'action (chat, summaries, image captions) briefly uses a lot of memory and can stutter for a few seconds.',
    );
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /^Lite/ }));
    expect(screen.getByRole('dialog', { name: 'Switch to Lite?' }).querySelector('[data-vn-tier-warning]')).toBeNull();
  });

  it('switches through the store and closes once the profile was read again', async () => {
    const stored = deferred<null>();
    backend.answer('set_performance_profile', () => stored.promise);
    const { store } = renderWithStore(<AiSection />, {
      ...loadedSettings({ show_advanced: true }),
      performance: { profile: 'balanced', features: {} },
      hardwareInfo: hardware(32768),
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /^Max/ }));
    // A big machine: the warning without the sentence about this machine.
    expect(screen.getByRole('dialog').textContent).not.toContain('On this machine');
    backend.answer('get_performance_profile', { profile: 'max', features: {} });
    fireEvent.click(screen.getByRole('button', { name: 'Switch' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await act(async () => stored.resolve(null));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(backend.callsOf('set_performance_profile')).toEqual([{ profile: 'max', source: 'user' }]);
    expect(store.getState().performance?.profile).toBe('max');
  });

  it('shows the heavy-feature notice under Lite only the first time a feature goes on', async () => {
    backend.answer('set_feature_enabled', null);
    const { unmount } = renderWithStore(<AiSection />, {
      ...loadedSettings({ show_advanced: true }),
      performance: { profile: 'lite', features: { rag: false } },
      hardwareInfo: hardware(8192, 'lite'),
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Per-feature overrides' }));
    fireEvent.click(screen.getByRole('switch', { name: 'AI Q&A (RAG)' }));
    await settle();
    expect(screen.getByRole('note').textContent).toBe(
      'Heads up: rag may use significant resources. ~3 GB RAM, ~50 tok/s on GPU.Got it',
    );
    expect(localStorage.getItem('vn.heavyFeatureWarn.rag')).toBe('1');
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    unmount();
    renderWithStore(<AiSection />, {
      ...loadedSettings({ show_advanced: true }),
      performance: { profile: 'lite', features: { rag: false } },
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Per-feature overrides' }));
    fireEvent.click(screen.getByRole('switch', { name: 'AI Q&A (RAG)' }));
    await settle();
    expect(screen.queryByRole('note')).toBeNull();
    expect(backend.callsOf('set_feature_enabled')).toEqual([
      { feature: 'rag', enabled: true },
      { feature: 'rag', enabled: true },
    ]);
  });

  it.each([
    ['the recommended tier with its reason', 'balanced', 'balanced', 'Balancedrecommended for this machine8 GB of memory suits Balanced.'],
    ['another tier names the recommendation', 'max', 'balanced', "MaxYour machine's recommended tier is Balanced."],
  ])('sums up %s while advanced options are off', async (_name, profile, recommended, text) => {
    renderWithStore(<AiSection />, {
      ...loadedSettings(),
      performance: { profile, features: {} },
      hardwareInfo: hardware(8192, recommended),
    });
    await settle();
    const summary = document.querySelector('[data-vn-ai-tier="summary"]');
    expect(summary?.textContent).toBe(`AI tier${text}Change`);
    expect(document.querySelector('[data-vn-app-mode]')).toBeNull();
  });
});

describe('the app-mode block', () => {
  it('shows the restart card in gaming mode with the tray wording, and the matrix on request', async () => {
    renderWithStore(<AiSection />, { ...loadedSettings({ show_advanced: true }), appMode: 'gaming' });
    await settle();
    expect(screen.getByRole('radio', { name: /Gaming/ }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText(/Pick it from the tray or the title-bar chip\./)).toBeTruthy();
    expect(document.querySelector('[data-vn-restart-card="full"]')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'What does each mode pause?' }));
    const rows = Array.from(document.querySelectorAll('[data-vn-mode-matrix] tbody tr')).map((r) => r.textContent);
    expect(rows[0]).toBe('Alt+Space search✓✓✗');
    expect(rows[2]).toBe('Indexing pipeline✓✗✗');
    expect(screen.getByRole('button', { name: 'Hide details' })).toBeTruthy();
  });
});

describe('GamingRestartCard', () => {
  it('ignores a second press while the restart runs and shows a failure with the tray wording', async () => {
    const restart = deferred<null>();
    backend.answer('plugin:process|restart' as never, (() => restart.promise) as never);
    renderWithStore(<GamingRestartCard variant="settings" />, {});
    const button = screen.getByRole('button', { name: /Restart Vantorel/ });
    await userEvent.click(button);
    expect(button.textContent).toBe('Restarting…');
    await userEvent.click(button);
    expect(backend.calls.filter((c) => c.cmd === 'plugin:process|restart')).toHaveLength(1);
    await act(async () => restart.reject('exec failed'));
    expect(screen.getByRole('alert').textContent).toBe(
      "Couldn't restart automatically: exec failed. Use Quit from the tray and reopen Vantorel manually.",
    );
    expect(button.textContent).toBe('Restart Vantorel');
    fireEvent.click(screen.getByRole('button', { name: 'Why do I have to restart?' }));
    expect(screen.getByText(/Your index and settings stay exactly where they were\./)).toBeTruthy();
  });

  it('has no explanation in the compact form', () => {
    new FakeBackend().install();
    renderWithStore(<GamingRestartCard variant="popup" />, {});
    expect(screen.queryByRole('button', { name: 'Why do I have to restart?' })).toBeNull();
  });
});

describe('the model list', () => {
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

  it('says it is checking before the first answer, then lists the models that apply with their state', async () => {
    const first = deferred<unknown[]>();
    backend.answerOnce('get_model_status', () => first.promise);
    renderWithStore(<AiSection />, loadedSettings());
    expect(screen.getByText('Checking model status…')).toBeTruthy();
    await act(async () =>
      first.resolve([
        model('embedder', { loaded: true }),
        model('captioner', { applies: false }),
        model('clip', { on_disk: true }),
        model('llm', { lazy: true }),
      ]),
    );
    await settle();
    const rows = Array.from(document.querySelectorAll('[data-vn-model-row]'));
    expect(rows.map((r) => [r.getAttribute('data-vn-model-row'), r.getAttribute('data-state')])).toEqual([
      ['embedder', 'ready'],
      ['clip', 'loading'],
      ['llm', 'lazy'],
    ]);
    expect(within(rows[2] as HTMLElement).getByRole('button', { name: 'Download' })).toBeTruthy();
    act(() => backend.emit('clip-status', 'failed'));
    expect(rows[1].getAttribute('data-state')).toBe('failed');
    act(() => backend.emit('clip-status', 'loading'));
    expect(rows[1].getAttribute('data-state')).toBe('failed');
    act(() => backend.emit('model-status', 'downloading'));
    expect(rows[1].getAttribute('data-state')).toBe('failed');
    act(() => backend.emit('clip-status', 'ready'));
    expect(rows[1].getAttribute('data-state')).toBe('loading');
  });
});
