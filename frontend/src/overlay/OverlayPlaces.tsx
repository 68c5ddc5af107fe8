// The places beside the search column: the preview pane (right of the column, or the wide
// right-hand panel of the dynamic layout, with its pinned tabs) and the "Ask your files"
// chat panel (left of the column, centred over a backdrop when there is no room, or in the
// right-hand place of the dynamic layout, with the "Preview" / "Chat" switch when both
// exist). Where each goes is decided by overlayLayout; this draws the frames.
import { X } from 'lucide-react';
import type { CSSProperties } from 'react';
import type { SearchResult } from '../backend';
import { ChatPanel, PreviewPane as FilePreview } from '../components/lazyPanels';
import type { AiBlockedReason } from '../results/ResultList';
import { chatLayout, SWITCH_HEIGHT, type PreviewLayout, type RightPanel } from './overlayLayout';

export interface OverlayPlacesProps {
  windowWidth: number;
  windowHeight: number;
  layout: PreviewLayout;
  right: RightPanel;
  target: SearchResult | null;
  query: string;
  tabs: readonly SearchResult[];
  activeTab: number;
  onActivateTab: (i: number) => void;
  onCloseTab: (i: number) => void;
  onClosePreview: () => void;
  onOpen: (row: SearchResult, keepOpen: boolean) => void;
  keepOpenModifier: 'shift' | 'alt';
  onAsk?: (row: SearchResult) => void;
  aiModeBlockedReason: AiBlockedReason;
  summariesEnabled: boolean;
  indexingActive: boolean;
  chatOpen: boolean;
  onChatOpenChange: (open: boolean) => void;
}

const frame = {
  background: 'var(--overlay-bg)',
  border: '1px solid var(--overlay-border)',
  borderRadius: 'var(--card-radius)',
  boxShadow: 'var(--overlay-shadow)',
  color: 'var(--overlay-text)',
} as const;

function PreviewPane({ p, height }: { p: OverlayPlacesProps; height: number }) {
  const dynamic = p.layout.kind === 'dynamic';
  return (
    <aside
      data-vn-preview-place={p.layout.kind}
      aria-label="Preview"
      className="absolute flex flex-col overflow-hidden"
      style={{ ...frame, left: p.layout.left, top: p.right.top, width: p.layout.width, ...(dynamic ? { height } : { maxHeight: height }) }}
    >
      <div className="flex items-center gap-1 p-1" style={{ borderBottom: '1px solid var(--overlay-border)' }}>
        {p.tabs.length > 0 && (
          <div role="tablist" data-vn-preview-tabs className="flex min-w-0 flex-1 gap-1 overflow-x-auto">
            {p.tabs.map((t, i) => (
              <span key={`${t.file_id}:${t.chunk_index ?? 0}`} className="inline-flex shrink-0 items-center rounded" style={{ background: i === p.activeTab ? 'var(--overlay-bg-hover)' : undefined }}>
                <button type="button" role="tab" aria-selected={i === p.activeTab} onClick={() => p.onActivateTab(i)} className="max-w-[160px] truncate px-2 py-1 text-xs" style={{ fontWeight: i === p.activeTab ? 600 : 400 }}>
                  {t.filename}
                </button>
                <button type="button" title="Close tab" aria-label="Close tab" onClick={() => p.onCloseTab(i)} className="px-1 text-xs">
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        <span className="flex-1" />
        <button type="button" title="Close preview" aria-label="Close preview" onClick={p.onClosePreview} className="rounded p-1" style={{ color: 'var(--overlay-text-muted)' }}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {p.target && (
        <div className="min-h-0 flex-1">
          <FilePreview
            key={`${p.target.file_id}:${p.target.chunk_index ?? 0}`}
            result={p.target}
            query={p.query}
            onOpen={p.onOpen}
            keepOpenModifier={p.keepOpenModifier}
            onAskAi={p.onAsk}
            aiModeBlockedReason={p.aiModeBlockedReason}
            summariesEnabled={p.summariesEnabled}
            indexingActive={p.indexingActive}
          />
        </div>
      )}
    </aside>
  );
}

// The chat panel's own tab bar carries its close button.
function ChatFrame({ style, onClose }: { style: CSSProperties; onClose: () => void }) {
  return (
    <aside data-vn-chat-place aria-label="Ask your files" className="absolute flex flex-col overflow-hidden" style={{ ...frame, ...style }}>
      <ChatPanel onClose={onClose} />
    </aside>
  );
}

export function OverlayPlaces(p: OverlayPlacesProps) {
  const chat = chatLayout(p.windowWidth, p.windowHeight);
  const close = () => p.onChatOpenChange(false);
  return (
    <>
      {p.right.switcher && (
        <div role="tablist" data-vn-panel-switch className="absolute flex gap-1 rounded-lg p-1" style={{ ...frame, left: p.layout.left, top: p.right.top - SWITCH_HEIGHT - 6, height: SWITCH_HEIGHT }}>
          <button type="button" role="tab" aria-selected={!p.chatOpen} onClick={close} className="rounded-md px-3 text-xs" style={{ background: !p.chatOpen ? 'var(--overlay-bg-hover)' : undefined }}>
            Preview
          </button>
          <button type="button" role="tab" aria-selected={p.chatOpen} onClick={() => p.onChatOpenChange(true)} className="rounded-md px-3 text-xs" style={{ background: p.chatOpen ? 'var(--overlay-bg-hover)' : undefined }}>
            Chat
          </button>
        </div>
      )}
      {p.right.show === 'preview' && <PreviewPane p={p} height={p.right.height} />}
      {p.right.show === 'chat' && <ChatFrame onClose={close} style={{ left: p.layout.left, top: p.right.top, width: p.layout.width, height: p.right.height }} />}
      {p.right.separateChat && (
        <>
          {chat.mode === 'narrow' && <div data-vn-chat-backdrop className="absolute inset-0" style={{ background: 'rgba(0,0,0,0.35)' }} onClick={close} />}
          <ChatFrame onClose={close} style={{ left: chat.left, top: chat.top, width: chat.width, height: chat.height }} />
        </>
      )}
    </>
  );
}
