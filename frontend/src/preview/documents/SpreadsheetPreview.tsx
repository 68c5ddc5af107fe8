// A sheet as a scrolling grid that reads 600-row windows through `read_sheet_window` and
// draws only the rows in view (at most 250 plus a few above and below), with column letters
// and row numbers that stay in view, merged cells, sheet tabs and a zoom. A failed read
// shows the host's fallback.
import { ZoomIn, ZoomOut } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { shapeCheck } from '../../backend';
import { readSheetWindow } from '../../commandClient';
import {
  ROW_HEIGHT,
  ROW_NUMBER_WIDTH,
  WINDOW_ROWS,
  columnName,
  columnWidth,
  coveredCells,
  rereadStart,
  visibleRows,
  type Merge,
} from './sheetGrid';

export interface SheetWindow {
  sheet_names: string[];
  sheet_index: number;
  total_rows: number;
  total_cols: number;
  row_start: number;
  rows: Array<Array<{ v: string } | null>>;
  merges: Merge[];
  col_widths: Array<number | null>;
}
const isSheetWindow = shapeCheck<SheetWindow>({
  sheet_names: 'array',
  sheet_index: 'number',
  total_rows: 'number',
  total_cols: 'number',
  row_start: 'number',
  rows: 'array',
  merges: 'array?',
  col_widths: 'array?',
});

export interface SpreadsheetPreviewProps {
  filePath: string;
  /** The sheet to show, 1-based. */
  targetSheet?: number | null;
  jumpNonce?: number;
  fallback: ReactNode;
}

const cellText = (cell: { v: string } | null | undefined) => (cell && typeof cell.v === 'string' ? cell.v : '');

export function SpreadsheetPreview({ filePath, targetSheet, jumpNonce, fallback }: SpreadsheetPreviewProps) {
  const [sheet, setSheet] = useState(0);
  const [win, setWin] = useState<SheetWindow | null>(null);
  const [failed, setFailed] = useState(false);
  const [zoom, setZoom] = useState(1);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const scroller = useRef<HTMLDivElement>(null);
  const reading = useRef<string | null>(null);
  const newest = useRef(0);

  const read = useCallback(
    (sheetIndex: number, start: number) => {
      const rowStart = Math.max(0, start);
      const key = `${sheetIndex}:${rowStart}`;
      if (reading.current === key) return;
      reading.current = key;
      const request = ++newest.current;
      readSheetWindow(filePath, sheetIndex, rowStart, WINDOW_ROWS).then(
        (answer) => {
          if (request !== newest.current) return;
          reading.current = null;
          if (!isSheetWindow(answer)) {
            console.warn('[SpreadsheetPreview] window read failed, fallback:', answer);
            setFailed(true);
            return;
          }
          setWin(answer);
        },
        (e) => {
          if (request !== newest.current) return;
          reading.current = null;
          console.warn('[SpreadsheetPreview] window read failed, fallback:', e);
          setFailed(true);
        },
      );
    },
    [filePath],
  );

  // A new file or sheet starts from the top.
  useEffect(() => {
    setWin(null);
    setFailed(false);
    setScrollTop(0);
    if (scroller.current) scroller.current.scrollTop = 0;
    read(sheet, 0);
  }, [filePath, sheet, read]);

  useEffect(() => {
    if (typeof targetSheet === 'number' && targetSheet >= 1) setSheet(targetSheet - 1);
  }, [targetSheet, jumpNonce]);

  useLayoutEffect(() => {
    const measure = () => {
      const el = scroller.current;
      if (!el) return;
      const top = el.getBoundingClientRect().top;
      const next = Math.max(180, Math.round(window.innerHeight - top - 2));
      setHeight((h) => (Math.abs(h - next) > 2 ? next : h));
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [win === null]);

  const rowHeight = Math.round(ROW_HEIGHT * zoom);
  const headerHeight = rowHeight;
  const total = win?.total_rows ?? 0;
  const range = visibleRows(scrollTop, height, headerHeight, rowHeight, total);

  useEffect(() => {
    if (!win || reading.current) return;
    const start = rereadStart(range.first, range.last, win.row_start, win.rows.length, win.total_rows);
    if (start !== null) read(sheet, start);
  }, [range.first, range.last, win, sheet, read]);

  if (failed) return <>{fallback}</>;
  if (!win) {
    return (
      <p data-vn-sheet-loading className="p-4 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        Loading spreadsheet…
      </p>
    );
  }

  const widths = Array.from({ length: win.total_cols }, (_, c) => columnWidth(win.col_widths?.[c], zoom));
  const lefts: number[] = [];
  widths.reduce((x, w, i) => ((lefts[i] = x), x + w), Math.round(ROW_NUMBER_WIDTH * zoom));
  const rowNumberWidth = Math.round(ROW_NUMBER_WIDTH * zoom);
  const gridWidth = rowNumberWidth + widths.reduce((a, b) => a + b, 0);
  const merges = win.merges ?? [];
  const covered = coveredCells(merges);
  const fontSize = 11.5 * zoom;
  const cellAt = (r: number, c: number) => win.rows[r - win.row_start]?.[c];
  const rows: number[] = [];
  for (let r = range.first; r < range.last; r++) rows.push(r);
  const cellStyle = { borderRight: '1px solid var(--overlay-border)', borderBottom: '1px solid var(--overlay-border)' };

  return (
    <div data-vn-sheet className="flex flex-col gap-1">
      <div className="flex items-center gap-2 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        <span data-vn-sheet-size>
          {win.total_rows.toLocaleString()} rows × {win.total_cols} cols
        </span>
        <span className="ml-auto inline-flex items-center gap-1">
          <button type="button" title="Zoom out" aria-label="Zoom out" onClick={() => setZoom((z) => Math.max(0.5, z / 1.15))} className="rounded p-1">
            <ZoomOut size={13} aria-hidden="true" />
          </button>
          <span className="w-10 text-center tabular-nums">{Math.round(zoom * 100)}%</span>
          <button type="button" title="Zoom in" aria-label="Zoom in" onClick={() => setZoom((z) => Math.min(2.5, z * 1.15))} className="rounded p-1">
            <ZoomIn size={13} aria-hidden="true" />
          </button>
          <button type="button" onClick={() => setZoom(1)} className="rounded px-1.5 py-0.5">
            Reset zoom
          </button>
        </span>
      </div>
      {win.sheet_names.length > 1 && (
        <div role="tablist" className="flex gap-1 overflow-x-auto">
          {win.sheet_names.map((name, i) => (
            <button
              key={i}
              type="button"
              role="tab"
              aria-selected={i === sheet}
              title={name}
              onClick={() => setSheet(i)}
              className="max-w-[150px] shrink-0 truncate rounded px-2 py-0.5 text-xs"
              style={{ background: i === sheet ? 'var(--overlay-bg-hover)' : undefined, border: '1px solid var(--overlay-border)' }}
            >
              {name}
            </button>
          ))}
        </div>
      )}
      <div ref={scroller} data-vn-sheet-grid className="relative overflow-auto" style={{ height, fontSize }} onScroll={(e) => setScrollTop((e.target as HTMLElement).scrollTop)}>
        <div className="relative" style={{ width: gridWidth, height: headerHeight + total * rowHeight }}>
          <div className="sticky top-0 z-[2] flex" style={{ height: headerHeight, background: 'var(--overlay-bg)' }}>
            <div className="sticky left-0 z-[3] shrink-0" style={{ width: rowNumberWidth, background: 'var(--overlay-bg)', ...cellStyle }} />
            {widths.map((w, c) => (
              <div key={c} className="shrink-0 text-center font-semibold" style={{ width: w, lineHeight: `${headerHeight}px`, color: 'var(--overlay-text-muted)', ...cellStyle }}>
                {columnName(c)}
              </div>
            ))}
          </div>
          {rows.map((r) => (
            <div key={r} data-vn-sheet-row={r} className="absolute left-0 flex" style={{ top: headerHeight + r * rowHeight, height: rowHeight }}>
              <div className="sticky left-0 z-[1] shrink-0 pr-1 text-right tabular-nums" style={{ width: rowNumberWidth, lineHeight: `${rowHeight}px`, background: 'var(--overlay-bg)', color: 'var(--overlay-text-faint)', ...cellStyle }}>
                {r + 1}
              </div>
              {widths.map((w, c) => {
                const text = covered.has(`${r}:${c}`) ? '' : cellText(cellAt(r, c));
                return (
                  <div key={c} title={text} className="shrink-0 truncate px-1" style={{ width: w, lineHeight: `${rowHeight}px`, ...cellStyle }}>
                    {text}
                  </div>
                );
              })}
            </div>
          ))}
          {merges
            .filter((m) => m.r < range.last && m.r + m.rs > range.first && m.rs * m.cs <= 20_000)
            .map((m, i) => {
              const text = cellText(cellAt(m.r, m.c));
              const width = widths.slice(m.c, m.c + m.cs).reduce((a, b) => a + b, 0);
              return (
                <div
                  key={i}
                  data-vn-sheet-merge
                  title={text}
                  className="absolute truncate px-1"
                  style={{ left: lefts[m.c], top: headerHeight + m.r * rowHeight, width, height: m.rs * rowHeight, lineHeight: `${rowHeight}px`, background: 'var(--overlay-bg)', ...cellStyle }}
                >
                  {text}
                </div>
              );
            })}
        </div>
      </div>
    </div>
  );
}
