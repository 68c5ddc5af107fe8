// A presentation's slides as cards of their text, read from the file with the ZIP reader
// (loaded on first use); the query's words are highlighted and a target slide is scrolled
// into view. A file above 25 MiB, one without slides, or any failure shows the fallback.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Highlighted, highlightMatches } from '../../results/highlight';
import { convertFileSrc } from '../../shell/core';
import { loadJszip } from './libraries';
import { slideEntries, slideText } from './slideText';

export const SLIDES_MAX_BYTES = 25 * 1024 * 1024;

export function SlidesPreview({ filePath, query, targetSlide, jumpNonce, fallback }: { filePath: string; query: string; targetSlide?: number | null; jumpNonce?: number; fallback: ReactNode }) {
  const [slides, setSlides] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const cards = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let live = true;
    setSlides(null);
    setFailed(false);
    (async () => {
      const response = await fetch(convertFileSrc(filePath));
      if (!(response.ok || response.status === 206)) throw new Error(`${response.status} ${response.statusText}`);
      const bytes = await response.arrayBuffer();
      if (bytes.byteLength > SLIDES_MAX_BYTES) throw new Error('too large to read');
      const Zip = await loadJszip();
      const archive = await Zip.loadAsync(bytes);
      const names = slideEntries(Object.keys(archive.files));
      if (names.length === 0) throw new Error('no slides');
      const texts = await Promise.all(names.map((n) => archive.file(n)!.async('string').then(slideText)));
      if (live) setSlides(texts);
    })().catch(() => {
      if (live) setFailed(true);
    });
    return () => {
      live = false;
    };
  }, [filePath]);

  useEffect(() => {
    if (!slides || !targetSlide) return;
    const card = cards.current?.querySelector(`[data-vn-slide="${targetSlide}"]`);
    if (card && typeof (card as HTMLElement).scrollIntoView === 'function') (card as HTMLElement).scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, [slides, targetSlide, jumpNonce]);

  if (failed) return <>{fallback}</>;
  if (!slides) {
    return (
      <p className="p-4 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        Loading slides…
      </p>
    );
  }
  return (
    <div ref={cards} data-vn-slides className="flex flex-col gap-3 p-2">
      <p className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        {slides.length} slide{slides.length === 1 ? '' : 's'}
      </p>
      {slides.map((text, i) => (
        <section key={i} data-vn-slide={i + 1} className="p-3" style={{ background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', borderRadius: 'var(--card-radius)' }}>
          <h4 className="mb-1 text-xs font-semibold" style={{ color: 'var(--overlay-text-muted)' }}>
            Slide {i + 1}
          </h4>
          {text.trim() === '' ? (
            <p className="text-xs italic" style={{ color: 'var(--overlay-text-faint)' }}>
              (no text on this slide)
            </p>
          ) : (
            <p className="whitespace-pre-wrap text-sm">
              <Highlighted pieces={highlightMatches(text, query)} />
            </p>
          )}
        </section>
      ))}
    </div>
  );
}
