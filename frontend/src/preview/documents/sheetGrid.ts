// The arithmetic of the spreadsheet grid: column widths and names, which rows to draw for a
// scroll position, when to read another window of rows, and which cells a merge covers.
// Pure functions.

export const ROW_HEIGHT = 24;
export const ROW_NUMBER_WIDTH = 46;
export const DEFAULT_COLUMN_WIDTH = 96;
export const WINDOW_ROWS = 600;
export const OVERSCAN = 6;
export const MAX_DRAWN_ROWS = 250;
export const MAX_MERGE_CELLS = 20_000;
export const REREAD_MARGIN = 150;

/** A column's width in pixels from its stored width in characters. */
export function columnWidth(chars: number | null | undefined, zoom = 1): number {
  const base = typeof chars === 'number' && chars > 0 ? Math.min(460, Math.max(40, Math.round(chars * 7) + 9)) : DEFAULT_COLUMN_WIDTH;
  return Math.round(base * zoom);
}

/** "A" … "Z", "AA", "AB", … for a 0-based column. */
export function columnName(index: number): string {
  let n = index + 1;
  let name = '';
  while (n > 0) {
    const r = (n - 1) % 26;
    name = String.fromCharCode(65 + r) + name;
    n = Math.floor((n - 1) / 26);
  }
  return name;
}

/** The rows to draw (first inclusive, last exclusive) for a scroll position. */
export function visibleRows(scrollTop: number, viewHeight: number, headerHeight: number, rowHeight: number, totalRows: number) {
  const first = Math.max(0, Math.floor((scrollTop - headerHeight) / rowHeight) - OVERSCAN);
  const last = Math.min(totalRows, first + MAX_DRAWN_ROWS, Math.ceil((scrollTop + viewHeight - headerHeight) / rowHeight) + OVERSCAN);
  return { first, last: Math.max(first, last) };
}

/** The start of the window to read next, or null while the loaded rows cover the view. */
export function rereadStart(first: number, last: number, rowStart: number, loadedRows: number, totalRows: number): number | null {
  const above = first < rowStart && rowStart > 0;
  const below = last > rowStart + loadedRows && rowStart + loadedRows < totalRows;
  return above || below ? Math.max(0, first - REREAD_MARGIN) : null;
}

export interface Merge {
  r: number;
  c: number;
  rs: number;
  cs: number;
}

/** The cells covered by merges (other than each merge's top-left cell), as "row:col" keys.
 * A merge of more than 20,000 cells covers nothing. */
export function coveredCells(merges: readonly Merge[]): Set<string> {
  const covered = new Set<string>();
  for (const m of merges) {
    if (m.rs * m.cs > MAX_MERGE_CELLS) continue;
    for (let r = m.r; r < m.r + m.rs; r++) {
      for (let c = m.c; c < m.c + m.cs; c++) if (r !== m.r || c !== m.c) covered.add(`${r}:${c}`);
    }
  }
  return covered;
}
