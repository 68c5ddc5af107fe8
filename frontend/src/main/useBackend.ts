// Hooks for components that follow the back end: an event subscription that ends with the
// component (one that completes after the component went is released at once, and no
// handler runs after it), a repeating call that stops when asked, and a flag that the
// component is still mounted, so a late answer is dropped. Page script thread.
import { useEffect, useRef } from 'react';
import { onEvent, type EventName, type Events } from '../commandClient';
import type { UnlistenFn } from '../shell/core';

export function useBackendEvent<E extends EventName>(name: E, handler: (payload: Events[E]) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let live = true;
    let off: UnlistenFn | null = null;
    onEvent(name, (payload) => {
      if (live) current.current(payload);
    }).then(
      (unlisten) => {
        if (live) off = unlisten;
        else unlisten();
      },
      (e) => console.warn(`${name} subscription failed:`, e),
    );
    return () => {
      live = false;
      off?.();
    };
  }, [name]);
}

/** A ref that is true while the component is mounted. */
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * Calls `tick` at once and then every `intervalMs` while `enabled`; `tick` returns true to
 * stop. A failed tick counts as "go on".
 */
export function usePoll(tick: () => Promise<boolean>, intervalMs: number, enabled = true): void {
  const current = useRef(tick);
  current.current = tick;
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    const run = () =>
      current.current().then(
        (stop) => {
          if (live && stop) clearInterval(timer);
        },
        () => {},
      );
    timer = setInterval(() => void run(), intervalMs);
    void run();
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [intervalMs, enabled]);
}
