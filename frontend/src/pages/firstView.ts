// Marks when a page's first view was on screen: the performance mark "vn:first-view", set
// at the start of the frame after the one that drew the view, with the view's name and the
// theme class the document root had then. The developer program and the page benchmark read
// it; nothing else depends on it.
import { useEffect } from 'react';

export const FIRST_VIEW_MARK = 'vn:first-view';

export function useFirstViewMark(view: string): void {
  useEffect(() => {
    if (performance.getEntriesByName(FIRST_VIEW_MARK).length > 0) return;
    const root = document.documentElement;
    const theme = root.classList.contains('dark') ? 'dark' : root.classList.contains('light') ? 'light' : 'system';
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        if (performance.getEntriesByName(FIRST_VIEW_MARK).length === 0) {
          performance.mark(FIRST_VIEW_MARK, { detail: { view, theme } });
        }
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
    // Only the first view of the page counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
