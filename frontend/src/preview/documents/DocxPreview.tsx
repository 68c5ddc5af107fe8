// A Word document rendered as its pages, by the Word renderer (loaded on first use), into a
// host element. Links in it never navigate (their address becomes the title) and embedded
// HTML parts are not shown. A file above 12 MiB, or any failure, shows the host's fallback.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { convertFileSrc } from '../../shell/core';
import { loadDocxPreview } from './libraries';

export const DOCX_MAX_BYTES = 12 * 1024 * 1024;

/** Makes the rendered document inert: links keep their address only as a title. */
export function neutraliseDocument(root: HTMLElement): void {
  for (const a of Array.from(root.querySelectorAll('a'))) {
    const href = a.getAttribute('href');
    if (href) a.setAttribute('title', href);
    a.removeAttribute('href');
    a.removeAttribute('target');
  }
  for (const el of Array.from(root.querySelectorAll('iframe, object, embed, script'))) el.remove();
}

export function DocxPreview({ filePath, fallback }: { filePath: string; fallback: ReactNode }) {
  const host = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<'rendering' | 'done' | 'failed'>('rendering');
  useEffect(() => {
    let live = true;
    setState('rendering');
    (async () => {
      const response = await fetch(convertFileSrc(filePath));
      if (!(response.ok || response.status === 206)) throw new Error(`${response.status} ${response.statusText}`);
      const blob = await response.blob();
      if (blob.size > DOCX_MAX_BYTES) throw new Error('too large to render');
      const lib = await loadDocxPreview();
      if (!live || !host.current) return;
      host.current.replaceChildren();
      await lib.renderAsync(blob, host.current, undefined, {
        className: 'docx',
        inWrapper: true,
        ignoreFonts: true,
        breakPages: true,
        ignoreLastRenderedPageBreak: true,
        renderAltChunks: false,
        useBase64URL: true,
      });
      if (!live || !host.current) return;
      neutraliseDocument(host.current);
      setState('done');
    })().catch((e) => {
      if (!live) return;
      console.warn('[DocxPreview] faithful render unavailable, using fallback:', e);
      setState('failed');
    });
    return () => {
      live = false;
    };
  }, [filePath]);
  if (state === 'failed') return <>{fallback}</>;
  return (
    <div className="vn-docx-preview">
      {state === 'rendering' && (
        <p className="p-4 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
          Rendering document…
        </p>
      )}
      <div ref={host} className="vn-docx-host" />
    </div>
  );
}
