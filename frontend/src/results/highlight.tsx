// Highlighting the words of a query (and, for previews, the passage that matched) inside a
// text. Matching runs case-insensitively on the text itself, so every span is an offset of the
// text as shown: a lower-cased copy can differ in length ("İ" lower-cases to two code units)
// and would shift every later span. Query words are escaped before they become a pattern.
// Pure functions plus the component that draws the pieces.
import { Fragment } from 'react';

export interface Piece {
  text: string;
  term: boolean;
  passage: boolean;
}

/** The white-space separated words of `query` with at least `minLength` characters, each
 * once whatever its case. Words keep the case they were typed in: the pattern matches case
 * for case-insensitively anyway, and a lower-cased "İ" ("i" plus a combining dot) would no
 * longer match the "İ" of the text. */
export function queryTerms(query: string, minLength = 3): string[] {
  const seen = new Set<string>();
  const words: string[] = [];
  for (const w of query.split(/\s+/)) {
    if ([...w].length < minLength || seen.has(w.toLowerCase())) continue;
    seen.add(w.toLowerCase());
    words.push(w);
  }
  return words;
}

/** `text` as a literal inside a Unicode-mode pattern. Only the characters that are special
 * outside a class are escaped: with the `u` flag an escaped character that is not special
 * there (such as "-") is a syntax error. */
export function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

/** Every case-insensitive occurrence of a term in `text`, as [start, end) offsets. */
export function termSpans(text: string, terms: readonly string[]): Array<[number, number]> {
  if (terms.length === 0 || text === '') return [];
  // Longer terms first, so that "planning" wins over "plan" where both match.
  const pattern = new RegExp([...terms].sort((a, b) => b.length - a.length).map(escapeRegExp).join('|'), 'giu');
  const spans: Array<[number, number]> = [];
  for (const m of text.matchAll(pattern)) {
    if (m[0].length > 0) spans.push([m.index, m.index + m[0].length]);
  }
  return spans;
}

/** Where the passage sits in the text: only a passage of 16 characters or more is looked
 * for, as it is, else (with 3 words or more) by its first 10 words across any white space. */
export function passageSpan(text: string, passage: string | null | undefined): [number, number] | null {
  const p = (passage ?? '').trim();
  if (p.length < 16) return null;
  const exact = text.indexOf(p);
  if (exact >= 0) return [exact, exact + p.length];
  const words = p.split(/\s+/);
  if (words.length < 3) return null;
  const m = new RegExp(words.slice(0, 10).map(escapeRegExp).join('\\s+'), 'iu').exec(text);
  if (!m) return null;
  return [m.index, Math.min(text.length, m.index + p.length)];
}

function inAny(spans: ReadonlyArray<[number, number]>, at: number): boolean {
  return spans.some(([s, e]) => at >= s && at < e);
}

/** The text cut at every span boundary; adjacent pieces of the same kind are merged. */
export function highlightPieces(
  text: string,
  terms: ReadonlyArray<[number, number]>,
  passage: [number, number] | null,
): Piece[] {
  const cuts = new Set<number>([0, text.length]);
  for (const [s, e] of terms) cuts.add(s).add(e);
  if (passage) cuts.add(passage[0]).add(passage[1]);
  const points = [...cuts].filter((c) => c >= 0 && c <= text.length).sort((a, b) => a - b);
  const pieces: Piece[] = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const [s, e] = [points[i], points[i + 1]];
    if (s === e) continue;
    const piece = {
      text: text.slice(s, e),
      term: inAny(terms, s),
      passage: passage !== null && s >= passage[0] && s < passage[1],
    };
    const last = pieces[pieces.length - 1];
    if (last && last.term === piece.term && last.passage === piece.passage) last.text += piece.text;
    else pieces.push(piece);
  }
  return pieces;
}

/** The previews' highlighter: query words (3 characters or more) and the matched passage. */
export function highlightMatches(text: string, query: string, passage?: string | null): Piece[] {
  return highlightPieces(text, termSpans(text, queryTerms(query)), passageSpan(text, passage));
}

export function Highlighted({ pieces }: { pieces: readonly Piece[] }) {
  return (
    <>
      {pieces.map((p, i) => {
        const body = p.term ? (
          <mark data-vn-term className="rounded-sm px-px" style={{ background: 'var(--overlay-highlight)', color: 'inherit' }}>
            {p.text}
          </mark>
        ) : (
          p.text
        );
        return p.passage ? (
          <span key={i} data-vn-passage style={{ background: 'color-mix(in srgb, #5b7fff 12%, transparent)' }}>
            {body}
          </span>
        ) : (
          <Fragment key={i}>{body}</Fragment>
        );
      })}
    </>
  );
}

/** A text with the query's words (3 characters or more) highlighted. */
export function HighlightedText({ text, query }: { text: string; query: string }) {
  return <Highlighted pieces={highlightPieces(text, termSpans(text, queryTerms(query)), null)} />;
}
