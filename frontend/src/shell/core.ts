// The shell's script interface as the pages use it: command calls, events, the current window
// and asset URLs for local files. It wraps the bridge object that the shell injects into each
// application page before any page script runs; outside the shell (unit tests) a stand-in
// can be installed with `installShellBridge`.

export type UnlistenFn = () => void;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
  windowLabel: string | null;
}

export interface ShellBridge {
  readonly label: string;
  readonly assetOrigin: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void, target?: string | null): UnlistenFn;
}

declare global {
  interface Window {
    __VANTOREL_SHELL__?: ShellBridge;
  }
}

let installed: ShellBridge | undefined;

/** Replaces the bridge (tests and previews outside the shell). */
export function installShellBridge(bridge: ShellBridge | undefined): void {
  installed = bridge;
}

function bridge(): ShellBridge {
  const b = installed ?? (typeof window !== 'undefined' ? window.__VANTOREL_SHELL__ : undefined);
  if (!b) throw new Error('the shell bridge is not available in this page');
  return b;
}

/** Calls a command; resolves with its JSON result or rejects with its error string. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

export interface ListenOptions {
  /** Only events addressed to this window label. */
  target?: string;
}

/** Subscribes to an event for this page; resolves with the unsubscribe function. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return bridge().listen(event, handler as (e: ShellEvent) => void, options?.target ?? null);
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an event to one window. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

/** A URL under which the page may load a local file (inside the asset scope only). */
export function convertFileSrc(path: string): string {
  return `${bridge().assetOrigin}/${encodeURIComponent(path)}`;
}

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}

const FOCUS_EVENT = 'vantorel://focus-changed';

/** A window of the application, addressed by its label. */
export class ShellWindow {
  constructor(readonly label: string) {}

  static getByLabel(label: string): ShellWindow {
    return new ShellWindow(label);
  }

  private call<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${op}`, { label: this.label, ...args });
  }

  show(): Promise<void> {
    return this.call('show');
  }
  hide(): Promise<void> {
    return this.call('hide');
  }
  setFocus(): Promise<void> {
    return this.call('set_focus');
  }
  setSize(width: number, height: number): Promise<void> {
    return this.call('set_size', { width, height });
  }
  isVisible(): Promise<boolean> {
    return this.call('is_visible');
  }
  isFocused(): Promise<boolean> {
    return this.call('is_focused');
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call('inner_size');
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call('outer_size');
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call('outer_position');
  }
  scaleFactor(): Promise<number> {
    return this.call('scale_factor');
  }
  /** Focus changes of this window; the handler receives true on focus, false on blur. */
  onFocusChanged(handler: (e: ShellEvent<boolean>) => void): Promise<UnlistenFn> {
    return listen<boolean>(FOCUS_EVENT, handler, { target: this.label });
  }
}

export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(bridge().label);
}

/** The application's version text. */
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Opens a web, mail or telephone address with the default application. */
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:shell|open', { path: url });
}

/** Restarts the application. */
export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart');
}

/** The application-data folder. */
export function appDataDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: 'AppData' });
}

export interface DialogFilter {
  name: string;
  /** Without the dot; "*" matches every file. */
  extensions: string[];
}

export interface OpenDialogOptions {
  /** Pick folders rather than files. */
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

/**
 * Shows the file or folder picker, modal to this window. Resolves with the chosen path, the
 * list of paths when `multiple` is set, or null when the user cancels.
 */
export function openDialog(
  options: OpenDialogOptions & { multiple: true },
): Promise<string[] | null>;
export function openDialog(
  options?: OpenDialogOptions & { multiple?: false },
): Promise<string | null>;
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { ...options });
}
