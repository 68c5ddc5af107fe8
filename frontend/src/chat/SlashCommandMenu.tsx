// The slash-command menu above the composer: filtered by the word after "/", arrow keys,
// Enter and Escape taken in the capture phase while it is open (so neither the input nor the
// overlay sees them), a press outside closes it. Page script thread.
import { BookOpen, Clock, Code2, Languages, ListChecks, ScrollText } from 'lucide-react';
import { useEffect, useId, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { placePopover } from '../filters/placePopover';
import type { SlashCommand } from './threadRules';

const ICONS: Record<string, typeof BookOpen> = {
  summarize: ScrollText,
  explain: BookOpen,
  code: Code2,
  translate: Languages,
  timeline: Clock,
  facts: ListChecks,
};

export function useSlashListboxId(): string {
  return `slash-palette-${useId().replace(/:/g, '')}`;
}

export interface SlashCommandMenuProps {
  listboxId: string;
  anchor: RefObject<HTMLElement | null>;
  commands: SlashCommand[];
  filter: string;
  onPick: (c: SlashCommand) => void;
  onClose: () => void;
  onActiveChange?: (optionId: string | null) => void;
}

export function SlashCommandMenu({ listboxId, anchor, commands, filter, onPick, onClose, onActiveChange }: SlashCommandMenuProps) {
  const [active, setActive] = useState(0);
  useEffect(() => setActive(0), [filter]);
  const clamped = Math.min(active, Math.max(0, commands.length - 1));
  useEffect(() => {
    onActiveChange?.(commands[clamped] ? `${listboxId}-${commands[clamped].id}` : null);
  }, [clamped, commands, listboxId, onActiveChange]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        setActive((a) => Math.max(0, Math.min(commands.length - 1, a + (e.key === 'ArrowDown' ? 1 : -1))));
      } else if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
        if (commands[clamped]) onPick(commands[clamped]);
      } else if (e.key === 'Escape') {
        onClose();
      } else {
        return;
      }
      e.preventDefault();
      e.stopPropagation();
    };
    const onDown = (e: MouseEvent) => {
      const menu = document.getElementById(listboxId);
      if (menu && e.target instanceof Node && menu.contains(e.target)) return;
      if (anchor.current && e.target instanceof Node && anchor.current.contains(e.target)) return;
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onDown, true);
    };
  }, [commands, clamped, onPick, onClose, listboxId, anchor]);

  const rect = anchor.current?.getBoundingClientRect();
  const place = placePopover(rect ? { left: rect.left, top: rect.top, bottom: rect.bottom } : { left: 12, top: 12, bottom: 12 }, 320, 360, 0.66);
  return createPortal(
    <div
      id={listboxId}
      role="listbox"
      aria-label="Slash commands"
      className="fixed z-[1000] overflow-auto rounded-lg border p-1 shadow-xl"
      style={{ left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight, background: 'var(--overlay-surface, #fff)', borderColor: 'var(--overlay-border)' }}
      data-vn-slash-menu
    >
      <div className="px-2 py-1 text-[10px] font-semibold uppercase opacity-60">Slash commands</div>
      {commands.map((c, i) => {
        const Icon = ICONS[c.id] ?? ScrollText;
        return (
          <div
            key={c.id}
            id={`${listboxId}-${c.id}`}
            role="option"
            aria-selected={i === clamped}
            className="flex cursor-pointer items-start gap-2 rounded px-2 py-1.5 text-xs"
            style={i === clamped ? { background: 'color-mix(in srgb, var(--accent, #5b7fff) 15%, transparent)' } : undefined}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onPick(c)}
            onMouseEnter={() => setActive(i)}
          >
            <Icon size={14} className="mt-0.5 shrink-0" aria-hidden="true" />
            <div className="min-w-0">
              <div className="flex items-center gap-1.5">
                <span className="font-semibold">{c.label}</span>
                <code className="opacity-60">{c.trigger}</code>
                {c.asksValue && <span className="rounded border px-1 text-[9px] opacity-70">Asks for a value</span>}
              </div>
              <div className="opacity-70">{c.description}</div>
            </div>
          </div>
        );
      })}
    </div>,
    document.body,
  );
}
