// What the page keeps about installing an update beyond any one prompt: the version whose
// install finished in this run (it waits for a restart) and the install in flight, with its
// last progress and the prompts following it, so that a remounted prompt neither downloads
// twice nor forgets a staged update. One instance per page; page script thread.
import { downloadAndInstallUpdate, type UpdateFound } from './updates';

export const PENDING_WHATS_NEW_KEY = 'vantorel:pendingWhatsNew';
export const LAST_SEEN_VERSION_KEY = 'vantorel:lastSeenVersion';

export interface Progress {
  downloaded: number;
  total: number | null;
}

export interface InFlight {
  version: string;
  last: Progress;
  readonly followers: Set<(p: Progress) => void>;
  readonly done: Promise<void>;
}

export class InstallState {
  staged: string | null = null;
  inFlight: InFlight | null = null;

  /** Starts installing `found`; resolves when it is installed and staged. */
  start(found: UpdateFound): InFlight {
    const followers = new Set<(p: Progress) => void>();
    const flight: InFlight = {
      version: found.update.version,
      last: { downloaded: 0, total: null },
      followers,
      done: Promise.resolve(),
    };
    const report = (downloaded: number, total: number | null) => {
      flight.last = { downloaded, total };
      followers.forEach((f) => f(flight.last));
    };
    (flight as { done: Promise<void> }).done = downloadAndInstallUpdate(found.update, report).then(
      () => {
        try {
          localStorage.setItem(
            PENDING_WHATS_NEW_KEY,
            JSON.stringify({
              version: found.update.version,
              notes_short: found.extras.notes_short,
              notes_long: found.extras.notes_long,
              severity: found.extras.severity,
            }),
          );
        } catch (e) {
          console.warn('persist whats-new notes failed:', e);
        }
        this.staged = found.update.version;
        this.inFlight = null;
      },
      (e) => {
        console.error('update install failed:', e);
        this.inFlight = null;
        throw e;
      },
    );
    this.inFlight = flight;
    return flight;
  }
}

export const pageInstallState = new InstallState();
