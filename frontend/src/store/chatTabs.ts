// Chat tabs kept across restarts in local storage ("vn:chatTabs"), shared by the main window
// and the overlay: each window writes its own tabs and keeps behind them the tabs the other
// window made, so neither loses the other's. Messages stay in memory. Page script thread.

export interface PinnedDoc {
  fileId: number;
  filename: string;
  [key: string]: unknown;
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  qaId?: string;
  content?: string;
  [key: string]: unknown;
}

export interface ChatTab {
  id: string;
  conversationId: string;
  title: string;
  messages: ChatMessage[];
  pinnedDocs: PinnedDoc[];
  isStreaming: boolean;
  activeQaId: string | null;
  createdAt: number;
}

export const CHAT_TABS_KEY = 'vn:chatTabs';
export const MAX_CHAT_TABS = 5;
export const MAX_PINNED_DOCS = 5;
export const MAX_TAB_TITLE = 64;

function randomBase36(n: number): string {
  let s = '';
  while (s.length < n) s += Math.random().toString(36).slice(2);
  return s.slice(0, n);
}

export const newTabId = () => `tab-${Date.now()}-${randomBase36(6)}`;
export const newConversationId = () => `conv-${Date.now()}-${randomBase36(8)}`;

interface StoredTab {
  id: string;
  conversationId: string;
  title: string;
  pinnedDocs: PinnedDoc[];
  createdAt: number;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function readStoredList(): { tabs: unknown[]; activeChatTabId: unknown } {
  try {
    const text = storage()?.getItem(CHAT_TABS_KEY);
    if (!text) return { tabs: [], activeChatTabId: null };
    const v: unknown = JSON.parse(text);
    if (typeof v !== 'object' || v === null) return { tabs: [], activeChatTabId: null };
    const o = v as { tabs?: unknown; activeChatTabId?: unknown };
    return { tabs: Array.isArray(o.tabs) ? o.tabs : [], activeChatTabId: o.activeChatTabId };
  } catch {
    return { tabs: [], activeChatTabId: null };
  }
}

function validStored(t: unknown): t is { id: string; conversationId: string } & Record<string, unknown> {
  if (typeof t !== 'object' || t === null) return false;
  const o = t as Record<string, unknown>;
  return typeof o.id === 'string' && o.id !== '' && typeof o.conversationId === 'string' && o.conversationId !== '';
}

function isPinnedDoc(d: unknown): d is PinnedDoc {
  if (typeof d !== 'object' || d === null) return false;
  const o = d as Record<string, unknown>;
  return typeof o.fileId === 'number' && typeof o.filename === 'string';
}

/** The tabs kept in storage: entries without an id or a conversation are dropped, missing
 * parts take their defaults; nothing is streaming. */
export function restoreChatTabs(): { chatTabs: ChatTab[]; activeChatTabId: string | null } {
  const stored = readStoredList();
  const chatTabs: ChatTab[] = stored.tabs.filter(validStored).map((t) => ({
    id: t.id,
    conversationId: t.conversationId,
    title: typeof t.title === 'string' ? t.title : 'New chat',
    messages: [],
    pinnedDocs: Array.isArray(t.pinnedDocs) ? t.pinnedDocs.filter(isPinnedDoc).slice(0, MAX_PINNED_DOCS) : [],
    isStreaming: false,
    activeQaId: null,
    createdAt: typeof t.createdAt === 'number' ? t.createdAt : Date.now(),
  }));
  const active = stored.activeChatTabId;
  const activeChatTabId =
    typeof active === 'string' && chatTabs.some((t) => t.id === active) ? active : (chatTabs[0]?.id ?? null);
  return { chatTabs, activeChatTabId };
}

/** Writes one window's tabs, remembering every id it ever wrote so that a tab it closed does
 * not come back while the other window's tabs do survive. */
export class ChatTabWriter {
  private lastSignature: string | null = null;
  private readonly written = new Set<string>();

  constructor(initial: ChatTab[], initialActive: string | null) {
    // What was just restored is already in storage.
    this.lastSignature = ChatTabWriter.signature(initial, initialActive);
    for (const t of initial) this.written.add(t.id);
  }

  static signature(tabs: ChatTab[], active: string | null): string {
    return JSON.stringify([
      tabs.map((t) => [t.id, t.conversationId, t.title, t.pinnedDocs.map((d) => d.fileId)]),
      active,
    ]);
  }

  /** Writes when the tabs changed since the last write. */
  maybeWrite(tabs: ChatTab[], active: string | null): void {
    const signature = ChatTabWriter.signature(tabs, active);
    if (signature === this.lastSignature) return;
    this.lastSignature = signature;
    const mine = new Set(tabs.map((t) => t.id));
    const others = readStoredList().tabs.filter(
      (t): t is StoredTab => validStored(t) && !mine.has(t.id) && !this.written.has(t.id),
    );
    for (const t of tabs) this.written.add(t.id);
    const out: StoredTab[] = tabs.map((t) => ({
      id: t.id,
      conversationId: t.conversationId,
      title: t.title,
      pinnedDocs: t.pinnedDocs,
      createdAt: t.createdAt,
    }));
    try {
      storage()?.setItem(CHAT_TABS_KEY, JSON.stringify({ tabs: [...out, ...others], activeChatTabId: active }));
    } catch {
      // Storage full or unavailable: the tabs live on in memory.
    }
  }
}

/** The title of a tab opened with `docs`. */
export function titleForDocs(docs: PinnedDoc[]): string {
  if (docs.length === 0) return 'New chat';
  if (docs.length === 1) return docs[0].filename;
  return `${docs[0].filename} +${docs.length - 1}`;
}
