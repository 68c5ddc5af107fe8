// The overlay's "indexing" notice fed by "indexing-progress": a running pass updates it at
// most every 700 ms (the latest record wins), and a terminal stage clears it 1500 ms later.
// One instance per overlay; page script thread; `dispose` cancels its timers.

export interface NoticeRecord {
  done: number;
  total: number;
  stage: string;
}

const TERMINAL = new Set(['idle', 'complete', 'error', 'stopped']);
export const NOTICE_THROTTLE_MS = 700;
export const NOTICE_CLEAR_MS = 1500;

export class IndexingNoticeFeed {
  private lastShownAt = -Infinity;
  private latest: NoticeRecord | null = null;
  private update: ReturnType<typeof setTimeout> | null = null;
  private clear: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly show: (notice: NoticeRecord | null) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Takes one "indexing-progress" payload. */
  push(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as { stage?: unknown; files_processed?: unknown; files_total?: unknown };
    if (typeof p.stage !== 'string') return;
    if (TERMINAL.has(p.stage)) {
      this.cancelUpdate();
      if (this.clear === null) {
        this.clear = setTimeout(() => {
          this.clear = null;
          this.show(null);
        }, NOTICE_CLEAR_MS);
      }
      return;
    }
    if (this.clear !== null) {
      clearTimeout(this.clear);
      this.clear = null;
    }
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    this.latest = { done: num(p.files_processed), total: num(p.files_total), stage: p.stage };
    const since = this.now() - this.lastShownAt;
    if (since >= NOTICE_THROTTLE_MS) {
      this.cancelUpdate();
      this.flush();
    } else if (this.update === null) {
      this.update = setTimeout(() => {
        this.update = null;
        this.flush();
      }, NOTICE_THROTTLE_MS - since);
    }
  }

  dispose(): void {
    this.cancelUpdate();
    if (this.clear !== null) clearTimeout(this.clear);
    this.clear = null;
  }

  private flush() {
    this.lastShownAt = this.now();
    this.show(this.latest);
  }

  private cancelUpdate() {
    if (this.update !== null) clearTimeout(this.update);
    this.update = null;
  }
}
