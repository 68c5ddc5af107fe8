// The main window's page (index.html). Its views arrive with later work; until then it shows
// the application's name and version and where to find it, and runs the developer
// verification routine when one was asked for.
import { useEffect, useState } from 'react';
import { appVersionCache } from '../main/shared/pageCaches';
import { appStore, useAppStore } from '../store/appStore';
import { bootPage } from '../theme/bootstrap';
import { devVerify } from '../theme/devVerify';
import { Logo } from '../theme/Logo';
import { WORDS } from '../theme/theme';
import { formatCombo } from '../keyboard/keyCombos';
import { useFirstViewMark } from './firstView';

function MainWindow() {
  const view = useAppStore((s) => s.activeView);
  const [version, setVersion] = useState(appVersionCache.peek() ?? '');
  useFirstViewMark(view);
  useEffect(() => {
    let live = true;
    void appVersionCache.get().then((v) => {
      if (live && v) setVersion(v);
    });
    void devVerify(appStore);
    return () => {
      live = false;
    };
  }, []);
  return (
    <main
      data-vn-page="main"
      data-vn-view={view}
      className="page-enter flex h-full flex-col items-center justify-center gap-3 p-8 text-center"
    >
      <Logo variant="icon" height={56} />
      <h1 className="text-2xl font-semibold">Vantorel</h1>
      <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
        Vantorel keeps running in the {WORDS.statusIconPlace}. Press{' '}
        <kbd className="rounded px-1.5 py-0.5 font-mono text-xs" style={{ background: 'var(--bg-hover)' }}>
          {formatCombo(WORDS.defaultSearchHotkey)}
        </kbd>{' '}
        to search your files from anywhere.
      </p>
      <p data-vn-version className="text-xs" style={{ color: 'var(--text-tertiary)' }}>
        {version}
      </p>
    </main>
  );
}

bootPage(<MainWindow />);
