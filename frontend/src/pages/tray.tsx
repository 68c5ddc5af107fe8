// The tray pop-up's page (tray-popup.html). It hides itself when it loses focus; its card
// arrives with later work.
import { useEffect } from 'react';
import { hideTrayPopup, openMainWindow, quitApp } from '../commandClient';
import { getCurrentWindow } from '../shell/core';
import { bootPage } from '../theme/bootstrap';
import { IS_MAC } from '../theme/theme';

function TrayPopup() {
  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | undefined;
    const unlisten = getCurrentWindow().onFocusChanged(({ payload: focused }) => {
      if (pending) clearTimeout(pending);
      pending = undefined;
      if (!focused) pending = setTimeout(() => hideTrayPopup().catch(() => {}), 100);
    });
    return () => {
      if (pending) clearTimeout(pending);
      unlisten.then((f) => f());
    };
  }, []);
  return (
    <div
      data-vn-page="tray-popup"
      className="flex w-[320px] flex-col gap-2 p-3"
      style={{ background: 'var(--bg-elevated)', borderRadius: 'var(--card-radius)', boxShadow: 'var(--shadow-lg)' }}
    >
      <button type="button" onClick={() => openMainWindow().catch((e) => console.warn('open_main_window:', e))}>
        Open Vantorel
      </button>
      <button type="button" onClick={() => quitApp().catch((e) => console.warn('quit_app:', e))}>
        Quit
      </button>
    </div>
  );
}

bootPage(<TrayPopup />, IS_MAC ? ['tray-popup-body', 'mac'] : ['tray-popup-body']);
