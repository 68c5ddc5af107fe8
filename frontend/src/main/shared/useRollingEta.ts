// Time left for a long job, from the median seconds per item over its last 50 items. Pauses
// do not count, a changed total starts again, and nothing is claimed from fewer than 20
// items. The samples belong to the component using it.
import { useRef } from 'react';

const MAX_SAMPLES = 50;
const MIN_SAMPLES = 20;

/** The estimator itself, one per job; `now` is in milliseconds. */
export class RollingEta {
  private samples: number[] = [];
  private lastDone = 0;
  private lastAt = 0;
  private total: number | null = null;

  update(done: number, total: number, paused: boolean, active: boolean, now: number): number | null {
    if (total !== this.total) {
      this.total = total;
      this.samples = [];
      this.lastDone = done;
      this.lastAt = now;
    } else if (!active || paused) {
      this.lastAt = now;
    } else if (done > this.lastDone) {
      const k = done - this.lastDone;
      const perItem = (now - this.lastAt) / 1000 / k;
      for (let i = 0; i < k; i++) this.samples.push(perItem);
      if (this.samples.length > MAX_SAMPLES) this.samples.splice(0, this.samples.length - MAX_SAMPLES);
      this.lastDone = done;
      this.lastAt = now;
    }
    if (!active || paused || total <= 0 || done >= total || this.samples.length < MIN_SAMPLES) return null;
    const sorted = [...this.samples].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    if (!(median > 0)) return null;
    return Math.round(median * (total - done));
  }
}

export function useRollingEta(done: number, total: number, paused: boolean, active: boolean): number | null {
  const eta = useRef<RollingEta | null>(null);
  eta.current ??= new RollingEta();
  return eta.current.update(done, total, paused, active, Date.now());
}
