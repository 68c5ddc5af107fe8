import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../backend';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { AiSummaryCard, PAUSED_TEXT, resetDismissedSummaries } from './AiSummaryCard';
import { metadataChips } from './metadataChips';
import { PreviewGuard } from './PreviewGuard';
import { PreviewPane, resetLlmWarmed } from './PreviewPane';
import { previewerKind, textBlocks } from './previewRules';
import { TextPreview } from './TextPreview';

// The PDF previewer stands in as a record of the page and jump it was handed.
const pdfProps: Array<{ goToPage: number | null | undefined; jumpNonce: number | undefined }> = [];
vi.mock('./documents/PdfPreview', () => ({
  PdfPreview: (p: { goToPage?: number | null; jumpNonce?: number }) => {
    pdfProps.push({ goToPage: p.goToPage, jumpNonce: p.jumpNonce });
    return <div data-testid="pdf">page {p.goToPage}</div>;
  },
}));

const files = new Map<string, Uint8Array<ArrayBuffer> | string>();
const fetches: Array<{ path: string; range: string | null }> = [];
function serveFiles() {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: { headers?: Record<string, string> }) => {
      const path = decodeURIComponent(url.replace('vantorel://asset/', ''));
      fetches.push({ path, range: init?.headers?.Range ?? null });
      const body = files.get(path);
      if (body === undefined) return new Response('not found', { status: 404 });
      return new Response(body, { status: init?.headers?.Range ? 206 : 200 });
    }),
  );
}

function row(patch: Partial<SearchResult> = {}): SearchResult {
  return {
    file_id: 1,
    file_path: '/docs/report.txt',
    filename: 'report.txt',
    extension: 'txt',
    chunk_text: 'the quarterly budget passage',
    score: 1,
    match_type: 'content',
    matching_chunk_count: 1,
    size_bytes: 2048,
    modified_at: '2024-03-05T10:00:00Z',
    ...patch,
  };
}

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend()
    .install()
    .answer('ensure_llm_loaded', null)
    .answer('get_file_metadata', { metadata: null })
    .answer('get_file_chunks', [])
    .answer('summarize_file', 'A summary.');
  files.clear();
  fetches.length = 0;
  pdfProps.length = 0;
  serveFiles();
  resetLlmWarmed();
  resetDismissedSummaries();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const pane = (result: SearchResult, query = 'budget') =>
  renderWithStore(<PreviewPane result={result} query={query} summariesEnabled={false} indexingActive={false} />);

describe('previewer by extension', () => {
  it.each([
    ['MD', 'markdown'],
    ['gz', 'universal'],
    ['tiff', 'image-exotic'],
    ['png', 'image'],
    ['mkv', 'video-ext'],
    ['wma', 'audio-ext'],
    ['Dockerfile', 'code'],
    ['xlsx', 'office'],
  ])('%s → %s', (ext, kind) => expect(previewerKind(ext)).toBe(kind));

  it('renders notes.MD as Markdown, links inert and images as text', async () => {
    files.set('/n/notes.MD', '# Title\n\nSee [site](https://example.com) ![a cat](cat.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n');
    const { container } = pane(row({ file_path: '/n/notes.MD', filename: 'notes.MD', extension: 'MD' }));
    // The Markdown previewer is a chunk of its own, loaded on first use.
    await waitFor(() => expect(container.querySelector('[data-vn-markdown-rendered] h1')?.textContent).toBe('Title'), { timeout: 5000 });
    expect(container.querySelector('a')).toBeNull();
    expect(container.querySelector('[data-vn-md-link]')?.getAttribute('title')).toBe('https://example.com');
    expect(container.textContent).toContain('[image: a cat]');
    expect(container.querySelector('[data-vn-table-scroll] table')).not.toBeNull();
    fireEvent.click(screen.getByText('raw'));
    expect(container.querySelector('pre')?.textContent).toContain('# Title');
  });

  it('colours code through the highlighter, whose escaped output is the only markup', async () => {
    files.set('/c/app.js', 'const html = "<img src=x onerror=alert(1)>";\nfunction budget() {}');
    const { container } = pane(row({ file_path: '/c/app.js', filename: 'app.js', extension: 'js', chunk_text: 'function budget() {}' }));
    await waitFor(() => expect(container.querySelector('[data-vn-code-header]')?.textContent).toBe('2 lines · javascript'), { timeout: 5000 });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('code.hljs, pre.hljs code')?.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(container.querySelector('.hljs-keyword')?.textContent).toBe('const');
  });

  it('probes archive.tar.gz, finds binary data and shows the gz card', async () => {
    files.set('/a/archive.tar.gz', new Uint8Array([0x1f, 0x8b, 0, 1, 2]));
    const { container } = pane(row({ file_path: '/a/archive.tar.gz', filename: 'archive.tar.gz', extension: 'gz', chunk_text: '' }));
    await waitFor(() => expect(container.textContent).toContain('No inline preview for .gz files'));
    expect(fetches).toEqual([{ path: '/a/archive.tar.gz', range: 'bytes=0-511999' }]);
  });

  it('tries the exotic thumbnail first for tiff, and falls back to the passage unprobed', async () => {
    backend.fail('generate_exotic_thumbnail', 'no decoder');
    const { container } = pane(row({ file_path: '/p/scan.tiff', filename: 'scan.tiff', extension: 'tiff', chunk_text: 'scanned budget page' }));
    expect(container.textContent).toContain('Preparing preview…');
    await waitFor(() => expect(container.querySelector('[data-vn-text-preview]')?.textContent).toBe('scanned budget page'));
    expect(backend.callsOf('generate_exotic_thumbnail')).toEqual([{ path: '/p/scan.tiff' }]);
    expect(fetches).toEqual([]);
  });

  it('shows a mkv passage without probing', async () => {
    const { container } = pane(row({ file_path: '/v/clip.mkv', filename: 'clip.mkv', extension: 'mkv', chunk_text: 'clip transcript' }));
    await flush();
    expect(container.querySelector('[data-vn-text-preview]')?.textContent).toBe('clip transcript');
    expect(fetches).toEqual([]);
  });

  it('plays a clip from a blob: address of the bytes read through the asset protocol, released when the pane goes', async () => {
    files.set('/v/clip.webm', new Uint8Array([0x1a, 0x45, 0xdf, 0xa3]));
    const made: Blob[] = [];
    const revoked: string[] = [];
    // jsdom has no blob: addresses; these stand in for the page's.
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = (b: Blob) => (made.push(b), `blob:vn/${made.length}`);
    URL.revokeObjectURL = (u: string) => void revoked.push(u);
    try {
      const view = pane(row({ file_path: '/v/clip.webm', filename: 'clip.webm', extension: 'webm', chunk_text: '' }));
      expect(view.container.querySelector('[data-vn-media-loading]')?.textContent).toBe('Loading video…');
      await waitFor(() => expect(view.container.querySelector('video')?.getAttribute('src')).toBe('blob:vn/1'));
      expect(made[0].size).toBe(4);
      view.unmount();
      expect(revoked).toEqual(['blob:vn/1']);
    } finally {
      Object.assign(URL, { createObjectURL, revokeObjectURL });
    }
  });

  it('reads no clip over the media bound and says so', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('x', { status: 200, headers: { 'Content-Length': String(300 * 1024 * 1024) } })));
    const { container } = pane(row({ file_path: '/v/film.mp4', filename: 'film.mp4', extension: 'mp4', chunk_text: '' }));
    await waitFor(() => expect(container.querySelector('[data-vn-media-unplayable]')?.textContent).toContain('This video is too large to preview here.'));
    expect(container.querySelector('video')).toBeNull();
  });

  it('marks the passage inside the probed text', async () => {
    files.set('/docs/report.txt', 'Intro line.\nthe quarterly budget passage grew by a lot\nOutro.');
    const { container } = pane(row({ chunk_text: 'the quarterly budget passage grew' }));
    const marked = () => [...container.querySelectorAll('[data-vn-passage]')].map((e) => e.textContent).join('');
    await waitFor(() => expect(marked()).toBe('the quarterly budget passage grew'));
    expect(container.querySelector('[data-vn-term]')?.textContent).toBe('budget');
  });

  it('decodes invalid UTF-8 with replacements and reads at most the probe size', async () => {
    const big = new Uint8Array(600_000).fill(0x61);
    big[0] = 0xff;
    files.set('/docs/report.txt', big);
    const { container } = pane(row());
    await waitFor(() => expect(container.querySelector('[data-vn-text-preview]')).not.toBeNull());
    const text = container.querySelector('[data-vn-text-preview]')?.textContent ?? '';
    expect(text.startsWith('\uFFFD')).toBe(true);
    expect(text.length).toBe(512_000);
  });

  it('runs a crashing previewer in the guard and shows the universal preview', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    files.set('/docs/x.txt', 'probed text');
    const Boom = () => {
      throw new Error('boom');
    };
    const { container } = renderWithStore(
      <PreviewGuard fallback={<TextPreview filePath="/docs/x.txt" ext="txt" query="" passage="" probe />}>
        <Boom />
      </PreviewGuard>,
    );
    await waitFor(() => expect(container.textContent).toBe('probed text'));
    expect(error.mock.calls.some((c) => c[0] === '[preview] renderer crashed, using universal fallback:')).toBe(true);
  });
});

describe('text blocks', () => {
  const plain = (text: string) => ({ text, term: false, passage: false });
  const lines = (n: number, width = 9) => Array.from({ length: n }, (_, i) => `${String(i).padStart(width - 1, '0')}\n`).join('');
  it.each([
    ['short text, one block', [plain('one line\ntwo')], 4000, 1],
    ['no line break, one block however long', [plain('x'.repeat(20_000))], 4000, 1],
    ['cut after the line that reaches the size', [plain(lines(100))], 100, 9],
    ['a line without its break ends the last block', [plain(lines(20) + 'tail')], 90, 3],
  ])('%s', (_name, pieces, size, count) => {
    const blocks = textBlocks(pieces, size);
    expect(blocks).toHaveLength(count);
    expect(blocks.map((b) => b.pieces.map((p) => p.text).join('')).join('')).toBe(pieces.map((p) => p.text).join(''));
    for (const b of blocks.slice(0, -1)) {
      const text = b.pieces.map((p) => p.text).join('');
      expect(text.endsWith('\n')).toBe(true);
      expect(text.length).toBeGreaterThanOrEqual(size);
      expect(b.lines).toBe(text.split('\n').length - 1);
    }
  });

  it('never splits a marked piece, even one holding line breaks', () => {
    const passage = { text: 'passage\nover\nlines\n', term: false, passage: true };
    const term = { text: 'budget', term: true, passage: false };
    const blocks = textBlocks([plain(lines(5)), passage, plain(lines(5)), term, plain(lines(5))], 20);
    const marked = blocks.flatMap((b) => b.pieces.filter((p) => p.term || p.passage));
    expect(marked).toEqual([passage, term]);
    expect(blocks.length).toBeGreaterThan(3);
  });

  it('draws a long probed text in blocks whose text is the file', async () => {
    const text = lines(2000, 20);
    files.set('/docs/long.txt', text);
    const { container } = renderWithStore(<TextPreview filePath="/docs/long.txt" ext="txt" query="" passage="" probe />);
    await waitFor(() => expect(container.querySelector('[data-vn-text-preview]')).not.toBeNull());
    expect(container.querySelectorAll('[data-vn-text-block]').length).toBe(Math.ceil(text.length / 4000));
    expect(container.querySelector('[data-vn-text-preview]')?.textContent).toBe(text);
  });
});

describe('matches', () => {
  const chunks = [
    { text: 'budget on seven', source_location: '{"type":"page","value":7}' },
    { text: 'unrelated words', source_location: '{"type":"page","value":3}' },
    { text: 'budget first on two', source_location: '{"type":"page","value":2}' },
    { text: 'budget again on two', source_location: '{"type":"page","value":2}' },
  ];
  const pdf = (patch: Partial<SearchResult> = {}) =>
    row({ file_path: '/d/a.pdf', filename: 'a.pdf', extension: 'pdf', matching_chunk_count: 3, ...patch });

  it('groups pages 7, 2, 2 and labels the pill "Page 2 · 1/3"', async () => {
    backend.answer('get_file_chunks', chunks);
    const { container } = pane(pdf());
    const pill = () => container.querySelector('[data-vn-match-pill]') as HTMLElement;
    await waitFor(() => expect(pill().textContent).toBe('Page 2 · 1/3'));
    fireEvent.click(screen.getByTitle('All matches'));
    const list = container.querySelector('[data-vn-all-matches]') as HTMLElement;
    expect([...list.children].map((g) => [g.firstElementChild?.textContent, g.querySelectorAll('button').length])).toEqual([
      ['Page 2', 2],
      ['Page 7', 1],
    ]);
    fireEvent.click(container.querySelector('[data-vn-next-match]') as HTMLElement);
    expect(pill().textContent).toBe('Page 2 · 2/3');
    fireEvent.click(container.querySelector('[data-vn-next-match]') as HTMLElement);
    expect(pill().textContent).toBe('Page 7 · 3/3');
    expect((container.querySelector('[data-vn-next-match]') as HTMLButtonElement).disabled).toBe(true);
  });

  it('jumps again each time the pill is pressed', async () => {
    backend.answer('get_file_chunks', chunks);
    const { container } = pane(pdf());
    await waitFor(() => expect(container.querySelector('[data-vn-match-pill]')?.textContent).toBe('Page 2 · 1/3'));
    const before = pdfProps[pdfProps.length - 1].jumpNonce ?? 0;
    fireEvent.click(container.querySelector('[data-vn-match-pill]') as HTMLElement);
    fireEvent.click(container.querySelector('[data-vn-match-pill]') as HTMLElement);
    const last = pdfProps[pdfProps.length - 1];
    expect(last).toEqual({ goToPage: 2, jumpNonce: before + 2 });
  });

  it('a new file starts from its own first match with the list closed', async () => {
    backend.answer('get_file_chunks', chunks);
    const { container, rerender } = pane(pdf());
    await waitFor(() => expect(container.querySelector('[data-vn-match-pill]')?.textContent).toBe('Page 2 · 1/3'));
    fireEvent.click(container.querySelector('[data-vn-next-match]') as HTMLElement);
    fireEvent.click(screen.getByTitle('All matches'));
    backend.answer('get_file_chunks', []);
    rerender(
      <PreviewPane
        result={pdf({ file_id: 2, file_path: '/d/b.pdf', chunk_text: 'b text', source_location: '{"type":"page","value":4}' })}
        query="budget"
        summariesEnabled={false}
        indexingActive={false}
      />,
    );
    await waitFor(() => expect(container.querySelector('[data-vn-match-pill]')?.textContent).toBe('Page 4'));
    expect(container.querySelector('[data-vn-all-matches]')).toBeNull();
  });

  it('keeps every chunk when the query has no word of three letters, and uses "Match n" without pages', async () => {
    backend.answer('get_file_chunks', [
      { text: 'one', source_location: null },
      { text: 'two', source_location: null },
    ]);
    const { container } = pane(row({ matching_chunk_count: 2 }), 'to be');
    await waitFor(() => expect(container.querySelector('[data-vn-match-pill]')?.textContent).toBe('Match 1 · 1/2'));
    expect(container.querySelector('[data-vn-match-pill]')?.getAttribute('title')).toBe('Go to this match');
  });
});

describe('summary card', () => {
  const doc = row({ file_id: 9, filename: 'plan.txt', file_path: '/docs/plan.txt' });
  function card(result: SearchResult, props: { indexingActive?: boolean; aiModeBlockedReason?: string | null; summariesEnabled?: boolean } = {}, profile = 'balanced') {
    const view = renderWithStore(
      <AiSummaryCard
        result={result}
        summariesEnabled={props.summariesEnabled ?? true}
        indexingActive={props.indexingActive ?? false}
        aiModeBlockedReason={props.aiModeBlockedReason ?? null}
      />,
      { performance: { profile, features: {} } },
    );
    const rerender = (p: typeof props) =>
      view.rerender(
        <AiSummaryCard
          result={result}
          summariesEnabled={p.summariesEnabled ?? true}
          indexingActive={p.indexingActive ?? false}
          aiModeBlockedReason={p.aiModeBlockedReason ?? null}
        />,
      );
    return { ...view, rerender };
  }
  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };
  beforeEach(() => vi.useFakeTimers());

  it('waits 300 ms, then shows "generating…" and the answer', async () => {
    const answer = deferred<string>();
    backend.answer('summarize_file', () => answer.promise);
    const { container } = card(doc);
    await advance(299);
    expect(backend.callsOf('summarize_file')).toHaveLength(0);
    await advance(1);
    expect(container.textContent).toContain('generating…');
    expect(backend.callsOf('summarize_file')).toEqual([{ fileId: 9, forceRegenerate: false }]);
    await act(async () => answer.resolve('  The plan for Q3.  '));
    expect(container.querySelector('[data-vn-summary-text]')?.textContent).toBe('The plan for Q3.');
  });

  it('retries "cancelled" after 1, 3 and 8 s and gives up on the fourth', async () => {
    backend.fail('summarize_file', 'cancelled');
    const { container } = card(doc);
    await advance(300);
    for (const wait of [1000, 3000, 8000]) {
      const before = backend.callsOf('summarize_file').length;
      await advance(wait - 1);
      expect(backend.callsOf('summarize_file')).toHaveLength(before);
      await advance(1);
      expect(backend.callsOf('summarize_file')).toHaveLength(before + 1);
    }
    await advance(60_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(4);
    expect(container.querySelector('[data-vn-summary-card]')).toBeNull();
  });

  it('a "cancelled" while indexing waits for indexing to end', async () => {
    backend.failOnce('summarize_file', 'cancelled');
    const { container, rerender } = card(doc, { indexingActive: true });
    await advance(300);
    await advance(30_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(1);
    rerender({ indexingActive: false });
    await advance(0);
    expect(backend.callsOf('summarize_file')).toHaveLength(2);
    expect(container.textContent).toContain('A summary.');
  });

  it('repeats a stalled request twice, restarted by progress, then gives up', async () => {
    backend.hang('summarize_file');
    const { container } = card(doc);
    await advance(300);
    await advance(100_000);
    backend.emit('summary-progress', { file_id: 9, phase: 'loading' });
    backend.emit('summary-progress', { file_id: 8, phase: 'loading' });
    await advance(100_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(1);
    await advance(20_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(2);
    await advance(120_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(3);
    expect(container.textContent).toContain('generating…');
    await advance(120_000);
    expect(backend.callsOf('summarize_file')).toHaveLength(3);
    expect(container.querySelector('[data-vn-summary-card]')).toBeNull();
  });

  it.each([
    ['mode_blocked: gaming', PAUSED_TEXT],
    ['ai_disabled', null],
    ['model crashed', null],
  ])('the error %s', async (error, shown) => {
    backend.fail('summarize_file', error);
    const { container } = card(doc);
    await advance(300);
    expect(container.querySelector('[data-vn-summary-text]')?.textContent ?? null).toBe(shown);
  });

  it('in a blocking mode shows the paused text at once and asks nothing, and resumes when the mode ends', async () => {
    const { container, rerender } = card(doc, { aiModeBlockedReason: 'performance' });
    expect(container.textContent).toContain(PAUSED_TEXT);
    await advance(1000);
    expect(backend.callsOf('summarize_file')).toHaveLength(0);
    rerender({ aiModeBlockedReason: null });
    await advance(300);
    expect(backend.callsOf('summarize_file')).toHaveLength(1);
  });

  it('takes an image caption from its indexed text without asking', async () => {
    backend.answer('caption_image', 'unused');
    const { container } = card(row({ file_id: 3, filename: 'bike.jpg', extension: 'jpg', chunk_text: 'AI description: A red bicycle\nImage: bike.jpg' }));
    await advance(1000);
    expect(container.querySelector('[data-vn-summary-text]')?.textContent).toBe('A red bicycle');
    expect(container.textContent).toContain('AI Caption');
    expect(backend.callsOf('caption_image')).toHaveLength(0);
  });

  it('asks for a caption when the image has none', async () => {
    backend.answer('caption_image', 'A dog on a beach');
    const { container } = card(row({ file_id: 4, filename: 'dog.png', extension: 'png', chunk_text: 'Image: dog.png' }));
    await advance(300);
    expect(backend.callsOf('caption_image')).toEqual([{ fileId: 4, forceRegenerate: false }]);
    expect(container.querySelector('[data-vn-summary-text]')?.textContent).toBe('A dog on a beach');
  });

  it.each([
    ['a minified bundle', row({ filename: 'app.min.js', extension: 'js', file_path: '/p/app.min.js' }), 'balanced'],
    ['a file under node_modules', row({ file_path: 'C:\\p\\node_modules\\x\\readme.txt' }), 'balanced'],
    ['a video', row({ filename: 'a.mp4', extension: 'mp4' }), 'balanced'],
    ['the lite profile', doc, 'lite'],
  ])('skips %s', async (_name, result, profile) => {
    const { container } = card(result, {}, profile);
    await advance(1000);
    expect(container.querySelector('[data-vn-summary-card]')).toBeNull();
    expect(backend.callsOf('summarize_file')).toHaveLength(0);
  });

  it('drops the answer of a file no longer shown', async () => {
    const answer = deferred<string>();
    backend.answer('summarize_file', () => answer.promise);
    const { container, unmount } = card(doc);
    await advance(300);
    unmount();
    await act(async () => answer.resolve('late'));
    expect(container.textContent).not.toContain('late');
  });

  it('stays dismissed for the file until the page reloads', async () => {
    const first = card(doc);
    await advance(300);
    fireEvent.click(screen.getByTitle('Dismiss'));
    expect(first.container.querySelector('[data-vn-summary-card]')).toBeNull();
    first.unmount();
    const second = card(doc);
    await advance(300);
    expect(second.container.querySelector('[data-vn-summary-card]')).toBeNull();
  });
});

describe('metadata chips', () => {
  it('lists the stored facts in order, skipping empty and zero values', () => {
    const chips = metadataChips(
      {
        dimensions: { width: 4000, height: 3000 },
        camera: 'X100',
        lens: '',
        iso: 200,
        aperture: '0',
        gps: { latitude: 1, longitude: 2 },
        duration_seconds: 3725,
        page_count: 1,
        word_count: 0,
        ocr_pages: 2,
        title: 'Trip',
      },
      '/home/me/Pictures/trip.jpg',
    );
    expect(chips.map((c) => `${c.label}=${c.value}`)).toEqual([
      'Folder=/home/me/Pictures',
      'Dimensions=4000 × 3000',
      'Camera=X100',
      'ISO=ISO 200',
      'Location=GPS tagged',
      'Duration=1:02:05',
      'Pages=1 page',
      'Title=Trip',
      "Pages OCR'd=2 pages OCR'd",
    ]);
    expect(chips[0].title).toBe('Folder: /home/me/Pictures/trip.jpg');
    expect(metadataChips({ width: 10, height: 20, duration_seconds: 65, gps: 'Paris' }, 'x').map((c) => c.value)).toEqual([
      '10 × 20',
      'Paris',
      '1:05',
    ]);
  });
});
