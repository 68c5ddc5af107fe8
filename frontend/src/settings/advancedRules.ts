// The rules of the Advanced block: when it counts as busy, the model line, the GPU status line
// and switch titles, and the texts of the regenerate and repair rows. Pure functions.
import type { BackgroundTaskInfo } from '../backend';

/** What the block reads of `get_model_info`. */
export interface AdvancedModelInfo {
  default_model: string;
  custom_model_path: string | null;
  is_custom: boolean;
  gpu_available: boolean;
  gpu_enabled: boolean;
  gpu_status: string | null;
  gpu_quantized_status: string | null;
  gpu_quantized_message: string | null;
  device_type: string;
  fallback_reason: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function asModelInfo(v: unknown): AdvancedModelInfo | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.default_model !== 'string' || typeof r.device_type !== 'string') return null;
  return {
    default_model: r.default_model,
    custom_model_path: text(r.custom_model_path),
    is_custom: r.is_custom === true,
    gpu_available: r.gpu_available === true,
    gpu_enabled: r.gpu_enabled === true,
    gpu_status: text(r.gpu_status),
    gpu_quantized_status: text(r.gpu_quantized_status),
    gpu_quantized_message: text(r.gpu_quantized_message),
    device_type: r.device_type,
    fallback_reason: text(r.fallback_reason),
  };
}

const INDEXING_STAGES = new Set(['discovering', 'extracting', 'embedding', 'stopping']);

export interface BusyState {
  indexing: boolean;
  reloading: boolean;
  busy: boolean;
}

export function busyState(stage: string, task: BackgroundTaskInfo | null): BusyState {
  const indexing = INDEXING_STAGES.has(stage);
  const reloading = task?.key === 'model_reload';
  return { indexing, reloading, busy: indexing || task !== null };
}

export const STOP_INDEXING_FIRST = 'Stop indexing first to change GPU settings';

/** The hover title of Load Custom and Revert. */
export function modelButtonTitle(b: BusyState): string | undefined {
  if (b.reloading) return 'Model is reloading…';
  return b.busy ? 'Another task is running' : undefined;
}

/** The current model line. */
export function modelLine(info: AdvancedModelInfo | null): string {
  if (!info) return 'Loading...';
  return info.is_custom ? `Custom: ${info.custom_model_path ?? ''}` : info.default_model;
}

export function gpuStatusLine(info: AdvancedModelInfo): string {
  if (info.device_type === 'cuda') return 'Running on GPU (CUDA)';
  if (info.device_type === 'metal') return 'Running on GPU (Metal)';
  if (info.gpu_status === 'disabled_by_user' && info.gpu_available) return 'GPU available but disabled';
  if (info.gpu_status === 'cuda_runtime_missing') return 'On CPU: CUDA runtime not installed';
  if (info.gpu_status === 'no_nvidia_gpu') return 'On CPU: no compatible GPU';
  return 'Running on CPU';
}

/** The GPU switch's hover title. */
export function gpuSwitchTitle(info: AdvancedModelInfo, b: BusyState): string | undefined {
  if (!info.gpu_available) return info.fallback_reason || 'No compatible GPU';
  if (b.indexing) return STOP_INDEXING_FIRST;
  if (b.reloading) return 'Model is reloading…';
  return b.busy ? 'Another task is running' : undefined;
}

export const clearedSentence = (n: number) => `Cleared ${n} cached summaries. They'll be rebuilt in the background.`;

/** The regenerate toast for a run that cleared `n`. */
export function regenerateToast(n: number): string {
  return n > 0 ? clearedSentence(n) : 'No cached summaries to clear.';
}

/** The repair row's text for a refused start. */
export function repairFailureText(e: unknown): string {
  const t = String(e);
  if (t.startsWith('mode_blocked:')) return 'Switch back to Active mode to repair the image index.';
  return `Couldn't start the repair: ${t.slice(0, 120)}`;
}

export const isTaskRefusal = (e: unknown) => String(e).startsWith('task_already_running:');
