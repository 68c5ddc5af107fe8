// The one-sentence AI summary of the previewed file (or the AI caption of an image). The
// request waits 300 ms so that stepping through results starts nothing; a "cancelled" answer
// (the summary lane was taken by a chat) is retried later, or when indexing ends; a request
// that hears nothing for 120 s is repeated twice. Re-created per file; page script thread.
import { Loader2, Sparkles, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { SearchResult } from '../backend';
import { captionImage, onSummaryProgress, summarizeFile } from '../commandClient';
import { useAppStore } from '../store/appStore';
import { captionFromChunk, IMAGE_EXTENSIONS, isJunkFile, normaliseExtension, summaryCardSkipped, usableCaption } from './previewRules';

export const SUMMARY_DELAY_MS = 300;
export const STALL_MS = 120_000;
export const CANCEL_RETRY_MS = [1000, 3000, 8000];
export const PAUSED_TEXT = 'Resume Vantorel to generate a summary.';

// Dismissed cards stay hidden until the page reloads.
const dismissed = new Set<number>();
export function resetDismissedSummaries(): void {
  dismissed.clear();
}

type Phase = { kind: 'hidden' } | { kind: 'idle' } | { kind: 'waiting' } | { kind: 'paused' } | { kind: 'text'; text: string };

export interface AiSummaryCardProps {
  result: SearchResult;
  summariesEnabled: boolean;
  indexingActive: boolean;
  aiModeBlockedReason: string | null;
}

/** One file's summary requests, retries and timers; `stop` drops everything it started. */
class SummaryRun {
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private stall: ReturnType<typeof setTimeout> | null = null;
  private unlisten: (() => void) | null = null;
  private stopped = false;
  private cancels = 0;
  private stalls = 0;
  private generation = 0;
  waitingForIndexing = false;

  constructor(
    private readonly fileId: number,
    private readonly show: (p: Phase) => void,
    private readonly indexing: () => boolean,
  ) {}

  start(): void {
    this.later(SUMMARY_DELAY_MS, () => {
      this.show({ kind: 'waiting' });
      onSummaryProgress((payload) => {
        const id = (payload as { file_id?: unknown } | null)?.file_id;
        if (id === this.fileId && this.stall !== null) this.armStall();
      }).then((off) => {
        if (this.stopped) off();
        else this.unlisten = off;
      }, () => {});
      this.request();
    });
  }

  /** Indexing ended while a cancelled request waited for it. */
  resume(): void {
    if (!this.waitingForIndexing || this.stopped) return;
    this.waitingForIndexing = false;
    this.show({ kind: 'waiting' });
    this.request();
  }

  stop(): void {
    this.stopped = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.stall) clearTimeout(this.stall);
    this.stall = null;
    this.unlisten?.();
    this.unlisten = null;
  }

  private later(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.stopped) fn();
    }, ms);
    this.timers.add(t);
  }

  private armStall() {
    if (this.stall) clearTimeout(this.stall);
    this.stall = setTimeout(() => {
      this.stall = null;
      if (this.stopped) return;
      this.stalls += 1;
      if (this.stalls >= 3) this.giveUp();
      else this.request();
    }, STALL_MS);
  }

  private giveUp() {
    this.stop();
    this.show({ kind: 'hidden' });
  }

  private request() {
    const generation = ++this.generation;
    this.armStall();
    summarizeFile(this.fileId, false).then(
      (answer) => {
        if (this.stopped || generation !== this.generation) return;
        const text = typeof answer === 'string' ? answer.trim() : '';
        this.stop();
        this.cancels = 0;
        this.stalls = 0;
        this.show(text === '' ? { kind: 'hidden' } : { kind: 'text', text });
      },
      (error: unknown) => {
        if (this.stopped || generation !== this.generation) return;
        if (this.stall) clearTimeout(this.stall);
        this.stall = null;
        const message = String(error);
        if (message === 'cancelled') {
          if (this.indexing()) {
            this.waitingForIndexing = true;
            return;
          }
          if (this.cancels >= CANCEL_RETRY_MS.length) {
            this.giveUp();
            return;
          }
          this.later(CANCEL_RETRY_MS[this.cancels++], () => this.request());
          return;
        }
        this.stop();
        this.show(message.startsWith('mode_blocked:') ? { kind: 'paused' } : { kind: 'hidden' });
      },
    );
  }
}

export function AiSummaryCard({ result, summariesEnabled, indexingActive, aiModeBlockedReason }: AiSummaryCardProps) {
  const lite = useAppStore((s) => s.performance?.profile === 'lite');
  const ext = normaliseExtension(result.extension);
  const isImage = IMAGE_EXTENSIONS.has(ext);
  const caption = isImage ? captionFromChunk(result.chunk_text) : null;
  const hasCaption = usableCaption(caption);
  const eligible =
    !summaryCardSkipped(ext) && (isImage || (!isJunkFile(result.filename, result.file_path) && !lite && summariesEnabled));
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [closed, setClosed] = useState(() => dismissed.has(result.file_id));
  const indexingRef = useRef(indexingActive);
  indexingRef.current = indexingActive;
  const runRef = useRef<SummaryRun | null>(null);
  const blocked = aiModeBlockedReason !== null && aiModeBlockedReason !== '';

  useEffect(() => {
    if (!eligible || hasCaption) return;
    if (blocked) {
      setPhase({ kind: 'paused' });
      return;
    }
    setPhase({ kind: 'idle' });
    if (isImage) {
      if (lite || !summariesEnabled) {
        setPhase({ kind: 'hidden' });
        return;
      }
      let stopped = false;
      const t = setTimeout(() => {
        setPhase({ kind: 'waiting' });
        captionImage(result.file_id, false).then(
          (text) => {
            if (stopped) return;
            const t2 = typeof text === 'string' ? text.trim() : '';
            setPhase(t2 === '' ? { kind: 'hidden' } : { kind: 'text', text: t2 });
          },
          () => {
            if (!stopped) setPhase({ kind: 'hidden' });
          },
        );
      }, SUMMARY_DELAY_MS);
      return () => {
        stopped = true;
        clearTimeout(t);
      };
    }
    const run = new SummaryRun(result.file_id, setPhase, () => indexingRef.current);
    runRef.current = run;
    run.start();
    return () => {
      run.stop();
      runRef.current = null;
    };
  }, [result.file_id, eligible, hasCaption, blocked, isImage, lite, summariesEnabled]);

  useEffect(() => {
    if (!indexingActive) runRef.current?.resume();
  }, [indexingActive]);

  if (!eligible || closed) return null;
  let body: React.ReactNode;
  if (hasCaption) body = <span>{caption}</span>;
  else if (phase.kind === 'paused') body = <span>{PAUSED_TEXT}</span>;
  else if (phase.kind === 'waiting')
    body = (
      <span className="inline-flex items-center gap-1" style={{ color: 'var(--overlay-text-muted)' }}>
        <Loader2 size={12} className="animate-spin" aria-hidden="true" />
        generating…
      </span>
    );
  else if (phase.kind === 'text') body = <span>{phase.text}</span>;
  else return null;
  return (
    <div className="mx-3 mb-2 flex items-start gap-2 rounded-lg border px-3 py-2 text-xs" style={{ borderColor: 'var(--overlay-border)' }} data-vn-summary-card>
      <Sparkles size={13} className="mt-0.5 shrink-0" aria-hidden="true" style={{ color: '#8B5CF6' }} />
      <div className="min-w-0 flex-1">
        <span className="mr-1 font-semibold">{isImage ? 'AI Caption' : 'AI Summary'}:</span>
        <span data-vn-summary-text>{body}</span>
      </div>
      <button
        type="button"
        title="Dismiss"
        onClick={() => {
          dismissed.add(result.file_id);
          setClosed(true);
        }}
      >
        <X size={12} aria-hidden="true" />
      </button>
    </div>
  );
}
