// A source file coloured by the code highlighter (the mapped language, else detection), with
// its line count, language, a wrap toggle and line numbers; the passage in a simple
// highlighter until the file is loaded or when it cannot be. Loaded on demand as its own
// chunk. The highlighter's escaped output is the only markup this pane sets as HTML. Page
// script thread.
import hljs from 'highlight.js/lib/common';
import scala from 'highlight.js/lib/languages/scala';
import { useEffect, useMemo, useState } from 'react';
import { queryTerms } from '../results/highlight';
import { keywordsOf, LANGUAGE_OF, simpleTokens, type TokenKind } from './codeRules';
import { fetchTextFile } from './fetchText';

if (!hljs.getLanguage('scala')) hljs.registerLanguage('scala', scala);

const TOKEN_STYLE: Record<TokenKind, React.CSSProperties> = {
  plain: {},
  comment: { opacity: 0.55 },
  keyword: { color: '#8B5CF6' },
  string: { color: '#22C55E' },
  number: { color: '#F59E0B' },
  term: { background: 'var(--overlay-highlight)' },
};

function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/** The highlighter's HTML for `code` (escaped text on any highlighter error). */
export function highlightCode(code: string, ext: string): string {
  const language = LANGUAGE_OF[ext];
  try {
    if (language && hljs.getLanguage(language)) return hljs.highlight(code, { language, ignoreIllegals: true }).value;
    return hljs.highlightAuto(code).value;
  } catch {
    return escapeHtml(code);
  }
}

function SimpleCode({ text, ext, query }: { text: string; ext: string; query: string }) {
  const keywords = keywordsOf(ext);
  const terms = queryTerms(query);
  return (
    <pre className="overflow-x-auto p-3 font-mono text-xs" data-vn-code-fallback>
      {text.split('\n').map((line, i) => (
        <div key={i} className="flex">
          <span className="mr-3 w-8 shrink-0 select-none text-right opacity-50">{i + 1}</span>
          <span>
            {simpleTokens(line, keywords, terms).map((t, j) => (
              <span key={j} style={TOKEN_STYLE[t.kind]}>
                {t.text}
              </span>
            ))}
          </span>
        </div>
      ))}
    </pre>
  );
}

export default function CodePreview({ filePath, ext, passage, query }: { filePath: string; ext: string; passage: string; query: string }) {
  const [file, setFile] = useState<{ text: string; truncated: boolean } | null | undefined>(undefined);
  const [wrap, setWrap] = useState(false);
  useEffect(() => {
    let live = true;
    fetchTextFile(filePath).then((r) => {
      if (live) setFile(r);
    });
    return () => {
      live = false;
    };
  }, [filePath]);
  const html = useMemo(() => (file ? highlightCode(file.text, ext) : ''), [file, ext]);
  if (!file) return <SimpleCode text={passage} ext={ext} query={query} />;
  const lines = file.text.split('\n').length;
  const language = LANGUAGE_OF[ext] ?? 'auto';
  return (
    <div className="flex flex-col" data-vn-code-preview>
      <div className="flex items-center gap-2 px-3 py-1 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        <span data-vn-code-header>
          {lines} {lines === 1 ? 'line' : 'lines'} · {language}
        </span>
        {file.truncated && <span>truncated to 500 KB</span>}
        <button
          type="button"
          className="ml-auto rounded px-1.5"
          aria-pressed={wrap}
          title={wrap ? 'Switch to horizontal scroll' : 'Wrap long lines'}
          onClick={() => setWrap((w) => !w)}
        >
          Wrap
        </button>
      </div>
      <div className="flex overflow-x-auto font-mono text-xs">
        {!wrap && (
          <pre className="select-none py-3 pl-3 pr-2 text-right opacity-50" aria-hidden="true">
            {Array.from({ length: lines }, (_, i) => i + 1).join('\n')}
          </pre>
        )}
        <pre className={`hljs flex-1 py-3 pr-3 ${wrap ? 'whitespace-pre-wrap break-words pl-3' : ''}`}>
          <code dangerouslySetInnerHTML={{ __html: html }} />
        </pre>
      </div>
    </div>
  );
}
