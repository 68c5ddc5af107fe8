// The two page-wide caches of the main window: the crash-log status (asked once, kept for the
// page, asked again after a failure) and the application's version (read once). Each lives
// for the life of the page. Page script thread.
import { acceptRecord, isPanicLogStatus, type PanicLogStatus } from '../../backend';
import { panicLogStatus } from '../../commandClient';
import { getVersion } from '../../shell/core';

export class PanicStatusCache {
  private record: PanicLogStatus | null = null;
  private request: Promise<PanicLogStatus> | null = null;

  private status(): Promise<PanicLogStatus> {
    if (this.record) return Promise.resolve(this.record);
    this.request ??= panicLogStatus().then(
      (v) => {
        this.record = acceptRecord('crash-log status', isPanicLogStatus, v) ?? { exists: false, seen: true };
        return this.record;
      },
      (e) => {
        // Answer "no log" for now, and ask again next time.
        console.warn('panic_log_status failed:', e);
        this.request = null;
        return { exists: false, seen: true };
      },
    );
    return this.request;
  }

  /** Whether a crash log exists that the user has not seen. */
  async hasUnseenLog(): Promise<boolean> {
    const s = await this.status();
    return s.exists && !s.seen;
  }

  /** Marks the cached log seen (the caller tells the back end). */
  markSeen(): void {
    if (this.record) this.record = { ...this.record, seen: true };
  }
}

export class AppVersionCache {
  private value: string | null = null;
  private request: Promise<string | null> | null = null;

  /** The version once it was read, else null. */
  peek(): string | null {
    return this.value;
  }

  get(): Promise<string | null> {
    if (this.value !== null) return Promise.resolve(this.value);
    this.request ??= getVersion().then(
      (v) => {
        this.value = typeof v === 'string' ? v : null;
        return this.value;
      },
      (e) => {
        console.warn('application version unavailable:', e);
        this.request = null;
        return null;
      },
    );
    return this.request;
  }
}

export const panicStatusCache = new PanicStatusCache();
export const appVersionCache = new AppVersionCache();
