// The search box of the overlay and the main window's search view: one input (marked for
// the keyboard rules), its leading icon by state, the Enter hint, the clear button, and the
// Ask and Help buttons when the host offers them. In similar-files mode it names the source
// file instead. The command list of a ">" text is drawn by its host under the box.
import { HelpCircle, Loader2, MessageSquare, Search, Sparkles, Terminal, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { WORDS } from '../theme/theme';

export interface SearchBoxProps {
  value: string;
  onChange: (text: string) => void;
  isSearching: boolean;
  isRefining: boolean;
  chatOpen?: boolean;
  onToggleChat?: () => void;
  chatDisabledReason?: 'performance' | 'gaming' | null;
  onHelp?: () => void;
  /** The source file's name in similar-files mode. */
  similarMode?: string | null;
  onClearSimilar?: () => void;
  showEnterHint?: boolean;
}

export function SearchBox({
  value,
  onChange,
  isSearching,
  isRefining,
  chatOpen = false,
  onToggleChat,
  chatDisabledReason = null,
  onHelp,
  similarMode = null,
  onClearSimilar,
  showEnterHint = false,
}: SearchBoxProps) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const command = value.startsWith('>');
  const busy = isSearching || isRefining;
  const similar = similarMode !== null && similarMode !== undefined;
  const icon = similar ? (
    <Sparkles size={18} aria-hidden="true" />
  ) : command ? (
    <Terminal size={18} aria-hidden="true" />
  ) : busy ? (
    <Loader2 size={18} className="animate-spin-1s" aria-hidden="true" />
  ) : (
    <Search size={18} aria-hidden="true" />
  );
  const clear = () => {
    if (similar) onClearSimilar?.();
    else onChange('');
    input.current?.focus();
  };
  const askTitle = chatDisabledReason
    ? `Ask your files is paused: switch out of ${chatDisabledReason === 'gaming' ? 'Gaming' : 'Performance'} mode to use it`
    : chatOpen
      ? 'Close Ask your files'
      : 'Ask your files';
  return (
    <div
      data-vn-search-box
      className="flex h-12 items-center gap-2 rounded-xl px-3"
      style={{ background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' }}
    >
      <span style={{ color: 'var(--overlay-text-muted)' }}>{icon}</span>
      {similar ? (
        <span className="min-w-0 flex-1 truncate text-sm">Similar to: {similarMode}</span>
      ) : (
        <input
          ref={input}
          data-vn-search-input="1"
          value={value}
          onChange={(e) => onChange(e.target.value)}
          placeholder="What are you looking for?"
          spellCheck={false}
          autoComplete="off"
          className="min-w-0 flex-1 bg-transparent text-[15px] outline-none"
          style={{ color: 'var(--overlay-text)' }}
        />
      )}
      {showEnterHint && !command && !similar && (
        <span data-vn-enter-hint className="inline-flex shrink-0 items-center gap-1 text-xs" style={{ color: 'var(--overlay-text-faint)' }}>
          <kbd className="rounded px-1 font-mono" style={{ border: '1px solid var(--overlay-border)' }}>
            ↵
          </kbd>
          to search
        </span>
      )}
      {(value !== '' || similar) && (
        <button type="button" title="Clear search" aria-label="Clear search" onClick={clear} className="rounded p-1" style={{ color: 'var(--overlay-text-muted)' }}>
          <X size={15} aria-hidden="true" />
        </button>
      )}
      {onToggleChat && (
        <button
          type="button"
          title={askTitle}
          aria-disabled={chatDisabledReason ? true : undefined}
          onClick={() => {
            if (!chatDisabledReason) onToggleChat();
          }}
          className="inline-flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-xs"
          style={{
            opacity: chatDisabledReason ? 0.5 : 1,
            background: chatOpen ? 'color-mix(in srgb, #5B7FFF 20%, transparent)' : 'var(--overlay-bg-hover)',
          }}
        >
          <MessageSquare size={13} aria-hidden="true" />
          Ask
        </button>
      )}
      {onHelp && (
        <button type="button" title={`Help (${WORDS.primaryModifier}+/)`} aria-label="Help and keyboard shortcuts" onClick={onHelp} className="rounded p-1" style={{ color: 'var(--overlay-text-muted)' }}>
          <HelpCircle size={15} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
