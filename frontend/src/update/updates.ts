// The update functions every window uses: the check through the shell's updater (which reads
// the configured feed, always the stable channel, and installs only a package whose signature
// matches the built-in key), the severity, notes and security flag read from the manifest of
// the chosen channel, the offer's title, the install-phase rule, and the download and install
// with byte progress. The page's own manifest fetch never decides what is installed.
import { invoke, listen } from '../shell/core';

export type UpdateChannel = 'stable' | 'beta';

/** The platform name of this build's packages in the manifest. */
export const MANIFEST_PLATFORM = 'linux-x86_64';

/** The shell updater's offer: its resource id and what the feed said. */
export interface UpdateHandle {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export interface UpdateExtras {
  severity: 'critical' | 'normal';
  notes_short: string;
  notes_long: string;
  security: boolean;
}

export interface UpdateFound {
  update: UpdateHandle;
  extras: UpdateExtras;
}

export function isUpdateHandle(v: unknown): v is UpdateHandle {
  if (!v || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return typeof r.rid === 'number' && typeof r.version === 'string';
}

/** The extras of a manifest, defaulted from the update's own notes. */
export function updateExtras(manifest: unknown, body: string | null | undefined): UpdateExtras {
  const m = manifest && typeof manifest === 'object' ? (manifest as Record<string, unknown>) : {};
  const fallback = typeof body === 'string' ? body : '';
  return {
    severity: m.severity === 'critical' ? 'critical' : 'normal',
    notes_short: typeof m.notes_short === 'string' ? m.notes_short : fallback,
    notes_long: typeof m.notes_long === 'string' ? m.notes_long : fallback,
    security: m.security === true,
  };
}

/** The origin of the update server (a loopback stand-in under test). */
export function updateOrigin(): Promise<string> {
  return invoke<string>('plugin:app|update_origin');
}

export function updateManifestUrl(origin: string, channel: UpdateChannel, version: string): string {
  const query = new URLSearchParams({ channel, platform: MANIFEST_PLATFORM, version });
  return `${origin}/update/manifest.json?${query.toString()}`;
}

/** Asks the updater; null when there is no newer version (the manifest is then not fetched). */
export async function checkForUpdate(channel: UpdateChannel = 'stable'): Promise<UpdateFound | null> {
  const answer = await invoke<unknown>('plugin:updater|check');
  if (!isUpdateHandle(answer)) return null;
  const update = answer;
  let extras = updateExtras(null, update.body);
  try {
    const url = updateManifestUrl(await updateOrigin(), channel, update.currentVersion);
    const res = await fetch(url);
    if (res.ok) {
      const text = await res.text();
      extras = updateExtras(text.trim() === '' ? {} : (JSON.parse(text) ?? {}), update.body);
    }
  } catch (e) {
    console.warn('manifest extras fetch failed:', e);
  }
  return { update, extras };
}

export function offerTitle(extras: UpdateExtras): string {
  return extras.security ? 'Security update available' : 'Important update available';
}

export type InstallAction = 'restart' | 'attach' | 'start';

/** What Install does: the version is staged already, an install is running, or a new one. */
export function installAction(stagedThisVersion: boolean, inFlight: boolean): InstallAction {
  if (stagedThisVersion) return 'restart';
  if (inFlight) return 'attach';
  return 'start';
}

export type ProgressCallback = (downloaded: number, total: number | null) => void;

interface ProgressRecord {
  rid?: unknown;
  event?: unknown;
  contentLength?: unknown;
  chunkLength?: unknown;
}

/** Downloads and installs the update, reporting bytes as they arrive; rejects with the
 * updater's error (a failed download, a signature that does not match, an install refused). */
export async function downloadAndInstallUpdate(update: UpdateHandle, progress: ProgressCallback): Promise<void> {
  let total: number | null = null;
  let downloaded = 0;
  const off = await listen<ProgressRecord>('vantorel://updater-progress', ({ payload }) => {
    if (!payload || payload.rid !== update.rid) return;
    if (payload.event === 'Started') {
      total = typeof payload.contentLength === 'number' ? payload.contentLength : null;
      progress(0, total);
    } else if (payload.event === 'Progress') {
      downloaded += typeof payload.chunkLength === 'number' ? payload.chunkLength : 0;
      progress(downloaded, total);
    } else if (payload.event === 'Finished') {
      progress(total ?? downloaded, total);
    }
  });
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid });
  } finally {
    off();
  }
}

/** Page events of the update flow. */
export const UPDATE_AVAILABLE_EVENT = 'vantorel:update-available';
export const INSTALL_UPDATE_EVENT = 'vantorel:install-update';
/** The shell event another window sends when its check found an update. */
export const UPDATE_FOUND_EVENT = 'vantorel:update-found';

/** Bytes for the progress dialog: B, KB or MB with one decimal. */
export function progressBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}
