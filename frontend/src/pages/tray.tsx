// The tray pop-up's page (tray-popup.html). It hides itself when it loses focus; its card
// arrives with later work.
import { useEffect } from 'react';
import { getCurrentWindow, invoke } from '../shell/core';
import { mountPage } from './mount';

function TrayPopup() {
  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | undefined;
    const unlisten = getCurrentWindow().onFocusChanged(({ payload: focused }) => {
      if (pending) clearTimeout(pending);
      pending = undefined;
      if (!focused) pending = setTimeout(() => invoke('hide_tray_popup').catch(() => {}), 100);
    });
    return () => {
      unlisten.then((f) => f());
    };
  }, []);
  return (
    <div data-vn-page="tray-popup">
      <button onClick={() => invoke('open_main_window')}>Open Vantorel</button>
      <button onClick={() => invoke('quit_app')}>Quit</button>
    </div>
  );
}

mountPage(<TrayPopup />);
