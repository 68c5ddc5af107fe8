// The arithmetic of drawing one PDF page: the scale that fits the pane, the canvas size under
// its pixel cap, and where the highlight boxes go. Pure functions.

export const MAX_CANVAS_PIXELS = 33_554_432;
export const MIN_ZOOM = 0.5;
export const MAX_ZOOM = 5;

/** The room of the pane for a page: its inner size less 16, with floors and defaults. */
export function pageRoom(width: number | null, height: number | null): { width: number; height: number } {
  return {
    width: width && width > 0 ? Math.max(200, width - 16) : 660,
    height: height && height > 0 ? Math.max(200, height - 16) : 800,
  };
}

/** The scale of a page: its width fits, unless it would then be taller than 1.6 rooms, when
 * the whole page fits; times the zoom. */
export function fitScale(page: { width: number; height: number }, room: { width: number; height: number }, zoom: number): number {
  const fitWidth = room.width / page.width;
  const fitPage = Math.min(fitWidth, room.height / page.height);
  const base = page.height * fitWidth > 1.6 * room.height ? fitPage : fitWidth;
  return base * zoom;
}

/** The canvas's pixel size and drawing ratio for a CSS size, capped at 33,554,432 pixels. */
export function canvasSize(cssWidth: number, cssHeight: number, devicePixelRatio: number | undefined) {
  let ratio = Math.min(devicePixelRatio && devicePixelRatio > 0 ? devicePixelRatio : 1, 3);
  ratio = Math.min(ratio, Math.sqrt(MAX_CANVAS_PIXELS / Math.max(1, cssWidth * cssHeight)));
  return {
    ratio,
    width: Math.max(1, Math.floor(cssWidth * ratio)),
    height: Math.max(1, Math.floor(cssHeight * ratio)),
  };
}

export function clampZoom(z: number): number {
  return Math.round(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z)) * 1000) / 1000;
}

/** The words a PDF page is highlighted for: 2 characters or more, lower-cased. */
export function pdfQueryWords(query: string): string[] {
  return [...new Set(query.toLowerCase().split(/\s+/).filter((w) => [...w].length >= 2))];
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface TextItem {
  str: string;
  /** The item's transform: [a, b, c, d, x, y]. */
  transform: number[];
  width: number;
  height: number;
}

/** The boxes of the text items that hold a query word, in the drawn page's coordinates. */
export function textItemBoxes(items: readonly TextItem[], words: readonly string[], pageHeight: number, scale: number): Box[] {
  if (words.length === 0) return [];
  const boxes: Box[] = [];
  for (const item of items) {
    const text = item.str.toLowerCase();
    if (!words.some((w) => text.includes(w))) continue;
    const h = Math.abs(item.height) * scale;
    boxes.push({
      x: item.transform[4] * scale,
      y: pageHeight - item.transform[5] * scale - h,
      width: item.width * scale,
      height: h + 2,
    });
  }
  return boxes;
}

export interface OcrBox {
  page: number;
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The OCR boxes of page `pageNumber` (1-based) that hold a query word, on the drawn page. */
export function ocrBoxes(boxes: readonly OcrBox[], pageNumber: number, words: readonly string[], width: number, height: number): Box[] {
  if (words.length === 0) return [];
  return boxes
    .filter((b) => b.page === pageNumber - 1 && words.some((w) => b.text.toLowerCase().includes(w)))
    .map((b) => ({ x: b.x * width, y: b.y * height, width: b.width * width, height: b.height * height }));
}

/** The sentence for a PDF that could not be opened. */
export function pdfLoadErrorText(error: unknown, isMac: boolean): string {
  const e = error as { name?: string; message?: string } | null;
  const text = e && typeof e === 'object' ? `${e.name ?? ''} ${e.message ?? ''}`.trim() : String(error);
  const lower = text.toLowerCase();
  if (/403|401/.test(text) || /not permitted|denied|forbidden/.test(lower)) {
    return isMac
      ? "Vantorel can't read this file. macOS keeps folders like Downloads, Desktop and Documents private until you grant Full Disk Access, in System Settings, Privacy & Security."
      : "Vantorel can't read this file. It may have moved, or another app may be holding it open.";
  }
  if (/not found|404|no such file/.test(lower)) {
    return 'This file is no longer at the indexed location. It was probably moved or deleted.';
  }
  return `Load failed: ${text}`;
}
