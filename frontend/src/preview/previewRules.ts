// The pure rules of the preview pane: which previewer a file gets, the summary card's skip
// lists and junk test, the caption found in an image's indexed text, the passage text, the
// matches of a file and the navigation labels, and the blocks a long text is drawn in.
// Page script thread.
import { parseSourceLocation, type SourceLocation } from '../backend';
import { queryTerms, type Piece } from '../results/highlight';

export type PreviewerKind =
  | 'image-exotic'
  | 'image'
  | 'pdf'
  | 'office'
  | 'markdown'
  | 'code'
  | 'video'
  | 'video-ext'
  | 'audio'
  | 'audio-ext'
  | 'universal';

const words = (s: string) => new Set(s.split(' '));

// Tested in this order: "tiff" is exotic before it is a plain image.
const KINDS: Array<[PreviewerKind, Set<string>]> = [
  ['image-exotic', words('svg tiff tif heic heif raw cr2 nef arw dng orf rw2 raf psd ai eps xcf')],
  ['image', words('jpg jpeg png gif bmp webp tiff')],
  ['pdf', words('pdf')],
  ['office', words('docx doc xlsx xls csv tsv pptx ppt odt ods odp')],
  ['markdown', words('md markdown mdown mkd mdx')],
  [
    'code',
    words(
      'py js ts tsx jsx mjs cjs rs go java c cpp cc cxx h hpp hh hxx cs m mm html htm css scss less styl json jsonc ' +
        'json5 yaml yml toml sh bash zsh fish bat ps1 sql xml xaml lua rb php swift kt kts scala groovy gradle pl pm r jl ' +
        'dart ex exs erl clj cljs hs elm ml fs vb pas nim zig v cmake make mk makefile dockerfile ini cfg conf config env ' +
        'properties graphql gql proto tf tfvars hcl vue svelte astro diff patch',
    ),
  ],
  ['video', words('mp4 webm ogv m4v')],
  ['video-ext', words('mkv avi mov wmv flv')],
  ['audio', words('mp3 wav m4a aac ogg oga opus flac')],
  ['audio-ext', words('wma')],
];

/** The extension of a file name, lower case, without the dot ("" without one). */
export function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf('.');
  return dot <= 0 ? '' : filename.slice(dot + 1).toLowerCase();
}

export function normaliseExtension(ext: string): string {
  return ext.toLowerCase().replace(/^\./, '');
}

export function previewerKind(ext: string): PreviewerKind {
  const e = normaliseExtension(ext);
  for (const [kind, set] of KINDS) if (set.has(e)) return kind;
  return 'universal';
}

export const IMAGE_EXTENSIONS = words('jpg jpeg png gif bmp webp tiff svg');
const CARD_SKIPPED = words('mp3 wav flac aac ogg wma m4a opus mp4 mkv avi mov wmv webm flv exe dll bin so dylib zip rar 7z tar gz');

const JUNK_ENDINGS = [
  '.lnk', '.url', '.min.js', '.min.css', '.min.map', '.min.js.map', '.min.css.map', '.bundle.js', '.chunk.js', '.js.map',
  '.css.map', '.d.ts',
];
const JUNK_NAMES = new Set(['desktop.ini', 'thumbs.db', '.ds_store']);
const JUNK_FOLDERS = [
  '/node_modules/', '/vendor/', '/dist/', '/build/', '/.next/', '/.nuxt/', '/target/debug/', '/target/release/',
  '/__pycache__/', '/.git/', '/wp-includes/js/dist/', '/wp-includes/blocks/', '/wp-admin/js/', '/wp-content/plugins/',
  '/wp-content/themes/',
];

/** Build output and clutter nobody wants summarised. */
export function isJunkFile(filename: string, path: string): boolean {
  const name = filename.toLowerCase();
  if (JUNK_NAMES.has(name) || JUNK_ENDINGS.some((e) => name.endsWith(e))) return true;
  const p = path.toLowerCase().replace(/\\/g, '/');
  return JUNK_FOLDERS.some((f) => p.includes(f));
}

export function summaryCardSkipped(ext: string): boolean {
  return CARD_SKIPPED.has(normaliseExtension(ext));
}

/** The AI description an image's indexed text carries, up to the next labelled part. */
export function captionFromChunk(chunkText: string, stops: readonly string[] = ['Image:', 'OCR text:', 'Transcript:']): string | null {
  const m = /AI description:/i.exec(chunkText);
  if (!m) return null;
  const rest = chunkText.slice(m.index + m[0].length);
  const stop = new RegExp(`\\s(?:${stops.map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'i').exec(rest);
  return (stop ? rest.slice(0, stop.index) : rest).trim();
}

/** A caption worth showing: three characters or more with a letter or digit. */
export function usableCaption(caption: string | null): caption is string {
  return caption !== null && caption.length >= 3 && /[\p{L}\p{N}]/u.test(caption);
}

/** The indexed passage as plain text: no location markers, no "File: " line. */
export function passageText(chunkText: string): string {
  return chunkText
    .replace(/\uFEFF?<<PAGE_BREAK:[^>]*>>\uFEFF?/g, '')
    .split('\n')
    .filter((l) => !l.startsWith('File: '))
    .join('\n')
    .trim();
}

export interface Match {
  text: string;
  source_location: string | null;
  page: number | null;
}

/** The matching passages of a file from its chunks: those holding a query word of three
 * characters or more (every chunk without such words), sorted by page (none counts as 0). */
export function matchesFromChunks(
  chunks: ReadonlyArray<{ text: string; source_location?: string | null }>,
  query: string,
  fallback: { chunk_text: string; source_location?: string | null },
): Match[] {
  const terms = queryTerms(query).map((t) => t.toLowerCase());
  const kept = chunks.filter((c) => terms.length === 0 || terms.some((t) => c.text.toLowerCase().includes(t)));
  const out = kept.map((c) => ({
    text: c.text,
    source_location: c.source_location ?? null,
    page: parseSourceLocation(c.source_location ?? null)?.value ?? null,
  }));
  out.sort((a, b) => (a.page ?? 0) - (b.page ?? 0));
  if (out.length > 0) return out;
  const source_location = fallback.source_location ?? null;
  return [{ text: fallback.chunk_text, source_location, page: parseSourceLocation(source_location)?.value ?? null }];
}

/** The pill's label: the location, else the match number; then the position among several. */
export function pillLabel(location: SourceLocation | null, index: number, count: number): string {
  let label: string;
  if (!location) label = `Match ${index + 1}`;
  else if (location.type === 'page') label = `Page ${location.value}`;
  else if (location.type === 'slide') label = `Slide ${location.value}`;
  else if (location.type === 'sheet') label = `Sheet ${location.value}`;
  else label = `${location.type} ${location.value}`;
  return count > 1 ? `${label} · ${index + 1}/${count}` : label;
}

export interface MatchGroup {
  heading: string | null;
  entries: Array<{ index: number; label: string }>;
}

/** The list of all matches: one group of "Match n" entries without pages, else one group per
 * run of equal pages. */
export function matchGroups(matches: readonly Match[]): MatchGroup[] {
  if (!matches.some((m) => m.page !== null)) {
    return [{ heading: null, entries: matches.map((_, i) => ({ index: i, label: `Match ${i + 1}` })) }];
  }
  const groups: MatchGroup[] = [];
  let lastPage: number | null | undefined;
  matches.forEach((m, i) => {
    if (groups.length === 0 || m.page !== lastPage) {
      groups.push({ heading: m.page === null ? null : `Page ${m.page}`, entries: [] });
      lastPage = m.page;
    }
    const group = groups[groups.length - 1];
    group.entries.push({ index: i, label: `Match ${group.entries.length + 1}` });
  });
  return groups;
}

/** Characters a text block of the universal previewer holds before it may end. */
export const TEXT_BLOCK_CHARS = 4000;

export interface TextBlock {
  pieces: Piece[];
  /** Line breaks inside the block: the height it is given before it is first laid out. */
  lines: number;
}

/** The highlighted pieces of a previewed text in consecutive blocks of about `size`
 * characters, for drawing each block only while it is near the screen. A block ends only
 * just after a line break inside an unmarked piece: no line is cut in two, no mark is split,
 * and the blocks' texts joined are the text. */
export function textBlocks(pieces: readonly Piece[], size = TEXT_BLOCK_CHARS): TextBlock[] {
  const blocks: TextBlock[] = [];
  let current: Piece[] = [];
  let chars = 0;
  let lines = 0;
  const close = () => {
    if (current.length > 0) blocks.push({ pieces: current, lines });
    current = [];
    chars = 0;
    lines = 0;
  };
  const add = (piece: Piece) => {
    current.push(piece);
    chars += piece.text.length;
    for (let at = piece.text.indexOf('\n'); at >= 0; at = piece.text.indexOf('\n', at + 1)) lines++;
  };
  for (const piece of pieces) {
    if (piece.term || piece.passage) {
      add(piece);
      continue;
    }
    let rest = piece.text;
    while (rest !== '') {
      const cut = rest.indexOf('\n', Math.max(0, size - chars - 1));
      if (cut < 0) {
        add({ ...piece, text: rest });
        break;
      }
      add({ ...piece, text: rest.slice(0, cut + 1) });
      rest = rest.slice(cut + 1);
      close();
    }
  }
  close();
  return blocks;
}
