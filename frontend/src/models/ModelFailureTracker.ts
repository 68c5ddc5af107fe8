// Which models last failed, from the back end's load and download events: a map of model
// key to true while that model's last attempt failed. Each mounted list keeps its own map;
// its listeners go when it unmounts (a subscription that completes later is released at
// once). Page script thread.
import { useCallback, useEffect, useState } from 'react';
import { isLlmStatus, isModelDownloadProgress } from '../backend';
import { onEvent } from '../commandClient';
import type { UnlistenFn } from '../shell/core';

export type FailureMarks = Readonly<Record<string, boolean>>;

/** The next marks after one event, or the same object when nothing changes. */
export function nextFailureMarks(marks: FailureMarks, event: string, payload: unknown): FailureMarks {
  const set = (key: string, failed: boolean) => (Boolean(marks[key]) === failed ? marks : { ...marks, [key]: failed });
  switch (event) {
    case 'model-status':
      if (payload === 'failed') return set('embedder', true);
      if (payload === 'downloading' || payload === 'loading' || payload === 'ready') return set('embedder', false);
      return marks;
    case 'clip-status':
      if (payload === 'failed') return set('clip', true);
      return payload === 'ready' ? set('clip', false) : marks;
    case 'captioner-status':
      if (payload === 'failed') return set('captioner', true);
      return payload === 'ready' ? set('captioner', false) : marks;
    case 'llm-status':
      if (!isLlmStatus(payload)) return marks;
      if (typeof payload.error === 'string' && payload.error !== '') return set('llm', true);
      return payload.loading === true || payload.loaded === true ? set('llm', false) : marks;
    case 'model-download-progress':
      return isModelDownloadProgress(payload) && !payload.done ? set(payload.key, false) : marks;
    default:
      return marks;
  }
}

const EVENTS = ['model-status', 'clip-status', 'captioner-status', 'llm-status', 'model-download-progress'] as const;

export function useModelFailureTracker(): FailureMarks {
  return useModelFailureMarks().marks;
}

/** The marks fed by the events, and a setter for the failures a view sees itself (a retry
 * that was refused); a later recovery event clears those too. */
export function useModelFailureMarks(): { marks: FailureMarks; mark: (key: string, failed: boolean) => void } {
  const [marks, setMarks] = useState<FailureMarks>({});
  const mark = useCallback(
    (key: string, failed: boolean) =>
      setMarks((m) => (Boolean(m[key]) === failed ? m : { ...m, [key]: failed })),
    [],
  );
  useEffect(() => {
    let live = true;
    const offs: UnlistenFn[] = [];
    for (const name of EVENTS) {
      onEvent(name, (payload) => {
        if (live) setMarks((m) => nextFailureMarks(m, name, payload));
      }).then(
        (off) => (live ? offs.push(off) : off()),
        (e) => console.warn(`${name} subscription failed:`, e),
      );
    }
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, []);
  return { marks, mark };
}
