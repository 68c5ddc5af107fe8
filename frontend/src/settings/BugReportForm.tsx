// The problem-report form: category, text, reply address, the redacted app log with its
// preview, up to five attached files picked through the shell's dialog, and sending with its
// status line and toast. Everything is per mount; a preview answer that arrives after the
// details closed or the redaction changed is dropped. Back-end texts render as text.
import { FileText, Paperclip, Send, X } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { isBugReportAnswer, shownThreadNumber } from '../backend';
import { buildDiagnosticsPreview, REPORT_MAX_FILES, submitBugReport } from '../commandClient';
import { Tooltip } from '../components/Tooltip';
import { safePortalUrl } from '../main/home/homeText';
import { useMounted } from '../main/useBackend';
import { openUrl } from '../shell/core';
import { useAppStoreApi } from '../store/appStore';
import { pickReportFiles } from './dialogs';
import {
  baseName,
  mergeAttachments,
  previewSize,
  REPORT_CATEGORIES,
  REPORT_TEXT_MAX,
  reportRequest,
  type ReportCategory,
} from './reportRules';

interface Preview {
  files: string[];
  raw_bytes: number;
  gzip_bytes: number;
  sample?: string | null;
}

function asPreview(v: unknown): Preview | null {
  const p = v as Preview | null;
  if (typeof p !== 'object' || p === null || !Array.isArray(p.files)) return null;
  if (typeof p.raw_bytes !== 'number' || typeof p.gzip_bytes !== 'number') return null;
  return { ...p, files: p.files.filter((f): f is string => typeof f === 'string') };
}

const ADD_FILES_HINT = 'Screenshots, recordings, logs or documents. Up to 5 files, 25 MB each.';

function openPortal(url: string) {
  openUrl(url).catch((e) => console.warn('openUrl failed:', e));
}

export function BugReportForm() {
  const api = useAppStoreApi();
  const mounted = useMounted();
  const [category, setCategory] = useState<ReportCategory>('search');
  const [text, setText] = useState('');
  const [email, setEmail] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [attachLog, setAttachLog] = useState(true);
  const [redact, setRedact] = useState(true);
  const [details, setDetails] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<{ number: number | null; portal: string | null } | null>(null);
  const sendingRef = useRef(false);
  const filesRef = useRef(files);
  filesRef.current = files;

  useEffect(() => {
    if (!attachLog || !details) return;
    let live = true;
    setPreview(null);
    setPreviewError(null);
    buildDiagnosticsPreview(redact).then(
      (v) => {
        if (!live) return;
        const p = asPreview(v);
        if (p) setPreview(p);
        else setPreviewError('the answer could not be read');
      },
      (e) => {
        if (live) setPreviewError(String(e));
      },
    );
    return () => {
      live = false;
    };
  }, [attachLog, details, redact]);

  // A change of what the preview shows drops the old one in the same render, so the line never
  // shows a preview of the other redaction for a moment.
  const dropPreview = () => {
    setPreview(null);
    setPreviewError(null);
  };

  const addFiles = async () => {
    let picked: string[];
    try {
      picked = await pickReportFiles();
    } catch (e) {
      console.warn('file dialog failed:', e);
      return;
    }
    if (!mounted.current || picked.length === 0) return;
    const merged = mergeAttachments(filesRef.current, picked);
    filesRef.current = merged.files;
    setFiles(merged.files);
    if (merged.refused > 0) setError(`At most ${REPORT_MAX_FILES} files per report.`);
  };

  const send = async () => {
    if (sendingRef.current) return;
    setError(null);
    if (text.trim() === '') {
      setError('Describe what happened first.');
      return;
    }
    sendingRef.current = true;
    setSending(true);
    try {
      const answer = await submitBugReport(reportRequest({ category, text, email, files, attachLog, redact }));
      const ok = isBugReportAnswer(answer) ? answer : null;
      const number = shownThreadNumber(ok?.thread_number);
      const portal = safePortalUrl(ok?.portal_url);
      api.getState().pushToast({
        kind: 'success',
        message: number !== null ? `Thanks. Your report is #${number}.` : 'Thanks. Your report was sent.',
        duration: 8000,
        action: portal ? { label: 'View', run: () => openPortal(portal) } : undefined,
      });
      if (mounted.current) {
        setSent({ number, portal });
        setText('');
        setFiles([]);
      }
    } catch (e) {
      if (mounted.current) setError(String(e));
    } finally {
      sendingRef.current = false;
      if (mounted.current) setSending(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey)) return;
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  };

  const placeholder = REPORT_CATEGORIES.find((c) => c.id === category)?.placeholder ?? '';
  const field = { background: 'var(--bg-primary)', border: '1px solid var(--border-color)' };
  return (
    <section data-vn-bug-report className="flex flex-col gap-3 py-3">
      <header>
        <h3 className="text-sm font-semibold">Report a problem</h3>
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          Tell us what went wrong. We reply by email.
        </p>
      </header>
      {sent && (
        <p data-vn-report-sent role="status" className="flex items-center gap-2 text-xs" style={{ color: 'var(--success-text)' }}>
          <span>
            {sent.number !== null ? `Sent as report #${sent.number}.` : 'Sent.'} We will email you when there is news.
          </span>
          {sent.portal && (
            <button
              type="button"
              onClick={() => openPortal(sent.portal as string)}
              className="rounded px-2 py-0.5 font-medium"
              style={{ background: 'var(--bg-hover)', color: 'var(--accent-text)' }}
            >
              View status
            </button>
          )}
        </p>
      )}
      <div role="radiogroup" aria-label="What kind of problem" className="flex flex-wrap gap-1.5">
        {REPORT_CATEGORIES.map((c) => (
          <button
            key={c.id}
            type="button"
            role="radio"
            aria-checked={c.id === category}
            data-vn-report-category={c.id}
            onClick={() => setCategory(c.id)}
            className="rounded-full px-3 py-1 text-xs"
            style={{
              background: c.id === category ? 'var(--bg-active)' : 'var(--bg-hover)',
              border: `1px solid ${c.id === category ? 'var(--focus-ring)' : 'transparent'}`,
            }}
          >
            {c.label}
          </button>
        ))}
      </div>
      <textarea
        aria-label="What happened"
        rows={4}
        maxLength={REPORT_TEXT_MAX}
        placeholder={placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        className="w-full rounded-md p-2 text-sm"
        style={field}
      />
      <input
        type="email"
        aria-label="Email for the reply"
        placeholder="Email for the reply (optional)"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
        className="w-full rounded-md px-2 py-1.5 text-sm"
        style={field}
      />
      <div className="flex flex-wrap items-center gap-3 text-xs">
        <label className="inline-flex items-center gap-2">
          <input
            type="checkbox"
            checked={attachLog}
            onChange={(e) => {
              dropPreview();
              setAttachLog(e.target.checked);
            }}
          />
          <span>
            Attach the app log{' '}
            <span style={{ color: 'var(--text-secondary)' }}>
              {redact ? '(file names and searches removed)' : '(file names and searches included)'}
            </span>
          </span>
        </label>
        {attachLog && (
          <button
            type="button"
            aria-expanded={details}
            onClick={() => {
              dropPreview();
              setDetails((v) => !v);
            }}
            className="font-medium"
            style={{ color: 'var(--accent-text)' }}
          >
            Details
          </button>
        )}
      </div>
      {attachLog && details && (
        <div data-vn-report-details className="flex flex-col gap-2 rounded-md p-3 text-xs" style={{ background: 'var(--bg-hover)' }}>
          <label className="inline-flex items-center gap-2">
            <input
              type="checkbox"
              checked={!redact}
              onChange={(e) => {
                dropPreview();
                setRedact(!e.target.checked);
              }}
            />
            <span>
              Keep file names and search text in{' '}
              <span style={{ color: 'var(--text-secondary)' }}>(fastest for a search problem)</span>
            </span>
          </label>
          <p data-vn-report-preview className="flex items-center gap-1.5">
            <FileText size={12} aria-hidden="true" />
            {previewError !== null
              ? `Could not read the log folder: ${previewError}`
              : preview === null
                ? 'Reading the log…'
                : preview.files.length === 0
                  ? 'No log files yet.'
                  : `Sends ${preview.files.join(', ')} (${previewSize(preview.raw_bytes)}, ${previewSize(preview.gzip_bytes)} compressed).`}
          </p>
          {preview?.sample && (
            <pre className="max-h-40 overflow-auto rounded p-2 font-mono text-[11px] whitespace-pre-wrap" style={{ background: 'var(--bg-primary)' }}>
              {preview.sample}
            </pre>
          )}
        </div>
      )}
      {error && (
        <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
          {error}
        </p>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <Tooltip content={ADD_FILES_HINT} delay={600}>
          <button
            type="button"
            onClick={() => void addFiles()}
            disabled={files.length >= REPORT_MAX_FILES}
            aria-description={ADD_FILES_HINT}
            className="inline-flex items-center gap-1.5 rounded-md px-3 py-1.5 text-xs disabled:opacity-50"
            style={{ background: 'var(--bg-hover)' }}
          >
            <Paperclip size={12} aria-hidden="true" />
            Add files
          </button>
        </Tooltip>
        {files.map((f) => (
          <span
            key={f}
            data-vn-report-file={f}
            title={f}
            className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs"
            style={{ background: 'var(--bg-hover)' }}
          >
            {baseName(f)}
            <button
              type="button"
              aria-label={`Remove ${baseName(f)}`}
              onClick={() => setFiles((list) => list.filter((x) => x !== f))}
              className="rounded"
            >
              <X size={11} aria-hidden="true" />
            </button>
          </span>
        ))}
      </div>
      <button
        type="button"
        title="Ctrl+Enter"
        onClick={() => void send()}
        disabled={sending}
        className="inline-flex items-center gap-1.5 self-start rounded-md px-3 py-1.5 text-xs font-medium text-white disabled:opacity-60"
        style={{ background: 'var(--accent-fill)' }}
      >
        <Send size={12} aria-hidden="true" />
        {sending ? 'Sending…' : 'Send report'}
      </button>
    </section>
  );
}
