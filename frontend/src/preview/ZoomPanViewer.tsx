// Zoom and pan over one piece of content (an image): toolbar buttons, Control with the wheel
// or a pinch about the pointer, the wheel or a drag to pan when zoomed in, and Control with
// 0, + / = and - from the whole window while shown. A new content key resets. Page script
// thread.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

export const MIN_ZOOM = 0.2;
export const MAX_ZOOM = 8;
const clamp = (z: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));

interface View {
  zoom: number;
  x: number;
  y: number;
}

/** Zooming by `factor` about a point (relative to the content's centre) keeps it in place. */
export function zoomAbout(v: View, factor: number, px: number, py: number): View {
  const zoom = clamp(v.zoom * factor);
  const k = zoom / v.zoom;
  return { zoom, x: px - (px - v.x) * k, y: py - (py - v.y) * k };
}

export function ZoomPanViewer({ contentKey, children, maxHeight }: { contentKey: string; children: ReactNode; maxHeight?: string }) {
  const [view, setView] = useState<View>({ zoom: 1, x: 0, y: 0 });
  const box = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; y: number } | null>(null);
  const lastScale = useRef<number | null>(null);

  useEffect(() => setView({ zoom: 1, x: 0, y: 0 }), [contentKey]);

  const pointIn = useCallback((clientX: number, clientY: number) => {
    const r = box.current?.getBoundingClientRect();
    if (!r) return [0, 0] as const;
    return [clientX - (r.left + r.width / 2), clientY - (r.top + r.height / 2)] as const;
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === '0') setView({ zoom: 1, x: 0, y: 0 });
      else if (e.key === '+' || e.key === '=') setView((v) => zoomAbout(v, 1.25, 0, 0));
      else if (e.key === '-') setView((v) => zoomAbout(v, 1 / 1.25, 0, 0));
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // Not a React handler: the wheel must be able to cancel the page's own scrolling.
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey) {
        e.preventDefault();
        const [px, py] = pointIn(e.clientX, e.clientY);
        setView((v) => zoomAbout(v, Math.exp(-0.01 * e.deltaY), px, py));
      } else {
        setView((v) => {
          if (v.zoom <= 1) return v;
          e.preventDefault();
          return { ...v, x: v.x - e.deltaX, y: v.y - e.deltaY };
        });
      }
    };
    // WebKit's pinch gestures carry a running scale.
    const onGesture = (e: Event) => {
      const scale = (e as Event & { scale?: number }).scale;
      if (typeof scale !== 'number') return;
      e.preventDefault();
      const prev = lastScale.current ?? 1;
      lastScale.current = e.type === 'gestureend' ? null : scale;
      if (prev > 0) setView((v) => zoomAbout(v, scale / prev, 0, 0));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    for (const t of ['gesturestart', 'gesturechange', 'gestureend']) el.addEventListener(t, onGesture);
    return () => {
      el.removeEventListener('wheel', onWheel);
      for (const t of ['gesturestart', 'gesturechange', 'gestureend']) el.removeEventListener(t, onGesture);
    };
  }, [pointIn]);

  return (
    <div className="flex flex-col" data-vn-zoom-pan>
      <div className="flex items-center gap-1 px-3 py-1 text-xs">
        <span data-vn-zoom>{Math.round(view.zoom * 100)}%</span>
        <button type="button" className="rounded px-1.5" onClick={() => setView((v) => zoomAbout(v, 1 / 1.25, 0, 0))}>
          Zoom out
        </button>
        <button type="button" className="rounded px-1.5" onClick={() => setView((v) => zoomAbout(v, 1.25, 0, 0))}>
          Zoom in
        </button>
        <button type="button" className="rounded px-1.5" onClick={() => setView({ zoom: 1, x: 0, y: 0 })}>
          Fit / reset
        </button>
      </div>
      <div
        ref={box}
        className="flex items-center justify-center overflow-hidden"
        style={{ maxHeight, cursor: view.zoom > 1 ? 'grab' : 'default' }}
        onPointerDown={(e) => {
          if (view.zoom > 1) drag.current = { x: e.clientX, y: e.clientY };
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (!d) return;
          drag.current = { x: e.clientX, y: e.clientY };
          setView((v) => ({ ...v, x: v.x + e.clientX - d.x, y: v.y + e.clientY - d.y }));
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerLeave={() => (drag.current = null)}
      >
        <div style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.zoom})`, transformOrigin: 'center' }}>{children}</div>
      </div>
    </div>
  );
}
