// One PDF page at a time on a canvas, fitted to the pane, with the query's words highlighted
// (or, on a scanned page without a text layer, the OCR boxes holding them), a zoom and page
// controls. A new draw cancels the one in flight; the canvas never exceeds 33,554,432 pixels.
// The file is read through the asset protocol; the renderer loads on first use.
import { ChevronLeft, ChevronRight, Maximize2, ZoomIn, ZoomOut } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { acceptList, shapeCheck } from '../../backend';
import { getOcrWords } from '../../commandClient';
import { convertFileSrc } from '../../shell/core';
import { IS_MAC } from '../../theme/theme';
import { loadPdfjs, pdfDataUrls, sharedPdfWorker } from './libraries';
import {
  canvasSize,
  clampZoom,
  fitScale,
  ocrBoxes,
  pageRoom,
  pdfLoadErrorText,
  pdfQueryWords,
  textItemBoxes,
  type Box,
  type OcrBox,
  type TextItem,
} from './pdfGeometry';

const isOcrBox = shapeCheck<OcrBox>({ page: 'number', text: 'string', x: 'number', y: 'number', width: 'number', height: 'number' });

export interface PdfPreviewProps {
  filePath: string;
  initialPage?: number;
  goToPage?: number | null;
  jumpNonce?: number;
  query: string;
  fileId: number;
}

interface PdfDoc {
  numPages: number;
  getPage(n: number): Promise<PdfPage>;
  destroy(): Promise<void> | void;
}
interface PdfPage {
  getViewport(o: { scale: number }): { width: number; height: number };
  render(o: object): { promise: Promise<void>; cancel(): void };
  streamTextContent(): ReadableStream<{ items: unknown[] }>;
}

/**
 * The page's text items, read chunk by chunk from its text stream. The renderer's own
 * collector iterates the stream with `for await`, which this web view's streams do not offer.
 */
async function pageTextItems(page: PdfPage): Promise<unknown[]> {
  const reader = page.streamTextContent().getReader();
  const items: unknown[] = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return items;
    items.push(...value.items);
  }
}

/** Reads a file through the asset protocol; anything but a success or a partial answer fails. */
export async function fetchFileBytes(path: string): Promise<ArrayBuffer> {
  const response = await fetch(convertFileSrc(path));
  if (!(response.ok || response.status === 206)) {
    throw Object.assign(new Error(`${response.status} ${response.statusText}`.trim()), { name: 'HTTPError' });
  }
  return response.arrayBuffer();
}

export function PdfPreview({ filePath, initialPage = 1, goToPage, jumpNonce, query, fileId }: PdfPreviewProps) {
  const container = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [doc, setDoc] = useState<PdfDoc | null>(null);
  const [page, setPage] = useState(1);
  const [pageCount, setPageCount] = useState(0);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const [boxes, setBoxes] = useState<Box[]>([]);
  const [ocr, setOcr] = useState<OcrBox[]>([]);
  const [drawn, setDrawn] = useState<{ width: number; height: number } | null>(null);
  const sequence = useRef(0);
  const inFlight = useRef<{ promise: Promise<void>; cancel(): void } | null>(null);

  useEffect(() => {
    let live = true;
    setOcr([]);
    getOcrWords(fileId).then(
      (list) => {
        const kept = acceptList('OCR box', isOcrBox, list ?? []);
        if (live && kept.length > 0) setOcr(kept);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [fileId]);

  useEffect(() => {
    let live = true;
    let opened: PdfDoc | null = null;
    setBoxes([]);
    setZoom(1);
    setLoading(true);
    setError(null);
    setDoc(null);
    (async () => {
      const lib = await loadPdfjs();
      const bytes = await fetchFileBytes(filePath);
      const task = lib.getDocument({ data: new Uint8Array(bytes), isEvalSupported: false, worker: sharedPdfWorker() ?? undefined, ...pdfDataUrls() });
      const d = (await task.promise) as unknown as PdfDoc;
      opened = d;
      if (!live) return;
      setPageCount(d.numPages);
      setPage(Math.min(Math.max(1, initialPage), d.numPages));
      setDoc(d);
    })().catch((e) => {
      if (!live) return;
      console.error('Failed to load PDF:', e);
      setLoading(false);
      setError(pdfLoadErrorText(e, IS_MAC));
    });
    return () => {
      live = false;
      // A draw of this document still in flight is stale from here on: its document is closed
      // under it, and the failure that brings ("Transport destroyed") is no error of the page.
      sequence.current++;
      inFlight.current?.cancel();
      void opened?.destroy();
    };
    // A new file starts afresh; the first page is taken from the props of that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filePath]);

  const draw = useCallback(
    async (p: number) => {
      if (!doc || !canvas.current) return;
      const seq = ++sequence.current;
      const previous = inFlight.current;
      if (previous) {
        previous.cancel();
        await previous.promise.catch(() => {});
      }
      if (seq !== sequence.current) return;
      setBoxes([]);
      try {
        const pdfPage = await doc.getPage(p);
        if (seq !== sequence.current) return;
        const unit = pdfPage.getViewport({ scale: 1 });
        const room = pageRoom(container.current?.clientWidth ?? null, container.current?.clientHeight ?? null);
        const scale = fitScale(unit, room, zoom);
        const viewport = pdfPage.getViewport({ scale });
        const size = canvasSize(viewport.width, viewport.height, window.devicePixelRatio);
        const c = canvas.current;
        c.width = size.width;
        c.height = size.height;
        c.style.width = `${viewport.width}px`;
        c.style.height = `${viewport.height}px`;
        const task = pdfPage.render({ canvas: c, viewport, transform: [size.ratio, 0, 0, size.ratio, 0, 0] });
        inFlight.current = task;
        try {
          await task.promise;
        } catch (e) {
          if ((e as { name?: string })?.name === 'RenderingCancelledException') return;
          throw e;
        } finally {
          if (inFlight.current === task) inFlight.current = null;
        }
        if (seq !== sequence.current) return;
        // Read by the page benchmark: when a page's pixels are on the canvas, and how many.
        performance.mark('vn:pdf-page-drawn', { detail: { page: p, width: size.width, height: size.height } });
        setDrawn({ width: viewport.width, height: viewport.height });
        try {
          const words = pdfQueryWords(query);
          const items = (await pageTextItems(pdfPage)).filter((i): i is TextItem => typeof (i as TextItem).str === 'string');
          let found = textItemBoxes(items, words, viewport.height, scale);
          if (found.length === 0 && ocr.length > 0) found = ocrBoxes(ocr, p, words, viewport.width, viewport.height);
          if (seq === sequence.current) setBoxes(found);
        } catch (e) {
          console.warn('PDF text-highlight skipped:', e);
        }
        if (seq === sequence.current) setLoading(false);
      } catch (e) {
        if (seq !== sequence.current) return;
        console.error('Failed to render PDF page:', e);
        const err = e as { name?: string; message?: string };
        setLoading(false);
        setError(`Render failed: ${err?.name ?? 'Error'} ${err?.message ?? String(e)}`.trim());
      }
    },
    [doc, zoom, query, ocr],
  );

  useEffect(() => {
    void draw(page);
  }, [draw, page]);

  useEffect(() => {
    if (!doc || goToPage == null) return;
    const target = Math.min(Math.max(1, goToPage), doc.numPages);
    if (target === page) void draw(target);
    else setPage(target);
    // Only a new target or a new jump moves the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [goToPage, jumpNonce, doc]);

  useEffect(() => {
    const el = container.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => void draw(page));
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [draw, page]);

  const button = 'rounded p-1 hover:bg-[var(--overlay-bg-hover)] disabled:opacity-40';
  if (error && !doc) {
    return (
      <div data-vn-pdf-error className="flex flex-col items-center gap-1 p-6 text-center">
        <p className="text-sm font-medium">Couldn't display this PDF</p>
        <p className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
          {error}
        </p>
      </div>
    );
  }
  return (
    <div className="flex h-full min-h-0 flex-col" data-vn-pdf-preview>
      <div className="flex items-center gap-1 px-2 py-1 text-xs" style={{ borderBottom: '1px solid var(--overlay-border)' }}>
        <button type="button" className={button} title="Zoom out" aria-label="Zoom out" onClick={() => setZoom((z) => clampZoom(z / 1.25))}>
          <ZoomOut size={14} aria-hidden="true" />
        </button>
        <span className="w-10 text-center tabular-nums">{Math.round(zoom * 100)}%</span>
        <button type="button" className={button} title="Zoom in" aria-label="Zoom in" onClick={() => setZoom((z) => clampZoom(z * 1.25))}>
          <ZoomIn size={14} aria-hidden="true" />
        </button>
        <button type="button" className={button} title="Fit / reset" aria-label="Fit / reset" onClick={() => setZoom(1)}>
          <Maximize2 size={14} aria-hidden="true" />
        </button>
        {pageCount > 1 && (
          <span className="ml-auto inline-flex items-center gap-1">
            <button type="button" className={button} title="Previous page" aria-label="Previous page" disabled={page <= 1} onClick={() => setPage(page - 1)}>
              <ChevronLeft size={14} aria-hidden="true" />
            </button>
            <span data-vn-pdf-page className="tabular-nums">
              Page {page} of {pageCount}
            </span>
            <button type="button" className={button} title="Next page" aria-label="Next page" disabled={page >= pageCount} onClick={() => setPage(page + 1)}>
              <ChevronRight size={14} aria-hidden="true" />
            </button>
          </span>
        )}
      </div>
      <div
        ref={container}
        className="relative min-h-0 flex-1 overflow-auto p-2"
        onWheel={(e) => {
          if (!e.ctrlKey) return;
          e.preventDefault();
          setZoom((z) => clampZoom(e.deltaY < 0 ? z * 1.25 : z / 1.25));
        }}
      >
        {loading && (
          <p className="absolute inset-x-0 top-6 text-center text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
            Loading PDF...
          </p>
        )}
        {error && doc && (
          <p role="alert" className="p-4 text-center text-xs" style={{ color: 'var(--danger-text)' }}>
            {error}
          </p>
        )}
        <div className="relative mx-auto" style={{ width: drawn?.width, maxWidth: zoom <= 1 ? '100%' : undefined }}>
          <canvas ref={canvas} data-vn-pdf-canvas className="block" style={{ maxWidth: zoom <= 1 ? '100%' : undefined }} />
          <div data-vn-pdf-highlights className="pointer-events-none absolute inset-0">
            {boxes.map((b, i) => (
              <span key={i} data-vn-pdf-highlight className="absolute" style={{ left: b.x, top: b.y, width: b.width, height: b.height, background: 'rgba(91, 127, 255, 0.3)' }} />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
