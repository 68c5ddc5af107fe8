import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_PROGRESS } from '../backend';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { AboutSection } from './AboutSection';
import { AdvancedSection } from './AdvancedSection';
import { gpuStatusLine, gpuSwitchTitle, type AdvancedModelInfo } from './advancedRules';
import { loadedSettings, settingsBackend } from './testSetup';

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = settingsBackend().install();
});

const settle = () => act(async () => flush(10));
const DIALOG = 'plugin:dialog|open' as never;
const info = (extra: Partial<AdvancedModelInfo> = {}) => ({
  default_model: 'intfloat/multilingual-e5-small',
  custom_model_path: null,
  is_custom: false,
  gpu_available: true,
  gpu_enabled: true,
  gpu_status: 'available',
  gpu_quantized_status: 'available',
  gpu_quantized_message: null,
  device_type: 'cpu',
  fallback_reason: null,
  ...extra,
});
const task = (key: string) => ({ key, done: 0, total: 0, current: null, started_at_ms: 0 });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const line = () => document.querySelector('[data-vn-model-line]')?.textContent;

describe('the embedding model', () => {
  it('shows a custom folder and reverts to the default, the status going loading then ready', async () => {
    const reverted = deferred<unknown>();
    backend
      .answerOnce('get_model_info', info({ is_custom: true, custom_model_path: '/models/my e5' }))
      .answer('get_model_info', info())
      .answer('revert_to_default_model', () => reverted.promise);
    const { store } = renderWithStore(<AdvancedSection />, { ...loadedSettings({ show_advanced: true }), modelStatus: 'ready' });
    expect(line()).toBe('Loading...');
    await settle();
    expect(line()).toBe('Custom: /models/my e5');
    fireEvent.click(button('Revert to Default'));
    expect(store.getState().modelStatus).toBe('loading');
    await act(async () => reverted.resolve(null));
    await settle();
    expect(line()).toBe('intfloat/multilingual-e5-small');
    expect(store.getState().modelStatus).toBe('ready');
    expect(screen.queryByRole('button', { name: 'Revert to Default' })).toBeNull();
  });

  it('loads a picked folder and puts the status back when another task refused it', async () => {
    backend
      .answer('get_model_info', info())
      .answer(DIALOG, '/models/custom' as never)
      .failOnce('load_custom_model', 'task_already_running:find_duplicates')
      .fail('load_custom_model', 'config.json is missing');
    const { store } = renderWithStore(<AdvancedSection />, { ...loadedSettings({ show_advanced: true }), modelStatus: 'ready' });
    await settle();
    fireEvent.click(button('Load Custom'));
    await settle();
    const options = backend.calls.find((c) => c.cmd === DIALOG)?.args as Record<string, unknown>;
    expect(options).toMatchObject({ directory: true, title: 'Select model directory' });
    expect(backend.callsOf('load_custom_model')).toEqual([{ path: '/models/custom' }]);
    expect(store.getState().modelStatus).toBe('ready');
    fireEvent.click(button('Load Custom'));
    await settle();
    expect(store.getState().modelStatus).toBe('failed');
  });

  it.each([
    ['indexing', { indexingProgress: { ...IDLE_PROGRESS, stage: 'embedding' } }, 'Another task is running'],
    ['a model reload', { backgroundTask: task('model_reload') }, 'Model is reloading…'],
    ['a duplicate search', { backgroundTask: task('find_duplicates') }, 'Another task is running'],
  ])('holds Load Custom back during %s', async (_name, state, title) => {
    backend.answer('get_model_info', info());
    renderWithStore(<AdvancedSection />, { ...loadedSettings({ show_advanced: true }), ...state });
    await settle();
    expect(button('Load Custom').disabled).toBe(true);
    expect(button('Load Custom').title).toBe(title);
  });
});

describe('GPU acceleration', () => {
  const busy = { indexing: false, reloading: false, busy: false };
  it.each<[string, Partial<AdvancedModelInfo>, string]>([
    ['cuda', { device_type: 'cuda' }, 'Running on GPU (CUDA)'],
    ['turned off', { gpu_status: 'disabled_by_user' }, 'GPU available but disabled'],
    ['no runtime', { gpu_status: 'cuda_runtime_missing' }, 'On CPU: CUDA runtime not installed'],
    ['no card', { gpu_available: false, gpu_status: 'no_nvidia_gpu' }, 'On CPU: no compatible GPU'],
    ['anything else', { gpu_status: 'cpu_only' }, 'Running on CPU'],
  ])('the line for %s', (_name, extra, text) => expect(gpuStatusLine(info(extra))).toBe(text));

  it.each<[string, Partial<AdvancedModelInfo>, typeof busy, string | undefined]>([
    ['no GPU with a reason', { gpu_available: false, fallback_reason: 'driver too old' }, busy, 'driver too old'],
    ['no GPU without one', { gpu_available: false }, busy, 'No compatible GPU'],
    ['indexing', {}, { indexing: true, reloading: false, busy: true }, 'Stop indexing first to change GPU settings'],
    ['free', {}, busy, undefined],
  ])('the switch title for %s', (_name, extra, b, title) => expect(gpuSwitchTitle(info(extra), b)).toBe(title));

  it('switches, sets the device from the fresh information and shows the driver notes', async () => {
    backend
      .answerOnce('get_model_info', info({ gpu_enabled: false, gpu_quantized_status: 'cuda_driver_too_old' }))
      .answer('get_model_info', info({ device_type: 'cuda' }))
      .answer('toggle_gpu', null);
    const { store } = renderWithStore(<AdvancedSection />, loadedSettings({ show_advanced: true }));
    await settle();
    expect(screen.getByText('Update your graphics driver for full speed')).toBeTruthy();
    const gpu = screen.getByRole('switch', { name: 'GPU acceleration' });
    expect(gpu.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(gpu);
    await settle();
    expect(backend.callsOf('toggle_gpu')).toEqual([{ enabled: true }]);
    expect(store.getState().deviceType).toBe('cuda');
    expect(store.getState().modelStatus).toBe('ready');
    expect(screen.getByText('Running on GPU (CUDA)')).toBeTruthy();
  });

  it('is disabled with the note while indexing runs', async () => {
    backend.answer('get_model_info', info());
    renderWithStore(<AdvancedSection />, {
      ...loadedSettings({ show_advanced: true }),
      indexingProgress: { ...IDLE_PROGRESS, stage: 'extracting' },
    });
    await settle();
    const gpu = screen.getByRole('switch', { name: 'GPU acceleration' }) as HTMLButtonElement;
    expect(gpu.disabled).toBe(true);
    expect(screen.getAllByText('Stop indexing first to change GPU settings')).toHaveLength(1);
  });
});

describe('maintenance rows', () => {
  it.each([
    [0, 'No cached summaries to clear.'],
    [3, "Cleared 3 cached summaries. They'll be rebuilt in the background."],
  ])('regenerating %i cached summaries', async (cleared, toast) => {
    backend.answer('get_model_info', info()).answer('regenerate_all_summaries', { cleared });
    const { store } = renderWithStore(<AdvancedSection />, loadedSettings({ show_advanced: true }));
    await settle();
    fireEvent.click(button('Run'));
    await settle();
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([['success', toast]]);
    expect(screen.getByText(`Cleared ${cleared} cached summaries. They'll be rebuilt in the background.`)).toBeTruthy();
  });

  it('reads the running regenerate from the task slot', async () => {
    backend.answer('get_model_info', info());
    renderWithStore(<AdvancedSection />, { ...loadedSettings(), backgroundTask: task('regenerate_summaries') });
    await settle();
    expect(button('Clearing...').title).toBe('Clearing in progress…');
    expect(screen.getByText('Clearing cached summaries…')).toBeTruthy();
  });

  it('words a repair refused in another mode in the row and a toast, and a started one', async () => {
    backend.answer('get_model_info', info()).failOnce('heal_clip_vectors', 'mode_blocked:gaming').answer('heal_clip_vectors', null);
    const { store } = renderWithStore(<AdvancedSection />, loadedSettings({ show_advanced: true }));
    await settle();
    fireEvent.click(button('Repair'));
    await settle();
    const refusal = 'Switch back to Active mode to repair the image index.';
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(store.getState().toasts.map((t) => t.message)).toEqual([refusal]);
    fireEvent.click(button('Repair'));
    await settle();
    expect(button('Running...').disabled).toBe(true);
    expect(screen.getByText('Running in the background. You can keep using Vantorel.')).toBeTruthy();
  });

  it('puts the semantic switch back when the write fails, and says so when it works', async () => {
    backend
      .answer('get_model_info', info())
      .answer('get_semantic_indexing_enabled', false)
      .failOnce('set_semantic_indexing_enabled', 'db locked')
      .answer('set_semantic_indexing_enabled', null);
    const { store } = renderWithStore(<AdvancedSection />, loadedSettings({ show_advanced: true }));
    await settle();
    const semantic = screen.getByRole('switch', { name: 'Semantic search index' });
    expect(semantic.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(semantic);
    expect(semantic.getAttribute('aria-checked')).toBe('true');
    await settle();
    expect(semantic.getAttribute('aria-checked')).toBe('false');
    expect(store.getState().toasts).toEqual([]);
    fireEvent.click(semantic);
    await settle();
    expect(semantic.getAttribute('aria-checked')).toBe('true');
    expect(store.getState().toasts.map((t) => t.message)).toEqual([
      'Semantic search index on. New files get meaning-based search; existing files are unaffected.',
    ]);
  });
});

describe('About', () => {
  it('shows "Version —" until the version is known', async () => {
    const version = deferred<string>();
    backend.answer('plugin:app|version' as never, (() => version.promise) as never);
    renderWithStore(<AboutSection />, {});
    const shown = () => document.querySelector('[data-vn-about-version]')?.textContent;
    expect(shown()).toBe('Version —');
    await act(async () => version.resolve('1.3.3'));
    await settle();
    expect(shown()).toBe('Version 1.3.3');
  });
});
