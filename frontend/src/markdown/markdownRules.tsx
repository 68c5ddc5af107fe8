// What the answer renderer and the Markdown previewer share: the GitHub extensions, the
// sanitiser's schema (no raw HTML, no event attributes, no script URLs; `file` links kept),
// the URL filter, and the element rules for code and tables. Page script thread.
import type { ReactNode } from 'react';
import type { Components } from 'react-markdown';
import rehypeSanitize, { defaultSchema } from 'rehype-sanitize';
import remarkGfm from 'remark-gfm';

export const SAFE_SCHEMA = {
  ...defaultSchema,
  protocols: {
    ...defaultSchema.protocols,
    href: [...(defaultSchema.protocols?.href ?? []), 'file'],
  },
};

export const REMARK_PLUGINS = [remarkGfm];
export const SANITIZE = [rehypeSanitize, SAFE_SCHEMA] as const;

const KEPT_PROTOCOLS = new Set(['file', 'https', 'http', 'mailto']);

/** Keeps relative targets and the file, web and mail protocols; anything else (script and
 * data URLs among them) becomes empty. */
export function urlTransform(url: string): string {
  const colon = url.indexOf(':');
  const cut = Math.min(...['/', '?', '#'].map((c) => (url.indexOf(c) === -1 ? Infinity : url.indexOf(c))));
  if (colon === -1 || colon > cut) return url;
  return KEPT_PROTOCOLS.has(url.slice(0, colon).toLowerCase()) ? url : '';
}

function textOf(children: ReactNode): string {
  if (typeof children === 'string' || typeof children === 'number') return String(children);
  if (Array.isArray(children)) return children.map(textOf).join('');
  return '';
}

/** A code block, not a span: it names a language, ends with a line break or spans lines. */
export function isCodeBlock(className: string | undefined, text: string): boolean {
  return /(^|\s)language-/.test(className ?? '') || text.endsWith('\n') || text.includes('\n');
}

/** The code, pre and table elements both renderers draw the same way. */
export const CODE_AND_TABLES: Components = {
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const text = textOf(children);
    if (isCodeBlock(className, text)) {
      return (
        <pre
          data-vn-code-block
          className="my-2 overflow-x-auto rounded p-2 text-xs"
          style={{ background: 'var(--overlay-surface-2, rgba(127,127,127,0.12))' }}
        >
          <code className={className}>{children}</code>
        </pre>
      );
    }
    return (
      <code data-vn-code-span className="rounded px-1 text-[0.9em]" style={{ background: 'rgba(127,127,127,0.15)' }}>
        {children}
      </code>
    );
  },
  table: ({ children }) => (
    <div className="my-2 overflow-x-auto" data-vn-table-scroll>
      <table className="border-collapse text-xs">{children}</table>
    </div>
  ),
  th: ({ children, style }) => (
    <th className="border px-2 py-1 text-left font-semibold" style={{ ...style, borderColor: 'var(--overlay-border)' }}>
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td className="border px-2 py-1" style={{ ...style, borderColor: 'var(--overlay-border)' }}>
      {children}
    </td>
  ),
};
