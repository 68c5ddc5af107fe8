// How a local model's row reads: its state from the model record, its download progress and
// its failure mark; the byte and size formats; and the sentences for a failed model action.
// Pure functions, shared by the home view's download banner, the settings' model list and the
// first-run wizard.
import type { ModelDownloadProgress, ModelRecord } from '../backend';

export type ModelRowKind = 'ready' | 'failed' | 'downloading' | 'loading' | 'lazy';
export interface ModelRowStatus {
  kind: ModelRowKind;
  text: string;
}

const GB = 1024 * 1024 * 1024;
const MB = 1024 * 1024;

/** Bytes as GB with one decimal, whole MB or whole KB. */
export function formatBytes(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${Math.floor(bytes / MB)} MB`;
  return `${Math.floor(bytes / 1024)} KB`;
}

/** A download size given in MB. */
export function formatModelSize(sizeMb: number): string {
  return sizeMb >= 1024 ? `${(sizeMb / 1024).toFixed(1)} GB` : `${sizeMb} MB`;
}

/** The row's state; the first rule that matches wins. */
export function modelRowStatus(
  model: ModelRecord,
  progress: ModelDownloadProgress | undefined,
  failed: boolean,
): ModelRowStatus {
  if (model.loaded) return { kind: 'ready', text: 'Ready' };
  if (failed) return { kind: 'failed', text: 'Failed' };
  if (progress && !progress.done) {
    if (progress.total > 0) {
      // Never 100 % before the model says it is loaded.
      const percent = Math.min(99, Math.floor((progress.downloaded * 100) / progress.total));
      return {
        kind: 'downloading',
        text: `${percent}% · ${formatBytes(progress.downloaded)} / ${formatBytes(progress.total)}`,
      };
    }
    return { kind: 'downloading', text: `Downloading… ${formatBytes(progress.downloaded)}` };
  }
  if (model.on_disk) return { kind: 'loading', text: 'Loading…' };
  if (model.lazy) return { kind: 'lazy', text: 'Loads on first use' };
  return { kind: 'downloading', text: 'Downloading…' };
}

/** The line under a model's name. */
export function modelFeatureLine(model: ModelRecord, kind: ModelRowKind): string {
  if (kind === 'ready') return model.feature;
  if (kind === 'failed') return `${model.feature}: the download did not finish. Retry to try again`;
  if (model.lazy) return `${model.feature}: ready when you first use it`;
  return `${model.feature}: unavailable until this finishes`;
}

/** The sentence shown for a failed model action. */
export function modelErrorText(error: unknown): string {
  const text = typeof error === 'string' ? error : String(error);
  if (text.startsWith('mode_blocked:')) {
    const mode = text.slice('mode_blocked:'.length).trim();
    return `Paused in ${mode.charAt(0).toUpperCase()}${mode.slice(1)} mode.`;
  }
  if (text === 'gpu_unavailable') return 'Needs a GPU; captions are off on this machine.';
  if (text === 'captioner_not_available_on_tier') return 'Not used on this tier.';
  if (text === 'indexing_in_progress') return 'Waits until indexing finishes.';
  return text.length > 90 ? `${text.slice(0, 89)}…` : text;
}

/** Whether every model that applies and loads at start is loaded (lazy ones do not count). */
export function allStartModelsLoaded(models: readonly ModelRecord[]): boolean {
  return models.length > 0 && models.every((m) => !m.applies || m.lazy || m.loaded);
}
