// Chat tabs kept across restarts through the back end, in the encrypted database (the
// setting "chat_tabs" holds their JSON: ids, conversations, titles and pinned file names),
// never in the web view's local storage, which lies on disk in clear. Shared by the main
// window and the overlay: each window writes its own tabs and keeps behind them the tabs the
// other window made, so neither loses the other's. Messages stay in memory. Page script
// thread.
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

/** The local-storage copy older versions kept; read once to carry the tabs over, then removed. */
export function takeLegacyChatTabs(): string | null {
  try {
    if (typeof localStorage === 'undefined') return null;
    const text = localStorage.getItem(CHAT_TABS_KEY);
    localStorage.removeItem(CHAT_TABS_KEY);
    return text;
  } catch {
    return null;
  }
}

function readStoredList(text: string | null | undefined): { tabs: unknown[]; activeChatTabId: unknown } {
  try {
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

/** The tabs of a stored text: entries without an id or a conversation are dropped, missing
 * parts take their defaults; nothing is streaming. */
export function restoreChatTabs(text: string | null | undefined): { chatTabs: ChatTab[]; activeChatTabId: string | null } {
  const stored = readStoredList(text);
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

/** Writes one window's tabs through `write`, remembering every id it ever wrote so that a tab
 * it closed does not come back while the other window's tabs do survive. Nothing is written
 * before `known` was first given the stored text (a write before the restore would drop the
 * kept tabs). */
export class ChatTabWriter {
  private lastSignature: string | null = null;
  private readonly written = new Set<string>();
  private stored: string | null | undefined = undefined;

  constructor(private readonly write: (text: string) => void) {}

  static signature(tabs: ChatTab[], active: string | null): string {
    return JSON.stringify([
      tabs.map((t) => [t.id, t.conversationId, t.title, t.pinnedDocs.map((d) => d.fileId)]),
      active,
    ]);
  }

  /** The stored text as last read from the back end; tabs restored from it count as written. */
  known(text: string | null, restored: ChatTab[], active: string | null): void {
    this.stored = text;
    for (const t of restored) this.written.add(t.id);
    if (this.lastSignature === null) this.lastSignature = ChatTabWriter.signature(restored, active);
  }

  get ready(): boolean {
    return this.stored !== undefined;
  }

  /** Writes even when nothing changed (tabs carried over from elsewhere). */
  forceWrite(tabs: ChatTab[], active: string | null): void {
    this.lastSignature = null;
    this.maybeWrite(tabs, active);
  }

  /** Writes when the tabs changed since the last write. */
  maybeWrite(tabs: ChatTab[], active: string | null): void {
    if (this.stored === undefined) return;
    const signature = ChatTabWriter.signature(tabs, active);
    if (signature === this.lastSignature) return;
    this.lastSignature = signature;
    const mine = new Set(tabs.map((t) => t.id));
    const others = readStoredList(this.stored).tabs.filter(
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
    const text = JSON.stringify({ tabs: [...out, ...others], activeChatTabId: active });
    this.stored = text;
    this.write(text);
  }
}

/** The title of a tab opened with `docs`. */
export function titleForDocs(docs: PinnedDoc[]): string {
  if (docs.length === 0) return 'New chat';
  if (docs.length === 1) return docs[0].filename;
  return `${docs[0].filename} +${docs.length - 1}`;
}
