// The long release notes of the what's-new dialog, rendered as Markdown with the GitHub
// extensions and the shared sanitiser; headings sit one level lower than written, and links
// open outside the application. A chunk of its own, loaded only when there are notes.
import Markdown, { type Components } from 'react-markdown';
import { REMARK_PLUGINS, SANITIZE, urlTransform } from '../markdown/markdownRules';
import { openUrl } from '../shell/core';

const ELEMENTS: Components = {
  h1: ({ children }) => <h2 className="mt-2 text-base font-semibold">{children}</h2>,
  h2: ({ children }) => <h3 className="mt-2 text-sm font-semibold">{children}</h3>,
  a: ({ href, children }) => (
    <a
      href={href}
      onClick={(e) => {
        e.preventDefault();
        if (href) openUrl(href).catch((err) => console.warn('open link failed:', err));
      }}
      style={{ color: 'var(--accent-text)' }}
    >
      {children}
    </a>
  ),
  ul: ({ children }) => <ul className="ml-5 list-disc">{children}</ul>,
  ol: ({ children }) => <ol className="ml-5 list-decimal">{children}</ol>,
};

export default function WhatsNewNotes({ text }: { text: string }) {
  return (
    <div data-vn-whats-new-notes className="flex flex-col gap-1 text-sm">
      <Markdown remarkPlugins={REMARK_PLUGINS} rehypePlugins={[SANITIZE as never]} urlTransform={urlTransform} components={ELEMENTS}>
        {text}
      </Markdown>
    </div>
  );
}
