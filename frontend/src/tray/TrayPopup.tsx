// The tray pop-up's card: a status line and progress bar, the indexing speed, the everyday
// buttons (search, main window, mode menu, pause or resume, stop), the way out of a restricted
// mode with the restart card in gaming mode, the update check and Quit. It keeps its own state
// (no store), reads it with commands and follows the events; every focus re-reads the
// settings, mode and model status. Progress records, up to hundreds a second while a run
// goes on, are taken at most once per frame (every 100 ms while the pop-up is hidden). It hides when focus leaves it for more than 100 ms, on
// Escape, and after opening search, the main window or finding an update.
import { Check, Gauge, Pause, Play, Search, Settings, Square, Zap } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { isBackgroundSummaryState, isModelRecord, type BackgroundSummaryState } from '../backend';
import {
  getAppMode,
  getModelStatus,
  getSettings,
  hideTrayPopup,
  onEvent,
  openMainWindow,
  pauseBackgroundSummary,
  pauseIndexing,
  quitApp,
  resumeBackgroundSummary,
  resumeIndexing,
  setAppMode,
  showSearchOverlay,
  stopBackgroundSummary,
  stopIndexing,
} from '../commandClient';
import { GamingRestartCard } from '../components/GamingRestartCard';
import { emit, getCurrentWindow, getVersion, type UnlistenFn } from '../shell/core';
import { LatestPerFrame } from '../main/shared/latestPerFrame';
import { IndexingSpeedControl } from '../theme/IndexingSpeedControl';
import { Logo } from '../theme/Logo';
import { leaveModeLabel } from '../theme/appModeIndicator';
import { useModelDownloads } from '../theme/modelDownloads';
import { applyTheme, MODE_LABELS, WORDS } from '../theme/theme';
import { UPDATE_FOUND_EVENT, checkForUpdate } from '../update/updates';
import {
  IDLE_TRAY_PROGRESS,
  modelState,
  progressPercent,
  showsLeaveBlock,
  statusLine,
  trayButtons,
  trayIndicator,
  trayProgressOf,
  updateFailureText,
  type TrayAction,
  type TrayMode,
} from './trayRules';

export const HIDE_GRACE_MS = 100;

const MODES: ReadonlyArray<{ id: TrayMode; name: string; text: string }> = [
  { id: 'active', name: 'Active', text: 'Default: everything works' },
  { id: 'performance', name: 'Performance', text: 'Search + Duplicates only' },
  { id: 'gaming', name: 'Gaming', text: 'All paused + AI models unloaded' },
];
const MODE_COLOURS: Readonly<Record<TrayMode, string | null>> = { active: null, performance: '#5B7FFF', gaming: '#F5A524' };

function isMode(v: unknown): v is TrayMode {
  return v === 'active' || v === 'performance' || v === 'gaming';
}

const ignore = () => {};

function run(action: TrayAction): Promise<unknown> {
  switch (action) {
    case 'pause_indexing':
      return pauseIndexing();
    case 'resume_indexing':
      return resumeIndexing();
    case 'pause_summaries':
      return pauseBackgroundSummary();
    case 'resume_summaries':
      return resumeBackgroundSummary();
    case 'stop_indexing':
      return stopIndexing();
    case 'stop_summaries':
      return stopBackgroundSummary();
    default:
      return Promise.resolve();
  }
}

export function TrayPopup() {
  const [mode, setMode] = useState<TrayMode>('active');
  const [progress, setProgress] = useState(IDLE_TRAY_PROGRESS);
  const [summary, setSummary] = useState<BackgroundSummaryState | null>(null);
  const [version, setVersion] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState<boolean | null>(null);
  const [hotkey, setHotkey] = useState(WORDS.defaultSearchHotkey);
  const [modelStatus, setModelStatus] = useState<string | null>(null);
  const downloads = useModelDownloads();
  const pendingHide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const checkRunning = useRef(false);

  // Counts the focus re-reads that have come back, so a driver can tell the card shows fresh
  // state (data-vn-tray-fresh).
  const [fresh, setFresh] = useState(0);

  const readSettings = useCallback(() => {
    return getSettings().then((s) => {
      applyTheme(typeof s?.theme === 'string' ? s.theme : 'system');
      setAdvanced(s?.show_advanced === true);
      if (typeof s?.hotkey === 'string' && s.hotkey !== '') setHotkey(s.hotkey);
    }, ignore);
  }, []);
  const readMode = useCallback(() => {
    return getAppMode().then((m) => isMode(m) && setMode(m), ignore);
  }, []);
  const readModels = useCallback(() => {
    return getModelStatus().then((list) => {
      const embedder = Array.isArray(list) ? list.find((m) => isModelRecord(m) && m.key === 'embedder') : undefined;
      if (!embedder || !isModelRecord(embedder)) return;
      setModelStatus(embedder.loaded ? 'ready' : embedder.on_disk ? 'loading' : 'downloading');
    }, ignore);
  }, []);

  const hide = useCallback(() => {
    hideTrayPopup().catch(ignore);
  }, []);

  useEffect(() => {
    readMode();
    getVersion().then((v) => typeof v === 'string' && setVersion(v), ignore);
    readSettings();
    readModels();
    const progressFeed = new LatestPerFrame((p: unknown) => setProgress(trayProgressOf(p)));
    const offs: Array<Promise<UnlistenFn>> = [
      onEvent('app-mode', (m) => isMode(m) && setMode(m)),
      onEvent('indexing-progress', (p) => progressFeed.push(p)),
      onEvent('background-summary-state', (s) => setSummary(isBackgroundSummaryState(s) ? s : null)),
      onEvent('model-status', (s) => {
        if (s === 'downloading' || s === 'loading' || s === 'ready' || s === 'failed') setModelStatus(s);
      }),
      getCurrentWindow().onFocusChanged(({ payload: focused }) => {
        clearTimeout(pendingHide.current);
        pendingHide.current = undefined;
        if (focused) {
          void Promise.all([readSettings(), readMode(), readModels()]).then(() => setFresh((n) => n + 1));
          return;
        }
        pendingHide.current = setTimeout(() => {
          pendingHide.current = undefined;
          setMenuOpen(false);
          setMessage(null);
          hide();
        }, HIDE_GRACE_MS);
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(pendingHide.current);
      progressFeed.dispose();
      window.removeEventListener('keydown', onKey);
      offs.forEach((p) => p.then((off) => off(), ignore));
    };
  }, [readMode, readSettings, readModels, hide]);

  const facts = { mode, progress, summary, model: modelState(modelStatus, downloads) };
  const indicator = trayIndicator(mode, advanced);
  const buttons = trayButtons(facts, indicator, hotkey);
  const percent = progressPercent(facts);
  const leave = showsLeaveBlock(mode, indicator) ? leaveModeLabel(mode) : null;

  const press = (action: TrayAction) => {
    if (action === 'search') {
      showSearchOverlay().catch(ignore).finally(hide);
      return;
    }
    if (action === 'settings') {
      openMainWindow().catch(ignore).finally(hide);
      return;
    }
    if (action === 'mode') {
      setMenuOpen((o) => !o);
      return;
    }
    run(action).catch(ignore);
  };
  const chooseMode = (next: TrayMode) => {
    setMenuOpen(false);
    if (next === mode) return;
    setMode(next);
    setAppMode(next).catch((e) => console.warn('setAppMode failed:', e));
  };
  const checkUpdates = async () => {
    if (checkRunning.current) return;
    checkRunning.current = true;
    setChecking(true);
    setMessage(null);
    try {
      const found = await checkForUpdate('stable');
      if (found) {
        await emit(UPDATE_FOUND_EVENT).catch(ignore);
        setMessage('Update available. See the toast in the main window.');
        hide();
      } else {
        setMessage('✓ Up to date.');
      }
    } catch (e) {
      setMessage(updateFailureText(e));
    } finally {
      checkRunning.current = false;
      setChecking(false);
    }
  };

  const colour = MODE_COLOURS[mode];
  const showsPausedIcon = buttons.find((b) => b.id === 'pause')?.label === 'Resume';
  const icon = (id: string) => {
    switch (id) {
      case 'search':
        return <Search size={15} aria-hidden="true" />;
      case 'settings':
        return <Settings size={15} aria-hidden="true" />;
      case 'mode':
        return <Gauge size={15} aria-hidden="true" />;
      case 'pause':
        return showsPausedIcon ? <Play size={15} aria-hidden="true" /> : <Pause size={15} aria-hidden="true" />;
      default:
        return <Square size={15} aria-hidden="true" />;
    }
  };

  return (
    <div
      data-vn-page="tray-popup"
      data-vn-tray-mode={mode}
      data-vn-tray-fresh={fresh}
      className="vn-tray-card flex max-h-[440px] min-h-[200px] w-[320px] flex-col select-none"
      style={{
        background: 'var(--bg-primary)',
        border: '1px solid var(--border-color)',
        borderRadius: 14,
        boxShadow: '0 18px 48px rgba(0,0,0,0.35), 0 2px 8px rgba(0,0,0,0.2)',
      }}
    >
      <header className="flex items-center gap-2 px-4 pt-3">
        <Logo height={18} />
        {version && (
          <span className="text-[10px]" style={{ color: 'var(--text-tertiary)' }}>
            v{version}
          </span>
        )}
        <span className="flex-1" />
        {indicator.kind !== 'none' && (
          <span
            aria-label={`${MODE_LABELS[mode]} mode`}
            data-vn-tray-badge={mode}
            className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium"
            style={
              colour
                ? { color: colour, background: `${colour}1f`, border: `1px solid ${colour}66` }
                : { color: 'var(--text-secondary)', border: '1px solid var(--border-color)' }
            }
          >
            {mode === 'performance' && <Zap size={11} aria-hidden="true" />}
            {mode === 'gaming' && <Pause size={11} aria-hidden="true" />}
            {MODE_LABELS[mode]}
          </span>
        )}
      </header>
      <div className="flex flex-wrap items-center justify-between gap-x-2 gap-y-1 px-4 pt-2 text-xs" style={{ color: 'var(--text-secondary)' }}>
        <span className="whitespace-nowrap">Indexing speed</span>
        <IndexingSpeedControl variant="compact" />
      </div>
      <div className="flex flex-col gap-1.5 px-4 pt-2">
        <p data-vn-tray-status className="truncate text-sm font-medium" title={statusLine(facts)}>
          {statusLine(facts)}
        </p>
        {percent !== null && (
          <div
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            className="h-1 w-full overflow-hidden rounded-full"
            style={{ background: 'var(--border-color)' }}
          >
            <div className="brand-gradient h-full transition-normal" style={{ width: `${percent}%` }} />
          </div>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-3">
        <div className="grid grid-cols-3 gap-2">
          {buttons.map((b) => (
            <button
              key={b.id}
              type="button"
              data-vn-tray-button={b.id}
              title={b.title}
              disabled={!b.enabled}
              aria-expanded={b.id === 'mode' ? menuOpen : undefined}
              onClick={() => press(b.action)}
              className={`flex flex-col items-center gap-1 rounded-lg px-2 py-2 text-xs transition-fast disabled:opacity-40 ${b.id === 'stop' ? 'hover:text-red-500' : ''}`}
              style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)' }}
            >
              {icon(b.id)}
              {b.label}
            </button>
          ))}
        </div>
        {menuOpen && indicator.kind === 'switcher' && (
          <div role="menu" aria-label="App mode" className="mt-2 flex flex-col rounded-lg p-1" style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)' }}>
            {MODES.map((m) => (
              <button
                key={m.id}
                type="button"
                role="menuitemradio"
                aria-checked={m.id === mode}
                onClick={() => chooseMode(m.id)}
                className="flex items-center gap-2 rounded-md px-2 py-1.5 text-left"
              >
                {m.id === 'active' ? <Play size={13} aria-hidden="true" /> : m.id === 'performance' ? <Zap size={13} aria-hidden="true" /> : <Pause size={13} aria-hidden="true" />}
                <span className="min-w-0 flex-1">
                  <span className="block text-xs font-medium">{m.name}</span>
                  <span className="block text-[11px]" style={{ color: 'var(--text-tertiary)' }}>
                    {m.text}
                  </span>
                </span>
                {m.id === mode && <Check size={13} aria-hidden="true" />}
              </button>
            ))}
          </div>
        )}
        {leave && (
          <div className="mt-2 flex flex-col gap-2">
            <button
              type="button"
              data-vn-tray-button="leave-mode"
              title={
                mode === 'gaming'
                  ? 'Leave Gaming mode. Re-enable search, indexing, and AI features'
                  : 'Leave Performance mode. Re-enable indexing, the file watcher and AI features'
              }
              onClick={() => chooseMode('active')}
              className="w-full rounded-lg px-3 py-2 text-xs font-semibold text-white"
              style={{ background: 'var(--accent-fill)' }}
            >
              {leave}
            </button>
            {mode === 'gaming' && <GamingRestartCard variant="popup" />}
          </div>
        )}
      </div>
      <footer className="flex items-center justify-between gap-2 border-t px-4 py-2 text-xs" style={{ borderColor: 'var(--border-color)' }}>
        <button
          type="button"
          data-vn-tray-button="check-updates"
          disabled={checking}
          onClick={() => void checkUpdates()}
          className="min-w-0 truncate text-left disabled:opacity-60"
          style={{ color: 'var(--text-secondary)' }}
        >
          {checking ? 'Checking…' : (message ?? 'Check for updates')}
        </button>
        <button type="button" data-vn-tray-button="quit" title="Quit Vantorel" onClick={() => quitApp().catch(ignore)} className="hover:text-red-500" style={{ color: 'var(--text-secondary)' }}>
          Quit
        </button>
      </footer>
    </div>
  );
}
