// The preview pane and the chat panel, shared by the main window's search view and the search
// overlay, each a chunk of its own: neither is on screen when a page first paints, and
// together with the Markdown and syntax libraries they are most of the search pages' code.
import { lazyPart } from './LazyPart';

export const PreviewPane = lazyPart(() => import('../preview/PreviewPane').then((m) => m.PreviewPane), 'Loading preview…');
export const ChatPanel = lazyPart(() => import('../chat/ChatPanel').then((m) => m.ChatPanel), 'Loading chat…');
