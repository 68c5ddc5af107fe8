// A tooltip: after the pointer rests on its trigger for `delay` ms the content appears in a
// layer above the page, centred on the trigger, below it (or above with "top"); leaving or
// pressing the trigger hides it at once. The layer ignores the pointer. Its timer ends with
// the component.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

const GAP = 8;

export function Tooltip({
  content,
  children,
  delay = 500,
  placement = 'bottom',
  maxWidth = 280,
}: {
  content: ReactNode;
  children: ReactNode;
  delay?: number;
  placement?: 'bottom' | 'top';
  maxWidth?: number;
}) {
  const trigger = useRef<HTMLSpanElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => () => clearTimeout(timer.current), []);

  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    const t = trigger.current.getBoundingClientRect();
    const height = layer.current?.getBoundingClientRect().height ?? 0;
    setPosition({
      left: t.left + t.width / 2,
      top: placement === 'top' ? t.top - GAP - height : t.bottom + GAP,
    });
  }, [open, placement]);

  const show = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOpen(true), delay);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setOpen(false);
    setPosition(null);
  };

  if (content === null || content === undefined || content === '') return <>{children}</>;
  return (
    <span ref={trigger} className="inline-flex" onMouseEnter={show} onMouseLeave={hide} onMouseDown={hide}>
      {children}
      {open &&
        createPortal(
          <div
            ref={layer}
            role="tooltip"
            className="tooltip-enter pointer-events-none fixed z-[1000] rounded-md px-2 py-1 text-xs"
            style={{
              left: position?.left ?? -9999,
              top: position?.top ?? -9999,
              transform: 'translateX(-50%)',
              maxWidth,
              background: 'var(--bg-elevated)',
              color: 'var(--text-primary)',
              border: '1px solid var(--border-color)',
              boxShadow: 'var(--shadow-md)',
            }}
          >
            {content}
          </div>,
          document.body,
        )}
    </span>
  );
}
