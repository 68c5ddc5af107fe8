// Values that arrive faster than the page draws (progress records, up to hundreds a second)
// handed on once per frame: only the newest waiting value is applied, at the next animation
// frame or after `fallbackMs` when no frame comes (a hidden window draws none), whichever is
// first. Each value applied re-renders its readers, so applying every arrival would spend the
// page's time on states no frame ever shows. One instance per subscriber; page script thread;
// `dispose` drops the waiting value and its timers.

export class LatestPerFrame<T> {
  private waiting: { value: T } | null = null;
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly apply: (value: T) => void,
    private readonly fallbackMs = 100,
  ) {}

  /** Takes a value; it replaces one still waiting. */
  push(value: T): void {
    this.waiting = { value };
    if (this.timer !== null) return;
    this.timer = setTimeout(() => this.flush(), this.fallbackMs);
    if (typeof requestAnimationFrame === 'function') this.frame = requestAnimationFrame(() => this.flush());
  }

  /** Applies the waiting value now, if there is one. */
  flush(): void {
    this.cancel();
    const w = this.waiting;
    this.waiting = null;
    if (w) this.apply(w.value);
  }

  dispose(): void {
    this.cancel();
    this.waiting = null;
  }

  private cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.frame);
    this.frame = null;
  }
}
