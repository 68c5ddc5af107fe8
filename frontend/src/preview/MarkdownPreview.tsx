// A Markdown file drawn rendered (GitHub extensions, sanitised, links inert, images as text)
// or raw with the query's words highlighted. Loaded on demand as its own chunk. Page script
// thread.
import { useEffect, useState } from 'react';
import Markdown, { type Components } from 'react-markdown';
import { CODE_AND_TABLES, REMARK_PLUGINS, SANITIZE, urlTransform } from '../markdown/markdownRules';
import { Highlighted, highlightMatches } from '../results/highlight';
import { fetchTextFile } from './fetchText';

const REHYPE = [SANITIZE] as never;
const HEADING_PX = [19, 16, 14, 13];

const COMPONENTS: Components = {
  ...CODE_AND_TABLES,
  a: ({ href, children }) => (
    <span title={href ?? ''} className="underline" data-vn-md-link>
      {children}
    </span>
  ),
  img: ({ alt }) => <span data-vn-md-image>[image{alt ? `: ${alt}` : ''}]</span>,
  ...Object.fromEntries(
    HEADING_PX.map((px, i) => {
      const Tag = `h${i + 1}` as 'h1';
      return [Tag, ({ children }: { children?: React.ReactNode }) => <Tag className="mb-1 mt-3 font-semibold" style={{ fontSize: px }}>{children}</Tag>];
    }),
  ),
};

export default function MarkdownPreview({ filePath, passage, query }: { filePath: string; passage: string; query: string }) {
  const [text, setText] = useState<string | null>(null);
  const [mode, setMode] = useState<'rendered' | 'raw'>('rendered');
  useEffect(() => {
    let live = true;
    fetchTextFile(filePath).then((r) => {
      if (live) setText(r ? r.text : passage);
    });
    return () => {
      live = false;
    };
  }, [filePath, passage]);
  if (text === null) return <div className="p-3 text-sm" style={{ color: 'var(--overlay-text-muted)' }}>Loading preview…</div>;
  return (
    <div className="flex flex-col" data-vn-markdown-preview>
      <div className="flex items-center gap-2 px-3 py-1 text-xs">
        <span style={{ color: 'var(--overlay-text-muted)' }}>markdown</span>
        {(['rendered', 'raw'] as const).map((m) => (
          <button key={m} type="button" aria-pressed={mode === m} className={`rounded px-1.5 ${mode === m ? 'font-semibold underline' : ''}`} onClick={() => setMode(m)}>
            {m}
          </button>
        ))}
      </div>
      {mode === 'rendered' ? (
        <div className="px-3 pb-3 text-sm" data-vn-markdown-rendered>
          <Markdown remarkPlugins={REMARK_PLUGINS} rehypePlugins={REHYPE} urlTransform={urlTransform} components={COMPONENTS}>
            {text}
          </Markdown>
        </div>
      ) : (
        <pre className="whitespace-pre-wrap px-3 pb-3 font-mono text-xs">
          <Highlighted pieces={highlightMatches(text, query)} />
        </pre>
      )}
    </div>
  );
}
