// Controls that show the user's choice at once and the real state as soon as it follows: an
// on/off switch whose override ends when the real value reaches it (or after 5000 ms), and a
// stop button whose "stopping" ends when the real flag follows (or after 8000 ms). The
// overrides and their timers belong to the component using them.
import { useCallback, useEffect, useRef, useState } from 'react';

export const TOGGLE_OVERRIDE_MS = 5000;
export const STOP_PENDING_MS = 8000;

export function useOptimisticToggle(
  real: boolean,
  onToggle: (next: boolean) => Promise<unknown> | unknown,
): [boolean, () => void] {
  const [override, setOverride] = useState<boolean | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const shown = override ?? real;

  useEffect(() => {
    if (override !== null && real === override) setOverride(null);
  }, [real, override]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const toggle = useCallback(() => {
    const next = !shown;
    setOverride(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOverride(null), TOGGLE_OVERRIDE_MS);
    Promise.resolve()
      .then(() => onToggle(next))
      .catch((e) => {
        console.error('useOptimisticToggle: onToggle failed', e);
        clearTimeout(timer.current);
        setOverride(null);
      });
  }, [shown, onToggle]);

  return [shown, toggle];
}

export function useOptimisticStop(
  realStopping: boolean,
  onStop: () => Promise<unknown> | unknown,
): [boolean, () => void] {
  const [pending, setPending] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (realStopping && pending) {
      clearTimeout(timer.current);
      setPending(false);
    }
  }, [realStopping, pending]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const stop = useCallback(() => {
    setPending(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setPending(false), STOP_PENDING_MS);
    Promise.resolve()
      .then(() => onStop())
      .catch((e) => {
        console.error('useOptimisticStop: onStop failed', e);
        clearTimeout(timer.current);
        setPending(false);
      });
  }, [onStop]);

  return [pending || realStopping, stop];
}
