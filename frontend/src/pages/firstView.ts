// Marks when a page's first view reached the screen: the performance mark "vn:first-view",
// set at the start of the frame that paints the view's first render (the animation frame
// asked for right after React put it into the document, before the browser could paint),
// with the view's name and the theme class the document root had then. The developer
// program, the page tests and the page benchmark read it; nothing else depends on it.
import { useLayoutEffect } from 'react';

export const FIRST_VIEW_MARK = 'vn:first-view';

export function useFirstViewMark(view: string): void {
  useLayoutEffect(() => {
    if (performance.getEntriesByName(FIRST_VIEW_MARK).length > 0) return;
    const root = document.documentElement;
    const theme = root.classList.contains('dark') ? 'dark' : root.classList.contains('light') ? 'light' : 'system';
    const frame = requestAnimationFrame(() => {
      if (performance.getEntriesByName(FIRST_VIEW_MARK).length === 0) {
        performance.mark(FIRST_VIEW_MARK, { detail: { view, theme } });
      }
    });
    return () => cancelAnimationFrame(frame);
    // Only the first view of the page counts.
  }, []);
}
