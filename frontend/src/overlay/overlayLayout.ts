// Where the overlay puts its pieces for a window of a given size: the centred search column,
// the separate chat panel left of it (or centred over a backdrop when there is no room), and
// the preview pane right of it (static), or a wide right-hand panel with the column moved to
// the left edge while it shows (dynamic), or none. Also which right-hand panel shows and what
// the preview pane previews. Pure functions of the window size and the overlay's state.
import type { SearchResult } from '../backend';

export const COLUMN_WIDTH = 680;
const HALF = COLUMN_WIDTH / 2;
/** The "Preview" / "Chat" switch above a shared right-hand panel, and the gap under it. */
export const SWITCH_HEIGHT = 40;
const SWITCH_ROOM = SWITCH_HEIGHT + 6;

export interface ColumnLayout {
  top: number;
  width: number;
  maxHeight: number;
}

/** The search column: centred, 12 % down, at most 92 % of the width, its panel at most 60 % of
 * the height (84 % beside a right-hand panel of the dynamic layout). */
export function columnLayout(w: number, h: number, besideDynamicPanel: boolean): ColumnLayout {
  return { top: h * 0.12, width: Math.min(COLUMN_WIDTH, w * 0.92), maxHeight: h * (besideDynamicPanel ? 0.84 : 0.6) };
}

export interface ChatLayout {
  mode: 'side' | 'narrow';
  width: number;
  left: number;
  top: number;
  height: number;
}

/** The separate chat panel: left of the column when 280 pixels fit there, else centred. */
export function chatLayout(w: number, h: number): ChatLayout {
  const columnLeft = w / 2 - HALF;
  const room = columnLeft - 12 - 16;
  const top = h * 0.12;
  const height = Math.min(h * 0.7, 720);
  if (room >= 280) {
    const width = Math.min(440, room);
    return { mode: 'side', width, left: columnLeft - 12 - width, top, height };
  }
  const width = Math.min(440, w - 32);
  return { mode: 'narrow', width, left: (w - width) / 2, top, height };
}

/** The chat panel's place before the window was measured. */
export function initialChatLeft(w: number): number {
  return w / 2 - HALF - 12 - 440;
}

export interface PreviewLayout {
  kind: 'static' | 'dynamic' | 'none';
  width: number;
  left: number;
  /** The column's horizontal move while a right-hand panel shows (dynamic only). */
  shift: number;
}

/** The preview pane: right of the column when 520 pixels fit (static); else a right-hand
 * panel of up to 1200 pixels with the column moved to 24 pixels from the left edge
 * (dynamic) when 360 fit; else none. */
export function previewLayout(w: number): PreviewLayout {
  const columnRight = w / 2 + HALF;
  const room = w - columnRight - 12 - 24;
  if (room >= 520) return { kind: 'static', width: Math.min(600, room), left: columnRight + 12, shift: 0 };
  const dynamicRoom = w - 24 - COLUMN_WIDTH - 12 - 24;
  if (dynamicRoom >= 360) {
    return { kind: 'dynamic', width: Math.min(1200, dynamicRoom), left: 24 + COLUMN_WIDTH + 12, shift: Math.round(24 - (w / 2 - HALF)) };
  }
  return { kind: 'none', width: 360, left: 0, shift: 0 };
}

export interface RightPanelState {
  layout: PreviewLayout;
  rowCount: number;
  selected: number;
  previewClosed: boolean;
  commandMode: boolean;
  pinnedCount: number;
  chatOpen: boolean;
  chatUsable: boolean;
}

export interface RightPanel {
  /** Which panel takes the right-hand place, if any. */
  show: 'preview' | 'chat' | null;
  /** Whether something could be previewed (for the "Preview" / "Chat" switch). */
  previewTarget: boolean;
  /** The switch above a shared right-hand panel (dynamic layout, both present). */
  switcher: boolean;
  /** The chat drawn as its own panel beside the column (static and no-room layouts). */
  separateChat: boolean;
  top: number;
  height: number;
}

/** Which right-hand panel shows, and where, for the window height `h`. */
export function rightPanel(s: RightPanelState, h: number): RightPanel {
  const previewTarget =
    (s.rowCount > 0 && s.selected >= 0 && s.selected < s.rowCount && !s.previewClosed && !s.commandMode) ||
    (s.pinnedCount > 0 && !s.previewClosed);
  const chat = s.chatOpen && s.chatUsable;
  const dynamic = s.layout.kind === 'dynamic';
  const chatHere = dynamic && chat;
  const preview = previewTarget && s.layout.kind !== 'none' && !chatHere;
  const switcher = dynamic && chat && previewTarget;
  const top = h * 0.12 + (switcher ? SWITCH_ROOM : 0);
  const height = dynamic ? h * 0.84 - (switcher ? SWITCH_ROOM : 0) : h * 0.7;
  return {
    show: chatHere ? 'chat' : preview ? 'preview' : null,
    previewTarget,
    switcher,
    separateChat: chat && !dynamic,
    top,
    height,
  };
}

/** What the preview pane shows: the active pinned tab (or the first), else the selected row. */
export function previewTargetRow(tabs: readonly SearchResult[], active: number, rows: readonly SearchResult[], selected: number): SearchResult | null {
  if (tabs.length > 0) return tabs[active] ?? tabs[0];
  return rows[selected] ?? null;
}
