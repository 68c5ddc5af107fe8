// Values that arrive faster than the page draws (progress records, up to hundreds a second)
// handed on once per frame: only the newest waiting value is applied, at the next animation
// frame or after `fallbackMs` when no frame comes (a hidden window draws none), whichever is
// first. Each value applied re-renders its readers, so applying every arrival would spend the
// page's time on states no frame ever shows. With a spacing, a value applied holds the next one
// back until that many milliseconds have passed, then it waits for a frame as above: each value
// applied costs a layout, a paint and a composite of what it changes. One instance per
// subscriber; page script thread; `dispose` drops the waiting value and its timers.

export class LatestPerFrame<T> {
  private waiting: { value: T } | null = null;
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private spacing: ReturnType<typeof setTimeout> | null = null;
  private lastApplied = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly apply: (value: T) => void,
    private readonly fallbackMs = 100,
    private readonly spacingMs = 0,
  ) {}

  /** Takes a value; it replaces one still waiting. */
  push(value: T): void {
    this.waiting = { value };
    if (this.timer !== null || this.spacing !== null) return;
    const wait = this.lastApplied + this.spacingMs - Date.now();
    if (wait > 0) {
      this.spacing = setTimeout(() => {
        this.spacing = null;
        this.awaitFrame();
      }, wait);
      return;
    }
    this.awaitFrame();
  }

  /** Applies the waiting value now, if there is one. */
  flush(): void {
    this.cancel();
    const w = this.waiting;
    this.waiting = null;
    if (!w) return;
    this.lastApplied = Date.now();
    this.apply(w.value);
  }

  dispose(): void {
    this.cancel();
    this.waiting = null;
  }

  private awaitFrame() {
    this.timer = setTimeout(() => this.flush(), this.fallbackMs);
    if (typeof requestAnimationFrame === 'function') this.frame = requestAnimationFrame(() => this.flush());
  }

  private cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.spacing !== null) clearTimeout(this.spacing);
    this.spacing = null;
    if (this.frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.frame);
    this.frame = null;
  }
}
