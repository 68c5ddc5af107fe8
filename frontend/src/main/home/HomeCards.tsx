// The smaller cards of the home view: the hot-key reminder, the three first steps of an
// empty library, the library figures, the question about automatic reports and the crash
// card that offers to send the last crash log.
import { AlertOctagon, Check, FolderPlus, Search, ShieldCheck } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { isBugReportAnswer, shownThreadNumber } from '../../backend';
import { markPanicSeen, submitBugReport } from '../../commandClient';
import { openUrl } from '../../shell/core';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { IS_MAC, WORDS } from '../../theme/theme';
import { panicStatusCache } from '../shared/pageCaches';
import { useThrottledValue } from '../shared/useThrottledValue';
import { KeyCaps, useSearchHotkey } from '../shell/HotkeyBadge';
import { formatIndexSize } from '../shell/watcherStatus';
import { useMounted } from '../useBackend';
import { crashReportTitle, safePortalUrl } from './homeText';
import { buttonStyle, openSearchOverlay } from './IndexingCard';

export function Card({ children, label, marker }: { children: ReactNode; label?: string; marker?: string }) {
  return (
    <section
      role={label ? 'region' : undefined}
      aria-label={label}
      data-vn-card={marker}
      className="flex flex-col gap-2 p-4 text-sm"
      style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)', borderRadius: 'var(--card-radius)' }}
    >
      {children}
    </section>
  );
}

export function HotkeyHintCard() {
  const hotkey = useSearchHotkey();
  const secondary = useAppStore((s) => s.settings.hotkey_secondary);
  return (
    <Card marker="hotkey-hint">
      <div className="flex items-center gap-3">
        <div className="flex-1">
          <p className="font-medium">
            Press <KeyCaps combo={hotkey} /> anywhere to search
          </p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {secondary && secondary.trim() !== '' ? (
              <>
                or <KeyCaps combo={secondary} />, works system-wide, even when the app is hidden.
              </>
            ) : (
              `Works system-wide, even when the app is hidden in the ${WORDS.statusIconPlace}.`
            )}
          </p>
        </div>
        <button type="button" onClick={openSearchOverlay} className="inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs" style={buttonStyle}>
          <Search size={12} aria-hidden="true" />
          Open Search
        </button>
      </div>
    </Card>
  );
}

export function GettingStarted() {
  const api = useAppStoreApi();
  const hotkey = useSearchHotkey();
  const steps: Array<[ReactNode, string]> = [
    ['Add folders', 'Tell Vantorel which folders to search through.'],
    ['Wait for indexing', 'The first scan takes longest. Future updates are instant.'],
    [
      <>
        Press <KeyCaps combo={hotkey} />
      </>,
      'Open the search overlay anytime to find your files.',
    ],
  ];
  return (
    <div className="flex flex-col gap-3">
      <ol className="flex flex-col gap-2">
        {steps.map(([title, line], i) => (
          <li key={i} className="flex items-start gap-3">
            <span
              className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full text-xs font-semibold text-white"
              style={{ background: 'var(--accent-fill)' }}
            >
              {i + 1}
            </span>
            <span>
              <span className="block text-sm font-medium">{title}</span>
              <span className="block text-xs" style={{ color: 'var(--text-secondary)' }}>
                {line}
              </span>
            </span>
          </li>
        ))}
      </ol>
      <div>
        <button
          type="button"
          onClick={() => api.getState().setActiveView('index')}
          className="inline-flex items-center gap-1.5 rounded-md px-3 py-1.5 text-sm font-medium text-white"
          style={{ background: 'var(--accent-fill)' }}
        >
          <FolderPlus size={14} aria-hidden="true" />
          Add Your First Folder
        </button>
      </div>
    </div>
  );
}

function Figure({ value, label }: { value: string; label: string }) {
  return (
    <div
      data-vn-figure={label}
      className="flex flex-1 flex-col p-3"
      style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-color)', borderRadius: 'var(--card-radius)' }}
    >
      <span className="text-xl font-semibold tabular-nums">{value}</span>
      <span className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        {label}
      </span>
    </div>
  );
}

export function LibraryStats() {
  const stats = useAppStore((s) => s.stats);
  const searchableNow = useAppStore((s) => s.indexingProgress.searchable_files);
  const files = useThrottledValue(
    typeof searchableNow === 'number' && searchableNow > 0 ? searchableNow : (stats?.file_count ?? 0),
    900,
  );
  const folders = stats?.folder_count ?? 0;
  const chunks = stats?.chunk_count ?? 0;
  const size = stats?.index_size_bytes ?? 0;
  return (
    <div className="flex gap-3" data-vn-library-stats>
      <Figure value={files.toLocaleString()} label={files === 1 ? 'file' : 'files'} />
      <Figure value={folders.toLocaleString()} label={folders === 1 ? 'folder' : 'folders'} />
      <Figure value={chunks.toLocaleString()} label={chunks === 1 ? 'chunk' : 'chunks'} />
      <Figure value={formatIndexSize(size)} label="index size" />
    </div>
  );
}

export function AutoReportPrompt() {
  const api = useAppStoreApi();
  const answer = (v: boolean) => void api.getState().updateSettings({ auto_report: v });
  return (
    <Card label="Automatic reports">
      <div className="flex items-start gap-3">
        <ShieldCheck size={18} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <div className="flex-1">
          <p className="font-medium">Help fix problems automatically?</p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Crash reports and the app log are sent when something goes wrong. File names and searches are removed
            first. You can change this under Help &amp; Support.
          </p>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" onClick={() => answer(false)} className="rounded-md px-2.5 py-1 text-xs" style={buttonStyle}>
          Not now
        </button>
        <button
          type="button"
          onClick={() => answer(true)}
          className="inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs font-medium text-white"
          style={{ background: 'var(--accent-fill)' }}
        >
          <Check size={12} aria-hidden="true" />
          Send automatically
        </button>
      </div>
    </Card>
  );
}

/** The request the crash card sends. */
export function crashReportRequest() {
  return {
    category: 'crash',
    title: crashReportTitle(IS_MAC),
    body: 'Sent from the crash card on the Home page after Vantorel closed unexpectedly.',
    email: null,
    attach_diagnostics: true,
    redact: true,
    files: [] as string[],
  };
}

export function CrashCard() {
  const api = useAppStoreApi();
  const autoReport = useAppStore((s) => s.settings.auto_report);
  const [unseen, setUnseen] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [sending, setSending] = useState(false);
  const mounted = useMounted();
  useEffect(() => {
    void panicStatusCache.hasUnseenLog().then((v) => {
      if (mounted.current) setUnseen(v);
    });
  }, [mounted]);
  if (!unseen || dismissed || autoReport === true) return null;

  const notNow = () => {
    setDismissed(true);
    panicStatusCache.markSeen();
    markPanicSeen().catch(() => {});
  };
  const send = () => {
    setSending(true);
    submitBugReport(crashReportRequest()).then(
      (answer) => {
        const ok = isBugReportAnswer(answer) ? answer : null;
        const portal = safePortalUrl(ok?.portal_url);
        const number = shownThreadNumber(ok?.thread_number);
        api.getState().pushToast({
          kind: 'success',
          message: number !== null ? `Thanks. The crash report is #${number}.` : 'Thanks. The crash report was sent.',
          duration: 8000,
          action: portal
            ? { label: 'View', run: () => void openUrl(portal).catch((e) => console.warn('openUrl failed:', e)) }
            : undefined,
        });
        if (!mounted.current) return;
        setSending(false);
        notNow();
      },
      (e) => {
        api.getState().pushToast({
          kind: 'error',
          message: `Could not send the crash report: ${String(e)}`,
          duration: 8000,
        });
        if (mounted.current) setSending(false);
      },
    );
  };
  return (
    <Card label="Crash report">
      <div className="flex items-start gap-3">
        <AlertOctagon size={18} aria-hidden="true" style={{ color: 'var(--danger-text)' }} />
        <div className="flex-1">
          <p className="font-medium">Vantorel closed unexpectedly last time.</p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            Send the crash log so we can fix it? File names and searches are removed first.
          </p>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" disabled={sending} onClick={notNow} className="rounded-md px-2.5 py-1 text-xs disabled:opacity-50" style={buttonStyle}>
          Not now
        </button>
        <button
          type="button"
          disabled={sending}
          onClick={send}
          className="rounded-md px-2.5 py-1 text-xs font-medium text-white disabled:opacity-60"
          style={{ background: 'var(--accent-fill)' }}
        >
          {sending ? 'Sending…' : 'Send report'}
        </button>
      </div>
    </Card>
  );
}
