// The one-time what's-new dialog after an update: at page load it compares the running
// version with the one the dialog last saw, and shows the notes the install kept for this very
// version (or a thank-you line). A first launch records its version and shows nothing. Closing
// records the version and drops the kept notes.
import { AlertTriangle, Sparkles, X } from 'lucide-react';
import { lazy, Suspense, useEffect, useState } from 'react';
import { useFocusTrap } from '../keyboard/useFocusTrap';
import { getVersion } from '../shell/core';
import { LAST_SEEN_VERSION_KEY, PENDING_WHATS_NEW_KEY } from './installState';

const WhatsNewNotes = lazy(() => import('./WhatsNewNotes'));

export interface WhatsNew {
  version: string;
  notes_short: string;
  notes_long: string;
  severity: string;
}

function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** What the dialog shows for the running version, or null when it shows nothing. */
export function whatsNewFor(current: string): WhatsNew | null {
  const seen = readKey(LAST_SEEN_VERSION_KEY);
  if (seen === null) {
    try {
      localStorage.setItem(LAST_SEEN_VERSION_KEY, current);
    } catch {
      // Without storage the dialog simply never shows.
    }
    return null;
  }
  if (seen === current) return null;
  const shown: WhatsNew = { version: current, notes_short: '', notes_long: '', severity: 'normal' };
  const pending = readKey(PENDING_WHATS_NEW_KEY);
  if (pending !== null) {
    try {
      const p = JSON.parse(pending) as Partial<WhatsNew> | null;
      if (p && p.version === current) {
        shown.notes_short = typeof p.notes_short === 'string' ? p.notes_short : '';
        shown.notes_long = typeof p.notes_long === 'string' ? p.notes_long : '';
        shown.severity = typeof p.severity === 'string' ? p.severity : 'normal';
      }
    } catch (e) {
      console.warn('read pending whats-new failed:', e);
    }
  }
  return shown;
}

function Dialog({ news, onClose }: { news: WhatsNew; onClose: () => void }) {
  const ref = useFocusTrap<HTMLDivElement>({ active: true, onEscape: onClose });
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center"
      style={{ background: 'rgba(0,0,0,0.45)' }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label="What's new"
        data-vn-whats-new={news.version}
        className="relative flex max-h-[80vh] w-[480px] flex-col gap-3 overflow-y-auto p-6"
        style={{
          background: 'var(--bg-elevated)',
          border: '1px solid var(--border-color)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--shadow-lg)',
        }}
      >
        <button type="button" title="Close" aria-label="Close" onClick={onClose} className="absolute top-3 right-3">
          <X size={16} aria-hidden="true" />
        </button>
        {news.severity === 'critical' ? (
          <AlertTriangle size={28} aria-hidden="true" style={{ color: 'var(--warning-text)' }} />
        ) : (
          <Sparkles size={28} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        )}
        <h2 className="text-lg font-semibold">{`Vantorel v${news.version} is here`}</h2>
        {news.notes_short && <p className="text-sm">{news.notes_short}</p>}
        {news.notes_long ? (
          <Suspense fallback={null}>
            <WhatsNewNotes text={news.notes_long} />
          </Suspense>
        ) : (
          <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
            Thanks for keeping Vantorel up to date.
          </p>
        )}
        <div className="flex justify-end">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg px-4 py-1.5 text-sm font-medium text-white"
            style={{ background: 'var(--accent-fill)' }}
          >
            Got it
          </button>
        </div>
      </div>
    </div>
  );
}

export function WhatsNewDialog() {
  const [news, setNews] = useState<WhatsNew | null>(null);
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => {
        if (live && typeof v === 'string' && v !== '') setNews(whatsNewFor(v));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!news) return null;
  const close = () => {
    try {
      localStorage.setItem(LAST_SEEN_VERSION_KEY, news.version);
      localStorage.removeItem(PENDING_WHATS_NEW_KEY);
    } catch {
      // Nothing kept: the dialog shows again next time.
    }
    setNews(null);
  };
  return <Dialog news={news} onClose={close} />;
}
