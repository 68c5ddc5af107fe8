// A value that changes quickly, shown at most once per interval: a change after a quiet
// interval shows at once, a change inside it waits for the interval's end, and a newer value
// replaces one that is waiting. The timer belongs to the component using it.
import { useEffect, useRef, useState } from 'react';

export function useThrottledValue<T>(value: T, intervalMs: number): T {
  const [shown, setShown] = useState(value);
  const lastChange = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    const since = Date.now() - lastChange.current;
    clearTimeout(timer.current);
    if (since >= intervalMs) {
      lastChange.current = Date.now();
      setShown(value);
      return;
    }
    timer.current = setTimeout(() => {
      lastChange.current = Date.now();
      setShown(value);
    }, intervalMs - since);
  }, [value, intervalMs]);

  useEffect(() => () => clearTimeout(timer.current), []);
  return shown;
}
