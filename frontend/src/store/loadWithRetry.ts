// The store's loader: runs a fetch under a time-out, retries with growing waits, and applies
// only an answer that arrived in time. Page script thread; timers are the page's.

export const LOAD_ATTEMPTS = 5;
export const LOAD_TIMEOUT_MS = 8000;
const RETRY_STEP_MS = 600;

/** `promise`, or a rejection naming `name` once `ms` have passed; a late answer is dropped. */
export function withTimeout<T>(name: string, promise: Promise<T>, ms = LOAD_TIMEOUT_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${name}: timed out after ${ms}ms (backend blocked?)`)),
      ms,
    );
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Loads `name` through `fetch` and hands the result to `apply`; true once applied. After the
 * last failed attempt it gives up and returns false, leaving the state as it was. */
export async function loadWithRetry<T>(
  name: string,
  fetch: () => Promise<T>,
  apply: (value: T) => void,
  attempts = LOAD_ATTEMPTS,
): Promise<boolean> {
  let last: unknown = null;
  for (let i = 1; i <= attempts; i++) {
    try {
      const value = await withTimeout(name, fetch());
      apply(value);
      return true;
    } catch (e) {
      last = e;
      console.warn(`Failed to load ${name} (attempt ${i}/${attempts}):`, e);
      if (i < attempts) await sleep(RETRY_STEP_MS * i);
    }
  }
  // The last failure goes with the line, so the log says why it gave up.
  console.error(`Gave up loading ${name} after ${attempts} attempts.`, last);
  return false;
}
