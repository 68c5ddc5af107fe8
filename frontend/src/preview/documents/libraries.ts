// The preview libraries, each loaded on first use only and kept for the page: the PDF
// renderer (its parser runs in one worker for every document, from the bundle's own worker
// file), the Word renderer and the ZIP reader. The PDF renderer's standard fonts, character
// maps and image decoders are part of the built pages and are handed over by address, so it
// never reaches the network. A failed load is forgotten, so the next preview tries again.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

type PdfLib = typeof import('pdfjs-dist');
type DocxLib = typeof import('docx-preview');
/** The ZIP reader's constructor (`loadAsync` reads an archive). */
export type Zip = { loadAsync(data: ArrayBuffer): Promise<ZipArchive> };
export interface ZipArchive {
  files: Record<string, unknown>;
  file(name: string): { async(type: 'string'): Promise<string> } | null;
}

let pdf: Promise<PdfLib> | null = null;
// The one parser worker, handed to every document: a document's end must not end it (the
// renderer ends a worker it made itself, also one made over the shared port).
let pdfWorker: InstanceType<PdfLib['PDFWorker']> | null = null;
let docx: Promise<DocxLib> | null = null;
let zip: Promise<Zip> | null = null;

function once<T>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, load: () => Promise<T>): Promise<T> {
  let p = get();
  if (!p) {
    p = load();
    p.catch(() => set(null));
    set(p);
  }
  return p;
}

export function loadPdfjs(): Promise<PdfLib> {
  return once(
    () => pdf,
    (p) => (pdf = p),
    async () => {
      const lib = await import('pdfjs-dist');
      // One worker for every document of the page.
      if (!pdfWorker) {
        // The renderer's declarations type the port as always empty; it takes a Worker.
        const options = { port: new Worker(workerUrl, { type: 'module' }) } as unknown as ConstructorParameters<PdfLib['PDFWorker']>[0];
        pdfWorker = new lib.PDFWorker(options);
      }
      return lib;
    },
  );
}

export function loadDocxPreview(): Promise<DocxLib> {
  return once(
    () => docx,
    (p) => (docx = p),
    () => import('docx-preview'),
  );
}

export function loadJszip(): Promise<Zip> {
  return once(
    () => zip,
    (p) => (zip = p),
    async () => {
      const lib = (await import('jszip')) as unknown as { default?: Zip } & Zip;
      return lib.default ?? lib;
    },
  );
}

/** The addresses of the PDF renderer's built-in data, under the page's own origin. */
export function pdfDataUrls(base: string = document.baseURI) {
  const at = (dir: string) => new URL(`pdfjs/${dir}/`, base).href;
  return {
    cMapUrl: at('cmaps'),
    cMapPacked: true,
    standardFontDataUrl: at('standard_fonts'),
    wasmUrl: at('wasm'),
    iccUrl: at('iccs'),
  };
}

/** The parser worker every document uses; set once `loadPdfjs` resolved. */
export function sharedPdfWorker(): InstanceType<PdfLib['PDFWorker']> | null {
  return pdfWorker;
}

/** Forgets the loaded libraries (unit tests). */
export function resetLibraries(): void {
  pdf = docx = zip = null;
  pdfWorker = null;
}
