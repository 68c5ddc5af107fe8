// "How to use search": the overlay's help panel with the search modes, app modes, keyboard
// shortcuts (built from the user's hot keys and keep-open key), AI features and tips. A modal
// dialog that keeps the keyboard inside it and gives the focus back when it closes.
import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useAppStore } from '../store/appStore';
import { PLATFORM, PLATFORM_WORDS, WORDS, modifierLabel, type Platform } from '../theme/theme';
import { defaultHotkeyLabel, formatCombo } from './keyCombos';
import { useFocusTrap } from './useFocusTrap';

export interface ShortcutRow {
  keys: string;
  action: string;
}

/** The shortcut list for the user's settings. No system preview key is claimed on Linux, so
 * its row is shown on macOS only. */
export function shortcutRows(
  settings: { hotkey: string; hotkey_secondary: string | null; keep_open_modifier: string },
  platform: Platform = PLATFORM,
): ShortcutRow[] {
  const hotkey = settings.hotkey.trim() !== '' ? settings.hotkey : PLATFORM_WORDS[platform].defaultSearchHotkey;
  const rows: ShortcutRow[] = [{ keys: formatCombo(hotkey, ' + ', platform), action: 'Toggle search overlay' }];
  if (settings.hotkey_secondary && settings.hotkey_secondary.trim() !== '') {
    rows.push({ keys: formatCombo(settings.hotkey_secondary, ' + ', platform), action: 'Toggle search overlay (backup)' });
  }
  const keepOpen = modifierLabel(settings.keep_open_modifier === 'alt' ? 'alt' : 'shift', platform);
  rows.push(
    { keys: 'Esc', action: 'Close the open dropdown, otherwise the overlay' },
    { keys: '↑ / ↓', action: 'Navigate results' },
    { keys: 'Enter', action: 'Open the selected file (closes the overlay)' },
    { keys: 'Double-click', action: 'Open a result (closes the overlay)' },
    { keys: `${keepOpen} + Enter / dbl-click`, action: 'Open, but keep the overlay open (open several)' },
  );
  if (platform === 'mac') rows.push({ keys: '⌘Y / Space', action: 'Quick Look the selected file' });
  rows.push(
    { keys: `${platform === 'mac' ? '⌘' : 'Ctrl'} + Click`, action: 'Pin the result as a preview tab (compare several)' },
    { keys: '?', action: 'Open this help panel' },
    { keys: '>', action: 'Open command palette inside search' },
  );
  return rows;
}

const Kbd = ({ children }: { children: ReactNode }) => (
  <kbd className="rounded px-1.5 py-0.5 font-mono text-[11px]" style={{ border: '1px solid var(--overlay-border)', background: 'var(--overlay-bg-subtle)' }}>
    {children}
  </kbd>
);

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mb-5 break-inside-avoid">
      <h3 className="mb-2 text-xs font-semibold uppercase tracking-wide" style={{ color: 'var(--overlay-text-faint)' }}>
        {title}
      </h3>
      {children}
    </section>
  );
}

const Entry = ({ name, children }: { name: string; children: ReactNode }) => (
  <div className="mb-2 text-sm">
    <p className="font-medium">{name}</p>
    <div style={{ color: 'var(--overlay-text-secondary)' }}>{children}</div>
  </div>
);

const MODES: ReadonlyArray<{ name: string; summary: string; detail: string; example: ReactNode }> = [
  {
    name: 'Hybrid',
    summary: 'AI + keyword combined. The smart default for most searches.',
    detail: "Runs all four search techniques and merges them by rank. Best when you don't know exactly which one to use.",
    example: '"Q4 budget proposal"',
  },
  {
    name: 'Semantic',
    summary: 'Meaning-based. Finds concepts, not just words.',
    detail: 'Uses AI embeddings to match by concept. Great for natural-language queries; works across languages.',
    example: '"vacation photos in Italy"',
  },
  {
    name: 'Keyword',
    summary: 'Exact words anywhere in the file.',
    detail: 'Classic full-text search (BM25). Use when you remember specific terms.',
    example: '"config.toml" or "renew lease"',
  },
  {
    name: 'Exact',
    summary: 'Case-insensitive substring match, verbatim phrase.',
    detail: 'Strictest mode. Use when you need the exact characters in the exact order.',
    example: '"TODO: review"',
  },
];

export function HelpDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const settings = useAppStore((s) => s.settings);
  const ref = useFocusTrap<HTMLDivElement>({ active: open, onEscape: onClose });
  if (!open) return null;
  const rows = shortcutRows(settings);
  return (
    <div className="fixed inset-0 z-[1200] flex items-center justify-center" style={{ background: 'rgba(0,0,0,0.45)' }} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label="How to use search"
        data-vn-help-dialog
        className="flex flex-col overflow-hidden"
        style={{
          width: 'min(980px, 94vw)',
          maxHeight: 'calc(100vh - 96px)',
          background: 'var(--overlay-bg)',
          color: 'var(--overlay-text)',
          border: '1px solid var(--overlay-border)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--overlay-shadow)',
        }}
      >
        <header className="flex items-center justify-between px-5 py-3" style={{ borderBottom: '1px solid var(--overlay-border)' }}>
          <h2 className="text-base font-semibold">How to use search</h2>
          <button type="button" title="Close" aria-label="Close help" onClick={onClose} className="rounded p-1" style={{ color: 'var(--overlay-text-muted)' }}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4" style={{ columnCount: 2, columnGap: 32 }}>
          <Section title="Search modes">
            {MODES.map((m) => (
              <Entry key={m.name} name={m.name}>
                <p>{m.summary}</p>
                <p className="text-xs">{m.detail}</p>
                <p className="text-xs" style={{ color: 'var(--overlay-text-faint)' }}>
                  Try: {m.example}
                </p>
              </Entry>
            ))}
          </Section>
          <Section title="App modes">
            <Entry name="Active (default)">Everything works: search, indexing, AI summaries, Ask your files, file watcher.</Entry>
            <Entry name="Performance">
              Search + Duplicates only. Indexing + AI summaries + Ask your files + file watcher all paused. LLM and image captioner unloaded. Search-channel
              models stay loaded for instant {defaultHotkeyLabel()}.
            </Entry>
            <Entry name="Gaming">
              Everything is paused, the hot key included, and every AI model that can be unloaded is dropped. Some video memory stays in Vantorel's own
              allocator pool until you restart it from the banner, the {WORDS.statusIconPlace} or the overlay's paused card. Gaming is chosen from the{' '}
              {WORDS.statusIconPlace} or the title-bar chip; the hot key only switches between Active and Performance.
            </Entry>
          </Section>
          <Section title="Keyboard shortcuts">
            <table className="w-full text-sm">
              <tbody>
                {rows.map((r) => (
                  <tr key={r.action}>
                    <td className="whitespace-nowrap py-1 pr-3 align-top">
                      <Kbd>{r.keys}</Kbd>
                    </td>
                    <td className="py-1" style={{ color: 'var(--overlay-text-secondary)' }}>
                      {r.action}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Section>
          <Section title="AI features">
            <Entry name="Ask your files">
              Click Ask on the search bar to ask a natural-language question across your indexed files. Answers cite the source files in [brackets].
            </Entry>
            <Entry name="Ask about one file">
              Right-click a result and choose "Ask about this file", or drag the result onto the Ask panel. The question is then answered from that file only.
            </Entry>
            <Entry name="AI Summary">On the Balanced and Max tiers, document previews show a one-sentence AI summary. Generated on first open, cached after that.</Entry>
            <Entry name="AI Rename">Right-click a file → "Suggest better name…". Get 5 LLM suggestions based on the file's content.</Entry>
            <Entry name="Find Similar">Right-click → Find Similar surfaces files that share embeddings + metadata with the source.</Entry>
          </Section>
          <Section title="Pro tips">
            <ul className="list-disc pl-4 text-sm" style={{ color: 'var(--overlay-text-secondary)' }}>
              <li>Type a file-type word like 'photos' or 'excel'. Vantorel auto-filters.</li>
              <li>Right-click a result for Find Similar, Open Folder, Copy Path.</li>
              <li>Save your favourite filter combinations as views for one-click reuse.</li>
              <li>Multilingual: search English, find Turkish (or vice versa).</li>
            </ul>
          </Section>
        </div>
        <footer className="px-5 py-2 text-xs" style={{ borderTop: '1px solid var(--overlay-border)', color: 'var(--overlay-text-faint)' }}>
          Press <Kbd>Esc</Kbd> to close
        </footer>
      </div>
    </div>
  );
}

