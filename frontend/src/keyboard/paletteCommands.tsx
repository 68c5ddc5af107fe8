// The command palette shown under the search box while its text begins with ">": the fixed
// entries, which of them match the text, and the list with its highlight. The host runs an
// entry through `runPaletteCommand` with what the entry needs.
import { Database, FolderOpen, Search, Settings, Trash2, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';

export type PaletteCommandId = 'open-settings' | 'open-search' | 'clear-history' | 'open-folder' | 'model-status';

export interface PaletteCommand {
  id: PaletteCommandId;
  label: string;
  description: string;
  icon: LucideIcon;
}

export const PALETTE_COMMANDS: readonly PaletteCommand[] = [
  { id: 'open-settings', label: 'Open Settings', description: 'Show the settings window', icon: Settings },
  { id: 'open-search', label: 'Open Search', description: 'Focus the search input', icon: Search },
  { id: 'clear-history', label: 'Clear Search History', description: 'Remove all recent searches', icon: Trash2 },
  { id: 'open-folder', label: 'Open App Data Folder', description: 'Open the Vantorel data directory', icon: FolderOpen },
  { id: 'model-status', label: 'Model Status', description: 'Check embedding model info', icon: Database },
];

/** The entries whose label or description contains the text after ">" (all when blank). */
export function matchingCommands(text: string): PaletteCommand[] {
  const needle = text.replace(/^>/, '').trim().toLowerCase();
  if (needle === '') return [...PALETTE_COMMANDS];
  return PALETTE_COMMANDS.filter((c) => c.label.toLowerCase().includes(needle) || c.description.toLowerCase().includes(needle));
}

export interface PaletteContext {
  showMainWindow(): Promise<void>;
  dismissOverlay(): Promise<unknown>;
  clearSearchHistory(): Promise<unknown>;
  openDataFolder(): Promise<unknown>;
  emptyBox(): void;
  focusInput(): void;
}

/** Runs an entry; a failing step is logged and the rest still runs. */
export async function runPaletteCommand(id: PaletteCommandId, ctx: PaletteContext): Promise<void> {
  const step = async (what: string, run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (e) {
      console.warn(`[palette] ${what} failed:`, e);
    }
  };
  switch (id) {
    case 'open-settings':
    case 'model-status':
      await step('showing the main window', ctx.showMainWindow);
      await step('dismissing the overlay', ctx.dismissOverlay);
      return;
    case 'open-search':
      ctx.emptyBox();
      ctx.focusInput();
      return;
    case 'clear-history':
      await step('clearing the search history', ctx.clearSearchHistory);
      ctx.emptyBox();
      return;
    case 'open-folder':
      await step('opening the data folder', ctx.openDataFolder);
      return;
  }
}

/** The highlight of the palette: starts at the first entry and returns there whenever the
 * number of matches changes; moves are clamped. */
export function usePaletteHighlight(count: number): [number, (i: number) => void, (by: 1 | -1) => void] {
  const [at, setAt] = useState(0);
  useEffect(() => setAt(0), [count]);
  const move = (by: 1 | -1) => setAt((i) => Math.max(0, Math.min(count - 1, i + by)));
  return [Math.min(at, Math.max(0, count - 1)), setAt, move];
}

export function CommandPalette({
  commands,
  highlighted,
  onHover,
  onRun,
}: {
  commands: readonly PaletteCommand[];
  highlighted: number;
  onHover: (i: number) => void;
  onRun: (c: PaletteCommand) => void;
}) {
  return (
    <div data-vn-palette className="mt-2 rounded-xl p-2" style={{ background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)' }}>
      <p className="px-2 pb-1 text-[10px] font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
        Commands
      </p>
      {commands.length === 0 ? (
        <p className="px-2 py-2 text-sm" style={{ color: 'var(--overlay-text-muted)' }}>
          No matching commands
        </p>
      ) : (
        <ul role="listbox" aria-label="Commands">
          {commands.map((c, i) => {
            const Icon = c.icon;
            return (
              <li key={c.id}>
                <button
                  type="button"
                  role="option"
                  aria-selected={i === highlighted}
                  data-vn-palette-entry={c.id}
                  onMouseEnter={() => onHover(i)}
                  onClick={() => onRun(c)}
                  className="flex w-full items-center gap-3 rounded-lg px-2 py-1.5 text-left"
                  style={{ background: i === highlighted ? 'var(--overlay-bg-hover)' : undefined, color: 'var(--overlay-text)' }}
                >
                  <Icon size={15} aria-hidden="true" style={{ color: 'var(--overlay-text-muted)' }} />
                  <span className="min-w-0 flex-1">
                    <span className="block text-sm">{c.label}</span>
                    <span className="block text-[11px]" style={{ color: 'var(--overlay-text-faint)' }}>
                      {c.description}
                    </span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
