// An answer's Markdown drawn as React elements (never as an HTML string): GitHub extensions,
// sanitised, with citation numbers as small buttons that open the cited file. A link never
// navigates: a file link opens its file only when that file is one of the answer's citations
// (the model wrote the link from document text), other targets do nothing. Page script thread.
import { useMemo, type ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import { openFile } from '../commandClient';
import { CODE_AND_TABLES, REMARK_PLUGINS, SANITIZE, urlTransform } from '../markdown/markdownRules';
import type { Citation } from './chatTypes';
import { CITE_TAG, markCitations, rehypeCitations } from './citeMarkers';

const REHYPE_PLUGINS = [SANITIZE, rehypeCitations] as never;

/** The decoded path of a file URL; null for anything else or a malformed URL. */
export function filePathOfUrl(href: string): string | null {
  if (!/^file:/i.test(href)) return null;
  try {
    const url = new URL(href);
    if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) return null;
    return decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
}

export function citationTitle(citation: Citation | undefined, n: string): string {
  return citation ? `${citation.filename}: ${citation.snippet}` : `Source ${n}`;
}

export function CitationButton({ n, citation }: { n: string; citation: Citation | undefined }) {
  return (
    <button
      type="button"
      data-vn-cite={n}
      title={citationTitle(citation, n)}
      className="mx-px rounded px-1 align-super text-[10px] font-semibold leading-none"
      style={{ background: 'color-mix(in srgb, var(--accent, #5b7fff) 18%, transparent)', color: 'var(--accent, #5b7fff)' }}
      onClick={() => {
        if (citation?.file_path) openFile(citation.file_path).catch(() => {});
      }}
    >
      {n}
    </button>
  );
}

const HEADING_PX = [15, 14, 13, 12.5, 12, 12];

function heading(level: number) {
  const Tag = level <= 2 ? 'h3' : (`h${level}` as 'h3');
  return ({ children }: { children?: ReactNode }) => (
    <Tag className="mb-1 mt-2 font-semibold" style={{ fontSize: HEADING_PX[level - 1] }}>
      {children}
    </Tag>
  );
}

export function AnswerMarkdown({ content, citations }: { content: string; citations: Citation[] }) {
  const components = useMemo<Components>(() => {
    const byNumber = new Map(citations.map((c) => [String(c.n), c]));
    const cited = new Set(citations.map((c) => c.file_path).filter((p) => p !== ''));
    return {
      ...CODE_AND_TABLES,
      h1: heading(1),
      h2: heading(2),
      h3: heading(3),
      h4: heading(4),
      h5: heading(5),
      h6: heading(6),
      p: ({ children }) => <p className="my-1.5 leading-relaxed">{children}</p>,
      ul: ({ children, className }) => <ul className={`my-1 list-disc pl-5 ${className ?? ''}`}>{children}</ul>,
      ol: ({ children }) => <ol className="my-1 list-decimal pl-5">{children}</ol>,
      a: ({ href, children }) => (
        <a
          role="link"
          tabIndex={0}
          data-vn-answer-link
          title={href ?? ''}
          className="cursor-pointer underline"
          style={{ color: 'var(--accent, #5b7fff)' }}
          onClick={(e) => {
            e.preventDefault();
            const path = filePathOfUrl(href ?? '');
            if (path !== null && cited.has(path)) openFile(path).catch(() => {});
          }}
        >
          {children}
        </a>
      ),
      [CITE_TAG]: ({ node, children }: { node?: { properties?: Record<string, unknown> }; children?: ReactNode }) => {
        const n = node?.properties?.dataCite;
        if (typeof n !== 'string') return <sup>{children}</sup>;
        return <CitationButton n={n} citation={byNumber.get(n)} />;
      },
    } as Components;
  }, [citations]);
  const marked = useMemo(() => markCitations(content), [content]);
  return (
    <div className="vn-answer text-sm" data-vn-answer-markdown>
      <Markdown remarkPlugins={REMARK_PLUGINS} rehypePlugins={REHYPE_PLUGINS} urlTransform={urlTransform} components={components}>
        {marked}
      </Markdown>
    </div>
  );
}
