// How the thread draws one message: the user's question as a bubble, an answer by its status
// (waiting with its progress text, empty, error, stopped, no direct answer, or the answer's
// Markdown), its sources, its copy, regenerate and refine actions and its follow-ups; and the
// empty thread. Page script thread.
import { Check, Copy, Info, Loader2, RefreshCw, Sparkles, Wand } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { openFile } from '../commandClient';
import { comboParts } from '../keyboard/keyCombos';
import { copyText } from '../results/clipboard';
import { RotatingPhrase } from '../results/RotatingPhrase';
import { useAppStore } from '../store/appStore';
import { WORDS } from '../theme/theme';
import { AnswerMarkdown } from './AnswerMarkdown';
import type { Citation, ThreadMessage } from './chatTypes';
import { copyableAnswer } from './citeMarkers';
import { WAITING_PHRASES } from './waitingPhrases';

/** Whether a finished answer says it found nothing ("I don't see…", "I do not find…"). */
export function isNoDirectAnswer(content: string): boolean {
  return /^\s*i (don't|dont|do not) (see|find|have)\b/i.test(content);
}

export function SourcesRow({ citations }: { citations: Citation[] }) {
  return (
    <div className="mt-2 flex flex-wrap items-center gap-1 text-xs" data-vn-sources>
      <span style={{ color: 'var(--overlay-text-muted)' }}>Sources</span>
      {citations.map((c) => (
        <button
          key={c.n}
          type="button"
          title={`${c.filename}: ${c.snippet}`}
          className="max-w-[220px] truncate rounded border px-1.5 py-0.5"
          style={{ borderColor: 'var(--overlay-border)' }}
          onClick={() => {
            if (c.file_path) openFile(c.file_path).catch(() => {});
          }}
        >
          [{c.n}] {c.filename}
        </button>
      ))}
    </div>
  );
}

export function FollowUps({ followups, onPick }: { followups: string[]; onPick: (q: string) => void }) {
  return (
    <div className="mt-2 flex flex-col items-start gap-1 text-xs" data-vn-followups>
      <span style={{ color: 'var(--overlay-text-muted)' }}>Follow up</span>
      {followups.map((q) => (
        <button
          key={q}
          type="button"
          title="Send this as your next question"
          className="rounded border px-2 py-1 text-left"
          style={{ borderColor: 'var(--overlay-border)' }}
          onClick={() => onPick(q)}
        >
          {q}
        </button>
      ))}
    </div>
  );
}

export function UserBubble({ content }: { content: string }) {
  return (
    <div className="flex justify-end" data-vn-user-bubble>
      <div
        className="max-w-[85%] whitespace-pre-wrap rounded-2xl px-3 py-2 text-sm"
        style={{ background: 'color-mix(in srgb, var(--accent, #5b7fff) 20%, transparent)' }}
      >
        {content}
      </div>
    </div>
  );
}

export function EmptyThread() {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center" data-vn-empty-thread>
      <Sparkles size={22} aria-hidden="true" style={{ color: '#8B5CF6' }} />
      <div className="text-sm font-semibold">Ask your files</div>
      <div className="max-w-xs text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        Get an answer drawn from your indexed files, with the sources cited. Follow-ups continue the same chat.
      </div>
    </div>
  );
}

function KeyCaps({ parts }: { parts: string[] }) {
  return (
    <kbd className="rounded border px-1 font-mono text-[10px]" style={{ borderColor: 'var(--overlay-border)' }}>
      {parts.join('+')}
    </kbd>
  );
}

function Waiting({ step }: { step?: string }) {
  const hotkey = useAppStore((s) => s.settings.hotkey);
  const combo = hotkey && hotkey.trim() !== '' ? hotkey : WORDS.defaultSearchHotkey;
  return (
    <div className="flex flex-col gap-1 text-sm" data-vn-answer-waiting>
      {step ? (
        <div className="flex items-center gap-1.5" data-vn-step>
          <Loader2 size={13} className="animate-spin" aria-hidden="true" />
          {step}
        </div>
      ) : (
        <RotatingPhrase pool={WAITING_PHRASES} active />
      )}
      <div className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        This can take a moment. Press <KeyCaps parts={comboParts(combo)} /> to close and keep working. Your desktop will
        notify you the moment your answer is ready.
      </div>
    </div>
  );
}

export interface AnswerMessageProps {
  message: ThreadMessage;
  isLast: boolean;
  onRegenerate: () => void;
  onRefine: () => void;
  onFollowupClick: (q: string) => void;
}

function Body({ message, onRegenerate }: Pick<AnswerMessageProps, 'message' | 'onRegenerate'>) {
  const citations = message.citations ?? [];
  switch (message.status) {
    case 'loading':
      return <Waiting step={message.step} />;
    case 'empty':
      return (
        <div className="flex items-start gap-1.5 text-sm" data-vn-answer-empty>
          <Info size={14} className="mt-0.5 shrink-0" aria-hidden="true" />
          <span>{message.content}</span>
        </div>
      );
    case 'error':
      return (
        <div className="text-sm" data-vn-answer-error>
          <div className="font-semibold">Couldn't answer from your files</div>
          <div style={{ color: 'var(--overlay-text-muted)' }}>{message.errorMsg || 'Unknown error'}</div>
        </div>
      );
    case 'cancelled':
      return (
        <div data-vn-answer-cancelled>
          {message.content.trim() !== '' && <AnswerMarkdown content={message.content} citations={citations} />}
          <div className="mt-1 flex items-center gap-2 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
            This turn was stopped before it finished.
            <button type="button" className="rounded border px-2 py-0.5" style={{ borderColor: 'var(--overlay-border)' }} onClick={onRegenerate}>
              Resume
            </button>
          </div>
        </div>
      );
    default:
      if (message.status === 'done' && citations.length > 0 && isNoDirectAnswer(message.content)) {
        return (
          <div className="rounded border p-2 text-sm" style={{ borderColor: 'var(--overlay-border)' }} data-vn-no-direct-answer>
            <div className="font-semibold">No direct answer in your files.</div>
            <div className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
              {citations.length === 1
                ? 'This file matched semantically. Open it to read the relevant section, or refine your question.'
                : `These ${citations.length} files matched semantically. Open one to read the relevant section, or refine your question.`}
            </div>
          </div>
        );
      }
      return (
        <div className="vn-reveal">
          <AnswerMarkdown content={message.content} citations={citations} />
        </div>
      );
  }
}

export function AnswerMessage({ message, isLast, onRegenerate, onRefine, onFollowupClick }: AnswerMessageProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const citations = message.citations ?? [];
  const done = message.status === 'done';
  const hasAnswer = message.content.trim() !== '';
  return (
    <div className="flex flex-col" data-vn-answer={message.status}>
      <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold">
        <Sparkles size={13} aria-hidden="true" style={{ color: '#8B5CF6' }} />
        Assistant
        {message.status === 'loading' && <Loader2 size={12} className="animate-spin" aria-label="Waiting" />}
      </div>
      <Body message={message} onRegenerate={onRegenerate} />
      {citations.length > 0 && (message.status === 'streaming' || done) && <SourcesRow citations={citations} />}
      {done && hasAnswer && (
        <div className="mt-2 flex gap-1 text-xs" data-vn-answer-actions>
          <button
            type="button"
            className="flex items-center gap-1 rounded px-1.5 py-0.5"
            onClick={() => {
              copyText(copyableAnswer(message.content)).catch(() => {});
              setCopied(true);
              if (timer.current) clearTimeout(timer.current);
              timer.current = setTimeout(() => setCopied(false), 1200);
            }}
          >
            {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          {isLast && (
            <button
              type="button"
              title="Re-run the same question with fresh sampling"
              className="flex items-center gap-1 rounded px-1.5 py-0.5"
              onClick={onRegenerate}
            >
              <RefreshCw size={12} aria-hidden="true" />
              Regenerate
            </button>
          )}
          <button
            type="button"
            title={'Pre-fill the input with "Tell me more about " to dig deeper'}
            className="flex items-center gap-1 rounded px-1.5 py-0.5"
            onClick={onRefine}
          >
            <Wand size={12} aria-hidden="true" />
            Refine
          </button>
        </div>
      )}
      {done && (message.followups?.length ?? 0) > 0 && <FollowUps followups={message.followups ?? []} onPick={onFollowupClick} />}
    </div>
  );
}
