// Sends the pending queue's order to the back end one call at a time. A drag reports every
// pass over another card; parallel calls could finish out of order and leave the queue in an
// order the user only passed through, so while one call runs only the newest order waits.

export interface OrderSender {
  /** Sends `order` now, or after the call in flight, replacing any order still waiting. */
  push(order: string[]): void;
  /** True while a call runs or an order waits. */
  busy(): boolean;
  /** Runs `fn` once nothing runs or waits (at once when idle). */
  whenIdle(fn: () => void): void;
}

export function createOrderSender(send: (order: string[]) => Promise<unknown>): OrderSender {
  let running = false;
  let waiting: string[] | null = null;
  let idle: Array<() => void> = [];
  const run = (order: string[]) => {
    running = true;
    send(order)
      .catch((e: unknown) => console.warn('reorderIndexQueue failed:', e))
      .finally(() => {
        running = false;
        if (waiting) {
          const next = waiting;
          waiting = null;
          run(next);
          return;
        }
        const done = idle;
        idle = [];
        for (const fn of done) fn();
      });
  };
  return {
    push(order) {
      if (running) waiting = order;
      else run(order);
    },
    busy: () => running || waiting !== null,
    whenIdle(fn) {
      if (running || waiting) idle.push(fn);
      else fn();
    },
  };
}

/** `local` kept where its paths are still pending, then pending paths it lacks in store order. */
export function mergedOrder(local: readonly string[], pending: readonly string[]): string[] {
  const present = new Set(pending);
  const kept = local.filter((p) => present.has(p));
  const seen = new Set(kept);
  return [...kept, ...pending.filter((p) => !seen.has(p))];
}
