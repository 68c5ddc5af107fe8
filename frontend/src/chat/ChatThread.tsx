// One chat tab's thread: rebuilt from the back end's conversation when shown, kept current by
// the job events of its conversation, and its composer (send, stop, regenerate, refine,
// follow-ups, slash commands). Re-created per tab by the panel. Page script thread.
import { ArrowUp, Square } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { cancelChatJob, enqueueChat, getChatConversation, onEvent, suggestFollowups } from '../commandClient';
import { RotatingPhrase } from '../results/RotatingPhrase';
import { useAppStore, useAppStoreApi, type ChatTab } from '../store/appStore';
import { AnswerMessage, EmptyThread, UserBubble } from './AnswerMessage';
import type { ThreadMessage } from './chatTypes';
import { SlashCommandMenu, useSlashListboxId } from './SlashCommandMenu';
import {
  enqueueErrorText,
  filterSlashCommands,
  historyOf,
  isJobRecord,
  jobsOf,
  newJobId,
  patchFromJob,
  pendingPlaceholder,
  reconcile,
  stepText,
  titleFromQuestion,
  type SlashCommand,
} from './threadRules';
import { WAITING_PHRASES } from './waitingPhrases';

const MAX_INPUT_PX = 120;

function messagesOf(tab: ChatTab): ThreadMessage[] {
  return tab.messages as unknown as ThreadMessage[];
}

export function ChatThread({ tabId }: { tabId: string }) {
  const api = useAppStoreApi();
  const tab = useAppStore((s) => s.chatTabs.find((t) => t.id === tabId));
  const [input, setInput] = useState('');
  const [slash, setSlash] = useState<{ filter: string } | null>(null);
  const [activeOption, setActiveOption] = useState<string | null>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const slashButton = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const listboxId = useSlashListboxId();
  // Set when a value-asking command was picked: its placeholder is selected once the input
  // shows the command's text.
  const selectAfterRender = useRef(false);
  const conversationId = tab?.conversationId ?? '';
  const current = () => api.getState().chatTabs.find((t) => t.id === tabId);

  // A fresh composer for each tab.
  useEffect(() => {
    setInput('');
    if (inputRef.current) inputRef.current.style.height = 'auto';
    inputRef.current?.focus();
  }, [tabId]);

  // Rebuild from the back end, then follow the events of this conversation.
  useEffect(() => {
    if (!conversationId) return;
    let live = true;
    getChatConversation(conversationId).then(
      (conversation) => {
        const t = current();
        if (!live || !t) return;
        const r = reconcile(messagesOf(t), t.activeQaId, jobsOf(conversation));
        if (r.changed) api.getState().replaceChatMessages(tabId, r.messages as never, r.isStreaming, r.activeQaId);
        else if (t.isStreaming !== r.isStreaming) api.getState().setTabStreaming(tabId, r.isStreaming, r.activeQaId);
      },
      () => {},
    );
    const mine = (p: unknown) => isJobRecord(p) && p.conversation_id === conversationId;
    const apply = (job: Parameters<typeof patchFromJob>[0]) => {
      const t = current();
      const message = t && messagesOf(t).find((m) => m.role === 'assistant' && m.qaId === job.job_id);
      if (!t || !message) return null;
      const patch = patchFromJob(job, message);
      api.getState().updateAssistantMessage(tabId, job.job_id, patch as never);
      if (patch.status !== 'loading' && t.activeQaId === job.job_id) api.getState().setTabStreaming(tabId, false, null);
      return patch;
    };
    const offs = [
      onEvent('chat-job-update', (p) => {
        if (mine(p) && isJobRecord(p)) apply(p);
      }),
      onEvent('chat-job-done', (p) => {
        if (!mine(p) || !isJobRecord(p)) return;
        if (!apply(p)) return;
        const answer = typeof p.answer === 'string' ? p.answer : '';
        if (answer.trim() === '') return;
        suggestFollowups(p.question ?? '', answer).then(
          (list) => {
            if (Array.isArray(list) && list.length > 0)
              api.getState().updateAssistantMessage(tabId, p.job_id, { followups: list.filter((q) => typeof q === 'string') } as never);
          },
          () => {},
        );
      }),
      onEvent('chat-job-step', (p) => {
        const o = p as { job_id?: unknown; conversation_id?: unknown; step?: unknown; count?: unknown } | null;
        if (!o || o.conversation_id !== conversationId || typeof o.job_id !== 'string') return;
        api.getState().updateAssistantMessage(tabId, o.job_id, { step: stepText(o.step, o.count) } as never);
      }),
    ];
    return () => {
      live = false;
      for (const off of offs) off.then((f) => f(), () => {});
    };
    // `current` reads the store afresh; the effect belongs to one conversation.
  }, [conversationId, tabId, api]);

  useLayoutEffect(() => {
    if (!selectAfterRender.current) return;
    selectAfterRender.current = false;
    selectPlaceholder(input);
  });

  const count = tab?.messages.length ?? 0;
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count]);

  const enqueue = useCallback(
    (question: string, history: ReturnType<typeof historyOf>, jobId: string) => {
      const t = current();
      if (!t) return;
      const s = api.getState();
      s.setTabStreaming(tabId, true, jobId);
      enqueueChat({
        conversationId: t.conversationId,
        jobId,
        question,
        history,
        pinnedFileIds: t.pinnedDocs.length > 0 ? t.pinnedDocs.map((d) => d.fileId) : null,
      }).catch((e: unknown) => {
        console.error('enqueue_chat failed:', e);
        s.updateAssistantMessage(tabId, jobId, { status: 'error', errorMsg: enqueueErrorText(e) } as never);
        s.setTabStreaming(tabId, false, null);
      });
    },
    // eslint-free: `current` reads the store afresh.
    [api, tabId],
  );

  const selectPlaceholder = (text: string) => {
    const at = pendingPlaceholder(text);
    const el = inputRef.current;
    if (!at || !el) return false;
    el.focus();
    el.setSelectionRange(at.start, at.end);
    return true;
  };

  const send = useCallback(
    (raw: string) => {
      const t = current();
      const question = raw.trim();
      if (!t || question === '' || t.isStreaming) return;
      if (selectPlaceholder(question)) return;
      const messages = messagesOf(t);
      const jobId = newJobId();
      const history = historyOf(messages);
      const s = api.getState();
      s.appendChatMessage(tabId, { id: `u-${jobId}`, role: 'user', content: question } as never);
      s.appendChatMessage(tabId, { id: `a-${jobId}`, role: 'assistant', qaId: jobId, content: '', citations: [], status: 'loading' } as never);
      if (t.title === 'New chat' && messages.length === 0) s.setTabTitle(tabId, titleFromQuestion(question));
      setInput('');
      setSlash(null);
      enqueue(question, history, jobId);
    },
    [api, tabId, enqueue],
  );

  const regenerate = () => {
    const t = current();
    if (!t || t.isStreaming) return;
    const messages = messagesOf(t);
    let last = -1;
    for (let i = messages.length - 1; i >= 0; i--)
      if (messages[i].role === 'user') {
        last = i;
        break;
      }
    if (last < 0) return;
    const jobId = `${newJobId()}-r`;
    const kept = messages.slice(0, last + 1);
    const history = historyOf(messages.slice(0, last));
    api.getState().replaceChatMessages(
      tabId,
      [...kept, { id: `a-${jobId}`, role: 'assistant', qaId: jobId, content: '', citations: [], status: 'loading' }] as never,
      false,
      null,
    );
    enqueue(messages[last].content, history, jobId);
  };

  const refine = () => {
    const text = 'Tell me more about ';
    setInput(text);
    requestAnimationFrame(() => {
      const el = inputRef.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(text.length, text.length);
    });
  };

  const stop = () => {
    const t = current();
    if (!t?.activeQaId) return;
    cancelChatJob(t.activeQaId, t.conversationId).catch(() => {});
  };

  const onType = (text: string) => {
    setInput(text);
    const el = inputRef.current;
    if (el) {
      el.style.height = 'auto';
      el.style.height = `${Math.min(MAX_INPUT_PX, el.scrollHeight)}px`;
    }
    if (text.startsWith('/')) {
      const filter = text.slice(1).split(/\s/)[0];
      setSlash(filterSlashCommands(filter).length > 0 ? { filter } : null);
    } else {
      setSlash(null);
    }
  };

  const pick = useCallback(
    (c: SlashCommand) => {
      setSlash(null);
      setInput(c.question);
      if (c.asksValue) {
        selectAfterRender.current = true;
      } else {
        requestAnimationFrame(() => send(c.question));
      }
    },
    [send],
  );
  const closeSlash = useCallback(() => setSlash(null), []);

  if (!tab) return null;
  const streaming = tab.isStreaming;
  const messages = messagesOf(tab);
  const slashCommands = slash ? filterSlashCommands(slash.filter) : [];
  const lastAssistant = [...messages].reverse().find((m) => m.role === 'assistant');

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-vn-chat-thread>
      <div ref={listRef} className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        {messages.length === 0 ? (
          <EmptyThread />
        ) : (
          messages.map((m) =>
            m.role === 'user' ? (
              <UserBubble key={m.id} content={m.content} />
            ) : (
              <AnswerMessage
                key={m.id}
                message={m}
                isLast={m === lastAssistant}
                onRegenerate={regenerate}
                onRefine={refine}
                onFollowupClick={(q) => {
                  setInput(q);
                  requestAnimationFrame(() => send(q));
                }}
              />
            ),
          )
        )}
      </div>
      <div className="border-t p-2" style={{ borderColor: 'var(--overlay-border)' }}>
        <div className="flex items-end gap-1">
          <button
            ref={slashButton}
            type="button"
            title="Commands (or type / in the message)"
            disabled={streaming}
            className="rounded px-2 py-1 font-mono text-sm"
            onClick={() => setSlash((s) => (s ? null : { filter: '' }))}
          >
            /
          </button>
          <div className="relative flex-1">
            <textarea
              ref={inputRef}
              rows={1}
              value={input}
              disabled={streaming}
              placeholder={streaming ? '' : 'Ask about your files… (try /)'}
              aria-controls={slash ? listboxId : undefined}
              aria-activedescendant={slash && activeOption ? activeOption : undefined}
              className="w-full resize-none rounded border bg-transparent px-2 py-1.5 text-sm"
              style={{ maxHeight: MAX_INPUT_PX, borderColor: 'var(--overlay-border)' }}
              onChange={(e) => onType(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== 'Enter' || e.shiftKey) return;
                if (e.nativeEvent.isComposing || e.keyCode === 229 || slash) return;
                e.preventDefault();
                send(input);
              }}
              data-vn-chat-input
            />
            {streaming && (
              <span className="pointer-events-none absolute left-2 top-1.5 text-sm opacity-50" data-vn-waiting-placeholder>
                <RotatingPhrase pool={WAITING_PHRASES} active />
              </span>
            )}
          </div>
          {streaming ? (
            <button type="button" title="Stop generating" className="rounded p-1.5" onClick={stop}>
              <Square size={14} aria-hidden="true" />
            </button>
          ) : (
            <button type="button" title="Send (Enter)" className="rounded p-1.5" onClick={() => send(input)}>
              <ArrowUp size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="mt-1 text-[10px] opacity-60">
          <kbd>Enter</kbd> send · <kbd>Shift+Enter</kbd> newline
        </div>
      </div>
      {slash && slashCommands.length > 0 && (
        <SlashCommandMenu
          listboxId={listboxId}
          anchor={slashButton}
          commands={slashCommands}
          filter={slash.filter}
          onPick={pick}
          onClose={closeSlash}
          onActiveChange={setActiveOption}
        />
      )}
    </div>
  );
}
