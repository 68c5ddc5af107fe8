import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../../test/fakeBackend';
import { resetLibraries } from './libraries';
import { DocxPreview } from './DocxPreview';
import { OfficePreview } from './OfficePreview';
import { PdfPreview } from './PdfPreview';
import { canvasSize, fitScale, ocrBoxes, pageRoom, pdfLoadErrorText, textItemBoxes } from './pdfGeometry';
import { columnName, columnWidth, coveredCells, rereadStart, visibleRows } from './sheetGrid';
import { slideEntries, slideText } from './slideText';
import { SlidesPreview } from './SlidesPreview';
import { SpreadsheetPreview } from './SpreadsheetPreview';

// The libraries, faked at their module edge.
const pdf = vi.hoisted(() => ({
  pages: 10,
  items: [] as Array<{ str: string; transform: number[]; width: number; height: number }>,
  getDocument: vi.fn(),
  rendered: [] as number[],
  // When set, getPage answers this instead of a page.
  pageHook: null as null | (() => Promise<never>),
}));
vi.mock('pdfjs-dist', () => ({
  GlobalWorkerOptions: { workerPort: null },
  PDFWorker: class {
    constructor(readonly options: unknown) {}
  },
  getDocument: (options: unknown) => {
    pdf.getDocument(options);
    return {
      promise: Promise.resolve({
        numPages: pdf.pages,
        destroy: () => {},
        getPage: (n: number) =>
          pdf.pageHook?.() ??
          Promise.resolve({
            getViewport: ({ scale }: { scale: number }) => ({ width: 600 * scale, height: 800 * scale }),
            render: () => {
              pdf.rendered.push(n);
              return { promise: Promise.resolve(), cancel: () => {} };
            },
            streamTextContent: () =>
              new ReadableStream({
                start(c) {
                  // Two chunks, as the renderer sends a page's text in parts.
                  c.enqueue({ items: pdf.items.slice(0, 1) });
                  c.enqueue({ items: pdf.items.slice(1) });
                  c.close();
                },
              }),
          }),
      }),
    };
  },
}));
const docx = vi.hoisted(() => ({ renderAsync: vi.fn() }));
vi.mock('docx-preview', () => docx);
const zip = vi.hoisted(() => ({ files: {} as Record<string, string> }));
vi.mock('jszip', () => ({
  default: {
    loadAsync: async () => ({
      files: zip.files,
      file: (name: string) => (name in zip.files ? { async: async () => zip.files[name] } : null),
    }),
  },
}));

function serve(body: { size?: number; bytes?: number; status?: number } = {}) {
  const status = body.status ?? 200;
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => ({
      ok: status >= 200 && status < 300,
      status,
      statusText: status === 404 ? 'Not Found' : 'OK',
      arrayBuffer: async () => ({ byteLength: body.bytes ?? 1000 }),
      blob: async () => ({ size: body.size ?? 1000 }),
    })),
  );
}

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend().install();
  resetLibraries();
  vi.stubGlobal('Worker', class {});
  pdf.items = [];
  pdf.rendered = [];
  serve();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('drawing a PDF page', () => {
  it('fits a portrait page in a wide, short pane to the height and a landscape page to the width', () => {
    const room = pageRoom(1216, 416);
    expect(room).toEqual({ width: 1200, height: 400 });
    expect(fitScale({ width: 600, height: 800 }, room, 1)).toBeCloseTo(0.5);
    expect(fitScale({ width: 800, height: 600 }, pageRoom(816, 1016), 1)).toBeCloseTo(1);
    expect(fitScale({ width: 800, height: 600 }, pageRoom(816, 1016), 2)).toBeCloseTo(2);
    expect(pageRoom(null, 0)).toEqual({ width: 660, height: 800 });
  });

  it('caps the canvas at 33,554,432 pixels and the pixel ratio at 3', () => {
    expect(canvasSize(800, 600, 2)).toEqual({ ratio: 2, width: 1600, height: 1200 });
    expect(canvasSize(100, 100, 8).ratio).toBe(3);
    const big = canvasSize(6000, 8000, 2);
    expect(big.width * big.height).toBeLessThanOrEqual(33_554_432);
    expect(big.ratio).toBeLessThan(1);
  });

  it('boxes the text items that hold a query word, else the OCR boxes of the page', () => {
    const items = [
      { str: 'Quarterly Budget', transform: [1, 0, 0, 1, 50, 700], width: 120, height: 12 },
      { str: 'other words', transform: [1, 0, 0, 1, 50, 680], width: 80, height: 12 },
    ];
    expect(textItemBoxes(items, ['budget'], 400, 0.5)).toEqual([{ x: 25, y: 44, width: 60, height: 8 }]);
    const ocr = [
      { page: 1, text: 'SCANTWO', x: 0.1, y: 0.2, width: 0.3, height: 0.05 },
      { page: 0, text: 'SCANTWO', x: 0.5, y: 0.5, width: 0.1, height: 0.1 },
    ];
    expect(ocrBoxes(ocr, 2, ['scantwo'], 600, 800)).toEqual([{ x: 60, y: 160, width: 180, height: 40 }]);
  });

  it.each([
    [{ name: 'HTTPError', message: '403 Forbidden' }, "Vantorel can't read this file. It may have moved, or another app may be holding it open."],
    [{ name: 'Error', message: 'Permission denied' }, "Vantorel can't read this file. It may have moved, or another app may be holding it open."],
    [{ name: 'HTTPError', message: '404 Not Found' }, 'This file is no longer at the indexed location. It was probably moved or deleted.'],
    [{ name: 'InvalidPDFException', message: 'Invalid PDF structure.' }, 'Load failed: InvalidPDFException Invalid PDF structure.'],
  ])('%j reads as its sentence', (error, text) => expect(pdfLoadErrorText(error, false)).toBe(text));

  it('shows page 10 of 10 for a jump to page 12, with the query highlighted', async () => {
    backend.answer('get_ocr_words', []);
    pdf.items = [{ str: 'the budget', transform: [1, 0, 0, 1, 10, 10], width: 40, height: 10 }];
    const view = render(<PdfPreview filePath="/d/a.pdf" fileId={1} query="budget" initialPage={3} />);
    await act(async () => flush(20));
    expect(screen.getByText('Page 3 of 10')).toBeTruthy();
    expect(document.querySelectorAll('[data-vn-pdf-highlight]')).toHaveLength(1);
    expect(pdf.getDocument).toHaveBeenCalledWith(expect.objectContaining({ isEvalSupported: false, cMapPacked: true }));
    view.rerender(<PdfPreview filePath="/d/a.pdf" fileId={1} query="budget" initialPage={3} goToPage={12} jumpNonce={1} />);
    await act(async () => flush(20));
    expect(screen.getByText('Page 10 of 10')).toBeTruthy();
    expect(pdf.rendered.at(-1)).toBe(10);
  });

  it('highlights the OCR boxes of a scanned page without a text layer', async () => {
    backend.answer('get_ocr_words', [{ page: 1, text: 'SCANTWO', x: 0.1, y: 0.1, width: 0.2, height: 0.05 }]);
    render(<PdfPreview filePath="/d/scan.pdf" fileId={2} query="scantwo" initialPage={2} />);
    await act(async () => flush(20));
    expect(document.querySelectorAll('[data-vn-pdf-highlight]')).toHaveLength(1);
  });

  it('stays quiet when the file changes while a page of the old one is drawn', async () => {
    backend.answer('get_ocr_words', []);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    let reject: (e: Error) => void = () => {};
    pdf.pageHook = () => new Promise<never>((_, r) => (reject = r));
    const view = render(<PdfPreview filePath="/d/a.pdf" fileId={1} query="" />);
    await act(async () => flush(20));
    pdf.pageHook = null;
    view.rerender(<PdfPreview filePath="/d/b.pdf" fileId={2} query="" />);
    await act(async () => flush(20));
    // The first document is closed under its draw, as the renderer's worker does.
    reject(new Error('Transport destroyed'));
    await act(async () => flush(20));
    expect(errors).not.toHaveBeenCalled();
    expect(screen.queryByText(/Render failed/)).toBeNull();
    expect(screen.getByText('Page 1 of 10')).toBeTruthy();
  });

  it('says why a file cannot be shown', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    backend.answer('get_ocr_words', []);
    serve({ status: 404 });
    render(<PdfPreview filePath="/gone.pdf" fileId={3} query="" />);
    await act(async () => flush(20));
    expect(screen.getByText("Couldn't display this PDF")).toBeTruthy();
    expect(screen.getByText('This file is no longer at the indexed location. It was probably moved or deleted.')).toBeTruthy();
  });
});

describe('the sheet grid', () => {
  it.each([
    [10, 79],
    [100, 460],
    [2, 40],
    [0, 96],
    [null, 96],
  ])('a column %s characters wide is %i pixels', (chars, px) => expect(columnWidth(chars)).toBe(px));

  it.each([
    [0, 'A'],
    [25, 'Z'],
    [26, 'AA'],
    [27, 'AB'],
    [701, 'ZZ'],
    [702, 'AAA'],
  ])('column %i is %s', (i, name) => expect(columnName(i)).toBe(name));

  it('draws the rows in view plus a few, at most 250', () => {
    expect(visibleRows(0, 480, 24, 24, 100_000)).toEqual({ first: 0, last: 25 });
    expect(visibleRows(24 + 1000 * 24, 480, 24, 24, 100_000)).toEqual({ first: 994, last: 1026 });
    expect(visibleRows(0, 100_000, 24, 24, 100_000).last).toBe(250);
    expect(visibleRows(0, 480, 24, 24, 10)).toEqual({ first: 0, last: 10 });
  });

  it('reads again from 150 rows above the first row in view once the view leaves the loaded rows', () => {
    expect(rereadStart(49_994, 50_026, 0, 600, 100_000)).toBe(49_844);
    expect(rereadStart(10, 40, 0, 600, 100_000)).toBeNull();
    expect(rereadStart(100, 130, 200, 600, 100_000)).toBe(0);
    expect(rereadStart(550, 610, 0, 600, 600)).toBeNull();
  });

  it('empties the cells a merge covers, except merges of more than 20,000 cells', () => {
    const covered = coveredCells([
      { r: 0, c: 0, rs: 2, cs: 2 },
      { r: 10, c: 0, rs: 20_001, cs: 1 },
    ]);
    expect([...covered].sort()).toEqual(['0:1', '1:0', '1:1']);
  });

  it('reads the window 150 rows above the view after a scroll to row 50,000 of 100,000', async () => {
    const window = (rowStart: number) => ({
      sheet_names: ['Data', 'Totals'],
      sheet_index: 0,
      total_rows: 100_000,
      total_cols: 3,
      row_start: rowStart,
      rows: Array.from({ length: 600 }, (_, i) => [{ v: `r${rowStart + i}` }, { v: 'x' }, { v: 'y' }]),
      merges: [{ r: 0, c: 0, rs: 1, cs: 2 }],
      col_widths: [10, null, 100],
    });
    backend.answer('read_sheet_window', ({ rowStart }) => window(rowStart));
    render(<SpreadsheetPreview filePath="/d/big.xlsx" fallback={<p>fallback</p>} />);
    expect(screen.getByText('Loading spreadsheet…')).toBeTruthy();
    await act(async () => flush());
    expect(screen.getByText('100,000 rows × 3 cols')).toBeTruthy();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Data', 'Totals']);
    expect(document.querySelector('[data-vn-sheet-merge]')?.textContent).toBe('r0');
    const grid = document.querySelector('[data-vn-sheet-grid]') as HTMLElement;
    grid.scrollTop = 24 + 50_000 * 24;
    fireEvent.scroll(grid);
    await act(async () => flush());
    expect(backend.callsOf('read_sheet_window').at(-1)).toEqual({ path: '/d/big.xlsx', sheetIndex: 0, rowStart: 49_844, rowCount: 600 });
    expect(screen.getByText('r50000')).toBeTruthy();
  });

  it('shows the fallback when the window cannot be read', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    backend.fail('read_sheet_window', 'unsupported workbook');
    render(<SpreadsheetPreview filePath="/d/odd.xls" fallback={<p>fallback table</p>} />);
    await act(async () => flush());
    expect(screen.getByText('fallback table')).toBeTruthy();
  });
});

describe('slides and Word files', () => {
  it('reads each paragraph of a slide, decodes entities and drops empty paragraphs', () => {
    const xml = '<p:sld><a:p><a:r><a:t>Q&amp;A &lt;today&gt;</a:t></a:r><a:r><a:t> &#x1F600;&#1114112;</a:t></a:r></a:p><a:pPr/><a:p><a:r><a:t>  </a:t></a:r></a:p><a:p><a:t>Second</a:t></a:p></p:sld>';
    expect(slideText(xml)).toBe('Q&A <today> 😀\uFFFD\nSecond');
    expect(slideEntries(['ppt/slides/slide10.xml', 'ppt/slides/slide2.xml', 'ppt/slides/_rels/slide1.xml.rels', 'ppt/slides/slide1.xml'])).toEqual([
      'ppt/slides/slide1.xml',
      'ppt/slides/slide2.xml',
      'ppt/slides/slide10.xml',
    ]);
  });

  it('shows each slide, one without text saying so', async () => {
    zip.files = {
      'ppt/slides/slide1.xml': '<a:p><a:t>Opening budget slide</a:t></a:p>',
      'ppt/slides/slide2.xml': '<a:p><a:t>Middle</a:t></a:p>',
      'ppt/slides/slide3.xml': '<p:sld/>',
    };
    render(<SlidesPreview filePath="/d/deck.pptx" query="budget" fallback={<p>fallback</p>} />);
    await act(async () => flush(10));
    expect(screen.getByText('3 slides')).toBeTruthy();
    expect(screen.getByText('(no text on this slide)')).toBeTruthy();
    expect(document.querySelector('[data-vn-term]')?.textContent).toBe('budget');
  });

  it.each([
    ['a presentation over 25 MiB', () => render(<SlidesPreview filePath="/d/huge.pptx" query="" fallback={<p>fallback</p>} />), { bytes: 26 * 1024 * 1024 }],
    ['a Word file over 12 MiB', () => render(<DocxPreview filePath="/d/huge.docx" fallback={<p>fallback</p>} />), { size: 13 * 1024 * 1024 }],
  ])('%s falls back to the indexed text', async (_name, show, body) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    zip.files = { 'ppt/slides/slide1.xml': '<a:p><a:t>x</a:t></a:p>' };
    serve(body);
    show();
    await act(async () => flush(10));
    expect(screen.getByText('fallback')).toBeTruthy();
    expect(docx.renderAsync).not.toHaveBeenCalled();
  });

  it('renders a Word file with inert links', async () => {
    docx.renderAsync.mockImplementation(async (_blob: unknown, host: HTMLElement) => {
      host.innerHTML = '<section><a href="https://example.com/x" target="_blank">link</a><iframe></iframe></section>';
    });
    render(<DocxPreview filePath="/d/a.docx" fallback={<p>fallback</p>} />);
    await act(async () => flush(10));
    const link = screen.getByText('link');
    expect([link.getAttribute('href'), link.getAttribute('title')]).toEqual([null, 'https://example.com/x']);
    expect(document.querySelector('iframe')).toBeNull();
    expect(docx.renderAsync.mock.calls[0][3]).toMatchObject({ className: 'docx', inWrapper: true, ignoreFonts: true, breakPages: true, ignoreLastRenderedPageBreak: true, renderAltChunks: false });
  });

  it('cuts the indexed text of an old presentation at its slide markers', () => {
    const text = '\uFEFF<<PAGE_BREAK:slide:1>>\uFEFFFirst budget\uFEFF<<PAGE_BREAK:slide:2>>\uFEFF  \uFEFF<<PAGE_BREAK:slide:3>>\uFEFFThird';
    render(<OfficePreview filePath="/d/old.ppt" text={text} ext="ppt" query="budget" fileId={4} />);
    expect(screen.getAllByRole('heading').map((h) => h.textContent)).toEqual(['Slide 1', 'Slide 2']);
    expect(screen.getByText('Third')).toBeTruthy();
  });
});
