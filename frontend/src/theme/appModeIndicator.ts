// What the header of the main window and the tray pop-up shows for the app mode: the mode
// switcher with advanced options on, otherwise nothing in the active mode and a read-only
// badge in the two restricted ones. Pure functions.
import { MODE_LABELS } from './theme';

export type AppModeIndicator = { kind: 'switcher' } | { kind: 'none' } | { kind: 'badge'; label: string };

export function appModeIndicator(mode: string | null, showAdvanced: boolean): AppModeIndicator {
  if (showAdvanced) return { kind: 'switcher' };
  if (mode === 'performance' || mode === 'gaming') return { kind: 'badge', label: MODE_LABELS[mode] };
  return { kind: 'none' };
}

/** The label of the button that leaves a restricted mode; none in the active mode. */
export function leaveModeLabel(mode: string | null): string | null {
  if (mode === 'gaming') return 'Resume Vantorel';
  if (mode === 'performance') return 'Switch back to Active';
  return null;
}
