// One page-wide subscription to "model-download-progress", keeping the latest payload of each
// download key; views subscribe to it and compute their percentages. Created on first use,
// alive for the life of the page. Page script thread.
import { useSyncExternalStore } from 'react';
import { acceptRecord, isModelDownloadProgress, type ModelDownloadProgress } from '../backend';
import { onEvent } from '../commandClient';

export type DownloadsByKey = Readonly<Record<string, ModelDownloadProgress>>;

export class ModelDownloads {
  private latest: DownloadsByKey = {};
  private readonly listeners = new Set<() => void>();
  private started: Promise<void> | null = null;

  /** Starts following the event (once). */
  start(): Promise<void> {
    this.started ??= onEvent('model-download-progress', (payload) => {
      const p = acceptRecord('model download progress', isModelDownloadProgress, payload);
      if (!p) return;
      this.latest = { ...this.latest, [p.key]: p };
      this.listeners.forEach((l) => l());
    }).then(
      () => {},
      (e) => {
        this.started = null;
        console.error('model-download-progress subscription failed:', e);
      },
    );
    return this.started;
  }

  snapshot = (): DownloadsByKey => this.latest;

  subscribe = (listener: () => void): (() => void) => {
    void this.start();
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

/** The percentage (0 to 100) of a download, 0 while its size is unknown. */
export function downloadPercent(p: ModelDownloadProgress | undefined): number {
  if (!p) return 0;
  if (p.done) return 100;
  if (!(p.total > 0)) return 0;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export const modelDownloads = new ModelDownloads();

export function useModelDownloads(): DownloadsByKey {
  return useSyncExternalStore(modelDownloads.subscribe, modelDownloads.snapshot);
}
