// The main window's navigation: narrow (icons only) while the search view shows, wide with
// labels otherwise; the logo at the top, one entry per view, the version at the bottom. In
// gaming mode only Home can be chosen.
import { Copy, FolderTree, Home, Lock, Search, Settings, type LucideIcon } from 'lucide-react';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { Logo } from '../../theme/Logo';
import { useAppVersion } from '../shared/useAppVersion';

export const NAV_ENTRIES: ReadonlyArray<{ view: string; label: string; icon: LucideIcon }> = [
  { view: 'search', label: 'Search', icon: Search },
  { view: 'home', label: 'Home', icon: Home },
  { view: 'index', label: 'Index', icon: FolderTree },
  { view: 'duplicates', label: 'Duplicates', icon: Copy },
  { view: 'settings', label: 'Settings', icon: Settings },
];

export const SIDEBAR_NARROW = 62;
export const SIDEBAR_WIDE = 220;
const GAMING_TIP = 'Resume Vantorel (Gaming mode is on) to use this section';

export function Sidebar() {
  const api = useAppStoreApi();
  const view = useAppStore((s) => s.activeView);
  const gaming = useAppStore((s) => s.appMode === 'gaming');
  const version = useAppVersion() ?? '';
  const narrow = view === 'search';
  return (
    <nav
      aria-label="Main"
      data-vn-sidebar
      className="flex shrink-0 flex-col overflow-hidden"
      style={{
        width: narrow ? SIDEBAR_NARROW : SIDEBAR_WIDE,
        transition: 'width 0.3s cubic-bezier(0.4, 0, 0.2, 1)',
        background: 'var(--bg-secondary)',
        borderRight: '1px solid var(--border-subtle)',
      }}
    >
      <div data-drag-region className={`flex h-[72px] shrink-0 items-center ${narrow ? 'justify-center' : 'px-5'}`}>
        {narrow ? <Logo variant="icon" height={26} /> : <Logo variant="full" height={26} />}
      </div>
      <ul className="flex flex-col gap-0.5 px-2">
        {NAV_ENTRIES.map(({ view: entry, label, icon: Icon }) => {
          const current = entry === view;
          const disabled = gaming && entry !== 'home';
          return (
            <li key={entry}>
              <Tooltip content={disabled ? GAMING_TIP : label}>
                <button
                  type="button"
                  data-vn-nav={entry}
                  aria-current={current ? 'page' : undefined}
                  aria-label={label}
                  disabled={disabled}
                  onClick={() => api.getState().setActiveView(entry)}
                  className={`relative flex h-9 items-center gap-3 rounded-md text-sm disabled:opacity-40 ${
                    narrow ? 'justify-center' : 'px-3'
                  }`}
                  style={{
                    width: narrow ? SIDEBAR_NARROW - 16 : SIDEBAR_WIDE - 16,
                    background: current ? 'var(--bg-active)' : 'transparent',
                    color: current ? 'var(--accent-text)' : 'var(--text-secondary)',
                  }}
                >
                  {current && (
                    <span
                      aria-hidden="true"
                      className="absolute left-0 top-1.5 bottom-1.5 w-[2px] rounded"
                      style={{ background: 'var(--accent-fill)' }}
                    />
                  )}
                  <Icon size={17} aria-hidden="true" className="shrink-0" />
                  <span
                    className="flex-1 truncate text-left"
                    style={{
                      opacity: narrow ? 0 : 1,
                      transition: 'opacity 0.2s',
                      display: narrow ? 'none' : undefined,
                    }}
                  >
                    {label}
                  </span>
                  {disabled && !narrow && <Lock size={12} aria-hidden="true" />}
                </button>
              </Tooltip>
            </li>
          );
        })}
      </ul>
      <p data-vn-version className="mt-auto p-3 text-center text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
        {version ? `v${version}` : ''}
      </p>
    </nav>
  );
}
