// The title bar's reminder of the search hot key; a click opens the search overlay.
import { Search } from 'lucide-react';
import { showSearchOverlay } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { comboParts } from '../../keyboard/keyCombos';
import { useAppStore } from '../../store/appStore';
import { WORDS } from '../../theme/theme';

/** The search hot key of the settings, or the platform's default. */
export function useSearchHotkey(): string {
  const hotkey = useAppStore((s) => s.settings.hotkey);
  return hotkey && hotkey.trim() !== '' ? hotkey : WORDS.defaultSearchHotkey;
}

/** The key caps of a hot key, each in its own cap, joined by "+". */
export function KeyCaps({ combo }: { combo: string }) {
  const parts = comboParts(combo);
  return (
    <span className="inline-flex items-center gap-0.5" data-vn-keycaps>
      {parts.map((p, i) => (
        <span key={i} className="inline-flex items-center gap-0.5">
          {i > 0 && <span aria-hidden="true">+</span>}
          <kbd
            className="rounded px-1 py-px font-mono text-[11px]"
            style={{ background: 'var(--bg-hover)', border: '1px solid var(--border-color)' }}
          >
            {p}
          </kbd>
        </span>
      ))}
    </span>
  );
}

export function HotkeyBadge() {
  const hotkey = useSearchHotkey();
  const text = comboParts(hotkey).join('+');
  return (
    <Tooltip content={`Press ${text} in any app to search your files`}>
      <button
        type="button"
        data-vn-hotkey-badge="1"
        aria-label={`Open search (${text})`}
        onClick={() => showSearchOverlay().catch((e) => console.warn('showSearchOverlay failed:', e))}
        className="inline-flex items-center gap-1.5 rounded-md px-2 py-1 text-xs"
        style={{ color: 'var(--text-secondary)', background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}
      >
        <Search size={12} aria-hidden="true" />
        Search anywhere
        <KeyCaps combo={hotkey} />
      </button>
    </Tooltip>
  );
}
