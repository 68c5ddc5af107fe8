// A part of a page that is built as a chunk of its own and fetched on its first render, so the
// page's first paint parses only what it shows first. While the chunk loads, the part's place
// holds a loading line (a polite status region); a chunk that cannot load, or a part that
// throws while drawing, is caught by the view's crash guard in that place and the rest of the
// page stays usable. `preload` fetches the chunk ahead of need (the pages call it once their
// first view is on screen). Page script thread.
import { lazy, Suspense, useEffect, type ComponentType } from 'react';
import { ViewErrorBoundary } from '../main/shell/ViewErrorBoundary';

export type LazyPart<P extends object> = ComponentType<P> & { preload: () => Promise<unknown> };

/** The loading line of a part whose chunk is on its way. */
export function PartLoading({ text }: { text: string }) {
  return (
    <div role="status" aria-live="polite" data-vn-part-loading className="p-4 text-sm" style={{ color: 'var(--text-secondary)' }}>
      {text}
    </div>
  );
}

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>, loadingText: string): LazyPart<P> {
  // One fetch per page, shared by `preload` and the first render.
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  const fetchChunk = () => {
    pending ??= load().then((component) => ({ default: component }));
    return pending;
  };
  const Part = lazy(fetchChunk);
  function Loaded(props: P) {
    return (
      <ViewErrorBoundary>
        <Suspense fallback={<PartLoading text={loadingText} />}>
          <Part {...props} />
        </Suspense>
      </ViewErrorBoundary>
    );
  }
  return Object.assign(Loaded, { preload: () => fetchChunk().catch(() => undefined) });
}

/**
 * Fetches `parts`' chunks one after another once the page has drawn its first frames and
 * settled, so a later first open finds them parsed; nothing after the page went.
 */
export function usePreloadAfterFirstPaint(parts: ReadonlyArray<{ preload: () => Promise<unknown> }>, delayMs = 400): void {
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(async () => {
        for (const part of parts) {
          if (!live) return;
          await part.preload();
        }
      }, delayMs);
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
    // Once per page: the parts are module constants.
  }, []);
}
