// "Ask your files": the chat tabs (at most five), the active tab's pinned files, the thread of
// the active tab, and dropping a result row to ask about that file. Shown by the overlay and
// the main window; the tabs live in the store. Page script thread.
import { Plus, Sparkles, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { RESULT_DRAG_TYPES } from '../results/ResultList';
import { useAppStore, useAppStoreApi, type ChatTab } from '../store/appStore';
import { MAX_CHAT_TABS, MAX_PINNED_DOCS } from '../store/chatTabs';
import { ChatThread } from './ChatThread';
import { MAX_DROP_PAYLOAD, parseDropPayload } from './threadRules';

function TabTitle({ tab }: { tab: ChatTab }) {
  const setTabTitle = useAppStore((s) => s.setTabTitle);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(tab.title);
  const commit = () => {
    const t = draft.trim();
    if (t !== '' && t !== tab.title) setTabTitle(tab.id, t);
    setEditing(false);
  };
  if (!editing) {
    return (
      <span
        className="max-w-[180px] truncate"
        title={tab.title}
        onDoubleClick={() => {
          setDraft(tab.title);
          setEditing(true);
        }}
      >
        {tab.title}
      </span>
    );
  }
  return (
    <input
      autoFocus
      value={draft}
      className="w-[160px] rounded border bg-transparent px-1 text-xs"
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        else if (e.key === 'Escape') {
          e.stopPropagation();
          setDraft(tab.title);
          setEditing(false);
        }
      }}
      data-vn-tab-title-input
    />
  );
}

export function ChatTabBar({ onClose }: { onClose: () => void }) {
  const tabs = useAppStore((s) => s.chatTabs);
  const active = useAppStore((s) => s.activeChatTabId);
  const { createChatTab, closeChatTab, setActiveChatTab } = useAppStore((s) => s);
  const full = tabs.length >= MAX_CHAT_TABS;
  return (
    <div className="flex items-center gap-1 border-b px-2 py-1 text-xs" style={{ borderColor: 'var(--overlay-border)' }} data-vn-chat-tabs>
      <Sparkles size={14} aria-hidden="true" style={{ color: '#8B5CF6' }} />
      <div className="flex min-w-0 flex-1 gap-1 overflow-x-auto">
        {tabs.map((t) => (
          <div
            key={t.id}
            role="tab"
            aria-selected={t.id === active}
            className="flex shrink-0 cursor-pointer items-center gap-1 rounded px-2 py-1"
            style={t.id === active ? { background: 'color-mix(in srgb, var(--accent, #5b7fff) 15%, transparent)' } : undefined}
            onClick={() => setActiveChatTab(t.id)}
            data-vn-chat-tab={t.id}
          >
            <TabTitle tab={t} />
            {t.isStreaming && <span className="h-1.5 w-1.5 animate-pulse rounded-full" style={{ background: '#8B5CF6' }} aria-label="Answering" />}
            <button
              type="button"
              title="Close tab"
              onClick={(e) => {
                e.stopPropagation();
                void closeChatTab(t.id);
              }}
            >
              <X size={11} aria-hidden="true" />
            </button>
          </div>
        ))}
      </div>
      <button
        type="button"
        title={full ? `Tab limit reached (${MAX_CHAT_TABS})` : 'New chat tab'}
        disabled={full}
        onClick={() => createChatTab()}
      >
        <Plus size={14} aria-hidden="true" />
      </button>
      <button type="button" title="Close Ask your files" onClick={onClose}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function PinnedDocsRow({ tab }: { tab: ChatTab }) {
  const unpin = useAppStore((s) => s.unpinDocFromTab);
  if (tab.pinnedDocs.length === 0) return null;
  return (
    <div className="flex flex-wrap items-center gap-1 border-b px-2 py-1 text-[11px]" style={{ borderColor: 'var(--overlay-border)' }} data-vn-pinned-row>
      <span className="opacity-60">
        Pinned · {tab.pinnedDocs.length}/{MAX_PINNED_DOCS}
      </span>
      {tab.pinnedDocs.map((d) => (
        <span key={d.fileId} className="flex items-center gap-1 rounded-full border px-2 py-0.5" style={{ borderColor: 'var(--overlay-border)' }}>
          <span className="max-w-[140px] truncate">{d.filename}</span>
          {typeof d.extension === 'string' && d.extension !== '' && <span className="opacity-60">{d.extension}</span>}
          <button type="button" title="Unpin from chat" onClick={() => unpin(tab.id, d.fileId)}>
            <X size={10} aria-hidden="true" />
          </button>
        </span>
      ))}
    </div>
  );
}

function carriesResult(types: readonly string[]): string | null {
  return RESULT_DRAG_TYPES.find((t) => types.includes(t)) ?? null;
}

export function ChatPanel({ onClose }: { onClose: () => void }) {
  const api = useAppStoreApi();
  const tabs = useAppStore((s) => s.chatTabs);
  const activeId = useAppStore((s) => s.activeChatTabId);
  const [dropping, setDropping] = useState(false);
  const depth = useRef(0);

  useEffect(() => {
    const s = api.getState();
    if (s.chatTabs.length === 0) s.createChatTab();
    else if (!s.chatTabs.some((t) => t.id === s.activeChatTabId)) s.setActiveChatTab(s.chatTabs[0].id);
  }, [api]);

  const active = tabs.find((t) => t.id === activeId) ?? null;

  const onDrop = (e: React.DragEvent) => {
    const type = carriesResult([...e.dataTransfer.types]);
    depth.current = 0;
    setDropping(false);
    if (!type) return;
    e.preventDefault();
    const text = e.dataTransfer.getData(type);
    const parsed = text.length <= MAX_DROP_PAYLOAD ? parseDropPayload(text) : null;
    if (!parsed) {
      console.warn('invalid drop payload:', text.slice(0, 200));
      return;
    }
    const doc = { ...parsed };
    const s = api.getState();
    if (s.chatTabs.length < MAX_CHAT_TABS) {
      s.createChatTab([doc]);
      return;
    }
    const target = s.chatTabs.find((t) => t.id === s.activeChatTabId);
    if (target) s.pinDocToTab(target.id, doc);
  };

  return (
    <div
      className="relative flex h-full min-h-0 flex-col"
      data-vn-chat-panel
      onDragEnter={(e) => {
        if (!carriesResult([...e.dataTransfer.types])) return;
        depth.current += 1;
        setDropping(true);
      }}
      onDragOver={(e) => {
        if (!carriesResult([...e.dataTransfer.types])) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }}
      onDragLeave={() => {
        depth.current = Math.max(0, depth.current - 1);
        if (depth.current === 0) setDropping(false);
      }}
      onDrop={onDrop}
    >
      <ChatTabBar onClose={onClose} />
      {active ? (
        <>
          <PinnedDocsRow tab={active} />
          <ChatThread key={active.id} tabId={active.id} />
        </>
      ) : (
        <div className="flex flex-1 items-center justify-center text-sm opacity-60">No chat tab. Click + to start one</div>
      )}
      {dropping && (
        <div
          className="pointer-events-none absolute inset-0 flex items-center justify-center rounded-lg border-2 border-dashed text-sm font-semibold"
          style={{ borderColor: '#8B5CF6', background: 'color-mix(in srgb, #8B5CF6 10%, transparent)' }}
        >
          Drop to ask about this file
        </div>
      )}
    </div>
  );
}
