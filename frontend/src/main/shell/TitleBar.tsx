// The main window's title bar. The window keeps the system's own frame, which draws the
// title, the window buttons and the drag area, so this bar holds only the app mode and the
// search hot key: on macOS at the right, past the room for the window's own buttons;
// elsewhere at the left.
import { IS_MAC } from '../../theme/theme';
import { AppModeIndicator } from './AppModeIndicator';
import { HotkeyBadge } from './HotkeyBadge';

export function TitleBar() {
  return (
    <header
      data-vn-titlebar
      className="flex h-9 shrink-0 items-center gap-2 px-3"
      style={{ background: 'var(--bg-secondary)', borderBottom: '1px solid var(--border-subtle)' }}
    >
      {IS_MAC ? (
        <>
          <div className="w-[76px] shrink-0" />
          <div className="ml-auto flex items-center gap-2">
            <HotkeyBadge />
            <AppModeIndicator />
          </div>
        </>
      ) : (
        <>
          <AppModeIndicator />
          <HotkeyBadge />
        </>
      )}
    </header>
  );
}
