// The page-wide list of local models: one cache for the whole page (a newly mounted list
// starts from the last known state; the main window fills it once at start), refreshed by
// `get_model_status` at once and every 2 s while a list using it is mounted, until every
// model that loads at start is loaded. Failures are ignored: the next tick asks again.
// Page script thread.
import { useEffect, useSyncExternalStore } from 'react';
import { acceptList, isModelRecord, type ModelRecord } from '../backend';
import { getModelStatus } from '../commandClient';
import { allStartModelsLoaded } from './modelStatus';

export const MODEL_POLL_MS = 2000;

let cached: readonly ModelRecord[] = [];
const listeners = new Set<() => void>();

function keep(list: unknown): readonly ModelRecord[] {
  cached = acceptList('model record', isModelRecord, list);
  listeners.forEach((l) => l());
  return cached;
}

/** Asks once and fills the cache (the main window's start); failures are ignored. */
export function primeModelStatusCache(): Promise<void> {
  return getModelStatus().then(
    (list) => void keep(list),
    () => {},
  );
}

/** The cached list, for a first render before any answer. */
export function cachedModelStatus(): readonly ModelRecord[] {
  return cached;
}

/** Empties the cache (unit tests start from nothing). */
export function resetModelStatusCache(): void {
  cached = [];
  listeners.forEach((l) => l());
}

const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

/** The current model list, polled while mounted. */
export function useModelStatusPoller(): readonly ModelRecord[] {
  const models = useSyncExternalStore(subscribe, cachedModelStatus);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    const tick = () =>
      getModelStatus().then(
        (list) => {
          if (!live) return;
          if (allStartModelsLoaded(keep(list))) clearInterval(timer);
        },
        () => {},
      );
    void tick();
    timer = setInterval(() => void tick(), MODEL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return models;
}
