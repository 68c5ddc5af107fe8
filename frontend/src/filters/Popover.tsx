// A trigger button and its panel, drawn in a layer above the page at the place
// `placePopover` gives (bottom fraction 0.66 unless told otherwise) and placed again when the
// window is resized. The panel closes on a press outside the trigger and the panel, on
// Escape (taken in the capture phase, so the view under it never sees it) and when another
// dropdown opens; each way tells the owner how it closed.
import { ChevronDown } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useOneOpen } from './dropdownBus';
import { placePopover, type Placement } from './placePopover';

export type CloseReason = 'outside' | 'escape' | 'other' | 'self';

export interface PopoverProps {
  label: ReactNode;
  icon?: ReactNode;
  active?: boolean;
  accent?: string;
  title?: string;
  width: number;
  height: number;
  bottomFraction?: number;
  open: boolean;
  onOpenChange: (open: boolean, reason: CloseReason) => void;
  children: ReactNode;
  marker?: string;
}

export function Popover({
  label,
  icon,
  active = false,
  accent = '#5B7FFF',
  title,
  width,
  height,
  bottomFraction = 0.66,
  open,
  onOpenChange,
  children,
  marker,
}: PopoverProps) {
  const trigger = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<Placement | null>(null);
  const change = useRef(onOpenChange);
  change.current = onOpenChange;
  useOneOpen(open, () => change.current(false, 'other'));

  useLayoutEffect(() => {
    if (!open) return;
    const update = () => {
      const r = trigger.current?.getBoundingClientRect();
      if (r) setPlace(placePopover({ left: r.left, top: r.top, bottom: r.bottom }, width, height, bottomFraction));
    };
    update();
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, [open, width, height, bottomFraction]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (trigger.current?.contains(t) || panel.current?.contains(t)) return;
      change.current(false, 'outside');
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      change.current(false, 'escape');
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  return (
    <>
      <button
        ref={trigger}
        type="button"
        title={title}
        aria-expanded={open}
        aria-haspopup="dialog"
        data-vn-popover-trigger={marker}
        onClick={() => change.current(!open, 'self')}
        className="inline-flex items-center gap-1.5 rounded-md px-2.5 py-1 text-xs"
        style={{
          color: active ? accent : 'var(--overlay-text-secondary)',
          background: active ? `color-mix(in srgb, ${accent} 14%, transparent)` : 'var(--overlay-bg-subtle)',
          border: `1px solid ${active ? `color-mix(in srgb, ${accent} 40%, transparent)` : 'var(--overlay-border)'}`,
        }}
      >
        {icon}
        <span className="max-w-[220px] truncate">{label}</span>
        <ChevronDown size={12} aria-hidden="true" style={{ transform: open ? 'rotate(180deg)' : undefined, transition: 'transform 0.15s' }} />
      </button>
      {open &&
        createPortal(
          <div
            ref={panel}
            role="dialog"
            data-vn-popover={marker}
            className="fixed z-[1100] overflow-y-auto p-3 text-sm"
            style={{
              left: place?.left ?? -9999,
              top: place?.top ?? -9999,
              width: place?.width ?? width,
              maxHeight: place?.maxHeight ?? height,
              background: 'var(--overlay-bg)',
              color: 'var(--overlay-text)',
              border: '1px solid var(--overlay-border)',
              borderRadius: 'var(--card-radius)',
              boxShadow: 'var(--overlay-shadow)',
            }}
          >
            {children}
          </div>,
          document.body,
        )}
    </>
  );
}
