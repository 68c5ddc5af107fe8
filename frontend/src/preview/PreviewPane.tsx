// The preview of one result beside the search column: the header with the file's facts, the
// navigation between the file's matching passages, the metadata chips, the AI summary card,
// the content drawn by the previewer of its extension (inside the crash guard; the Markdown
// and code previewers load as their own chunks), and the actions. Re-created per file by its
// host; answers for an earlier file are dropped. Page script thread.
import { ChevronLeft, ChevronRight, ExternalLink, Folder, List, MessageSquare } from 'lucide-react';
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { isFileChunk, parseSourceLocation, type SearchResult } from '../backend';
import { ensureLlmLoaded, getFileChunks, openFile, openFolder } from '../commandClient';
import { OfficePreview } from './documents/OfficePreview';
import { PdfPreview } from './documents/PdfPreview';
import { copyText } from '../results/clipboard';
import { HighlightedText } from '../results/highlight';
import { formatSize, typeIcon } from '../results/resultFormat';
import { TYPE_ICONS, type AiBlockedReason } from '../results/ResultList';
import { AiSummaryCard } from './AiSummaryCard';
import { ExoticImagePreview, ImagePreview } from './ImagePreviews';
import { AudioPreview, VideoPreview } from './MediaPreviews';
import { MetadataChips } from './MetadataChips';
import { PreviewGuard } from './PreviewGuard';
import { matchGroups, matchesFromChunks, normaliseExtension, passageText, pillLabel, previewerKind, type Match } from './previewRules';
import { TextPreview } from './TextPreview';

const MarkdownPreview = lazy(() => import('./MarkdownPreview'));
const CodePreview = lazy(() => import('./CodePreview'));

// The language model is asked to load once per page, by the first pane shown.
let llmWarmed = false;
export function resetLlmWarmed(): void {
  llmWarmed = false;
}

export interface PreviewPaneProps {
  result: SearchResult & { metadata?: Record<string, unknown> };
  query: string;
  onOpen?: (result: SearchResult, keepOpen: boolean) => void;
  keepOpenModifier?: 'shift' | 'alt';
  onAskAi?: (result: SearchResult) => void;
  aiModeBlockedReason?: AiBlockedReason;
  summariesEnabled: boolean;
  indexingActive: boolean;
}

function modified(at: string | null | undefined): string {
  if (!at) return '';
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function Previewer({
  result,
  query,
  match,
  jump,
}: {
  result: PreviewPaneProps['result'];
  query: string;
  match: { text: string; location: ReturnType<typeof parseSourceLocation> };
  jump: number;
}) {
  const ext = normaliseExtension(result.extension);
  const passage = passageText(match.text);
  const path = result.file_path;
  const universal = <TextPreview filePath={path} ext={ext} query={query} passage={passage} probe />;
  let body: React.ReactNode;
  switch (previewerKind(ext)) {
    case 'image-exotic':
      body = <ExoticImagePreview filePath={path} ext={ext} query={query} passage={passage} />;
      break;
    case 'image':
      body = <ImagePreview filePath={path} chunkText={result.chunk_text} />;
      break;
    case 'pdf': {
      const page = match.location?.type === 'page' ? match.location.value : null;
      body = <PdfPreview filePath={path} fileId={result.file_id} query={query} initialPage={page ?? 1} goToPage={page} jumpNonce={jump} />;
      break;
    }
    case 'office':
      body = (
        <div className="p-3">
          <OfficePreview
            filePath={path}
            text={match.text}
            ext={ext}
            query={query}
            fileId={result.file_id}
            matchType={result.match_type}
            goToLocation={match.location}
            jumpNonce={jump}
          />
        </div>
      );
      break;
    case 'markdown':
      body = <MarkdownPreview filePath={path} passage={passage} query={query} />;
      break;
    case 'code':
      body = <CodePreview filePath={path} ext={ext} passage={passage} query={query} />;
      break;
    case 'video':
      body = <VideoPreview filePath={path} metadata={result.metadata} />;
      break;
    case 'audio':
      body = <AudioPreview filePath={path} metadata={result.metadata} chunkText={result.chunk_text} />;
      break;
    case 'video-ext':
    case 'audio-ext':
      body = <TextPreview filePath={path} ext={ext} query={query} passage={passage} probe={false} />;
      break;
    default:
      body = universal;
  }
  return (
    <PreviewGuard fallback={universal}>
      <Suspense fallback={<div className="p-3 text-sm">Loading preview…</div>}>{body}</Suspense>
    </PreviewGuard>
  );
}

export function PreviewPane(props: PreviewPaneProps) {
  // Everything below belongs to one file.
  return <PaneForFile key={`${props.result.file_id}:${props.result.file_path}`} {...props} />;
}

function PaneForFile({ result, query, onOpen, keepOpenModifier = 'shift', onAskAi, aiModeBlockedReason = null, summariesEnabled, indexingActive }: PreviewPaneProps) {
  const [index, setIndex] = useState(0);
  const [matches, setMatches] = useState<Match[] | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const [jump, setJump] = useState(0);
  const [copied, setCopied] = useState<'path' | 'snippet' | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ext = normaliseExtension(result.extension);

  useEffect(() => {
    if (llmWarmed) return;
    llmWarmed = true;
    ensureLlmLoaded().catch(() => {});
  }, []);

  useEffect(() => {
    if ((result.matching_chunk_count ?? 0) <= 1) return;
    let live = true;
    getFileChunks(result.file_id).then(
      (chunks) => {
        if (!live) return;
        const list = Array.isArray(chunks) ? chunks.filter(isFileChunk) : [];
        setMatches(matchesFromChunks(list, query, result));
      },
      (e: unknown) => console.error('get_file_chunks failed:', e),
    );
    return () => {
      live = false;
    };
    // One load per file: the pane is re-created for a new one.
  }, []);

  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);

  const count = matches?.length ?? 0;
  const current = matches?.[index];
  const location = useMemo(
    () => parseSourceLocation(current ? current.source_location : (result.source_location ?? null)),
    [current, result.source_location],
  );
  const select = (i: number) => {
    setIndex(i);
    setJump((j) => j + 1);
  };
  const open = (keep: boolean) => {
    if (onOpen) onOpen(result, keep);
    else openFile(result.file_path).catch(() => {});
  };
  const keepHeld = (e: React.MouseEvent) => (keepOpenModifier === 'alt' ? e.altKey : e.shiftKey);
  const copy = (what: 'path' | 'snippet') => {
    copyText(what === 'path' ? result.file_path : result.chunk_text).catch(() => {});
    setCopied(what);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(null), 1500);
  };
  const Icon = TYPE_ICONS[typeIcon(ext)];
  const blockedName = aiModeBlockedReason === 'gaming' ? 'Gaming' : 'Performance';

  return (
    <div className="flex h-full min-h-0 flex-col" data-vn-preview-pane data-vn-previewer={previewerKind(ext)} data-vn-match-count={matches ? count : 1}>
      <div className="flex items-start gap-2 px-3 pb-2 pt-3">
        <Icon size={18} className="mt-0.5 shrink-0" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold" title={result.filename}>
            <HighlightedText text={result.filename} query={query} />
          </div>
          <div className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
            {[ext, typeof result.size_bytes === 'number' ? formatSize(result.size_bytes) : null, modified(result.modified_at)]
              .filter((s) => s)
              .join(' · ')}
          </div>
        </div>
      </div>
      {(location !== null || count > 1) && (
        <div className="relative flex items-center gap-1 px-3 pb-2 text-xs" data-vn-match-nav>
          <button type="button" title="Previous match" disabled={index === 0} onClick={() => select(index - 1)}>
            <ChevronLeft size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            data-vn-match-pill
            className="rounded-full border px-2 py-0.5"
            style={{ borderColor: 'var(--overlay-border)' }}
            title={location ? 'Jump to this location in the preview' : 'Go to this match'}
            onClick={() => setJump((j) => j + 1)}
          >
            {pillLabel(location, index, count)}
          </button>
          <button type="button" title="Next match" data-vn-next-match disabled={index >= count - 1} onClick={() => select(index + 1)}>
            <ChevronRight size={14} aria-hidden="true" />
          </button>
          <button type="button" title="All matches" onClick={() => setListOpen((o) => !o)}>
            <List size={14} aria-hidden="true" />
          </button>
          <button type="button" title="Open in the default app" className="ml-auto" onClick={(e) => open(keepHeld(e))}>
            <ExternalLink size={14} aria-hidden="true" />
          </button>
          {listOpen && matches && (
            <div
              className="absolute left-3 top-full z-20 max-h-64 w-72 overflow-auto rounded-lg border p-1 shadow-lg"
              style={{ background: 'var(--overlay-surface, #fff)', borderColor: 'var(--overlay-border)' }}
              data-vn-all-matches
            >
              {matchGroups(matches).map((g, gi) => (
                <div key={gi}>
                  {g.heading && <div className="px-2 pt-1 text-[10px] font-semibold uppercase opacity-60">{g.heading}</div>}
                  {g.entries.map((e) => (
                    <button
                      key={e.index}
                      type="button"
                      className="block w-full truncate rounded px-2 py-1 text-left"
                      aria-current={e.index === index}
                      onClick={() => {
                        select(e.index);
                        setListOpen(false);
                      }}
                    >
                      {e.label}
                      <span className="ml-1 opacity-60">{passageText(matches[e.index].text).slice(0, 60)}</span>
                    </button>
                  ))}
                </div>
              ))}
            </div>
          )}
        </div>
      )}
      <MetadataChips fileId={result.file_id} path={result.file_path} />
      <AiSummaryCard
        result={result}
        summariesEnabled={summariesEnabled}
        indexingActive={indexingActive}
        aiModeBlockedReason={aiModeBlockedReason}
      />
      <div className="min-h-0 flex-1 overflow-auto" data-vn-preview-body>
        <Previewer result={result} query={query} match={{ text: current?.text ?? result.chunk_text, location }} jump={jump} />
      </div>
      <div className="flex items-center gap-1 border-t px-3 py-2 text-xs" style={{ borderColor: 'var(--overlay-border)' }}>
        <button type="button" className="flex items-center gap-1 rounded border px-2 py-1" onClick={(e) => open(keepHeld(e))}>
          <ExternalLink size={12} aria-hidden="true" /> Open
        </button>
        {onAskAi && (
          <button
            type="button"
            className="flex items-center gap-1 rounded border px-2 py-1"
            aria-disabled={aiModeBlockedReason !== null}
            title={
              aiModeBlockedReason
                ? `Ask your files is paused: switch out of ${blockedName} mode to use it`
                : 'Ask your files, scoped to this file'
            }
            onClick={() => {
              if (!aiModeBlockedReason) onAskAi(result);
            }}
          >
            <MessageSquare size={12} aria-hidden="true" /> Ask
          </button>
        )}
        <span className="ml-auto flex gap-1">
          <button type="button" className="flex items-center gap-1 rounded px-1.5 py-1" onClick={() => openFolder(result.file_path).catch(() => {})}>
            <Folder size={12} aria-hidden="true" /> Folder
          </button>
          <button type="button" className="rounded px-1.5 py-1" onClick={() => copy('path')}>
            {copied === 'path' ? 'Copied!' : 'Path'}
          </button>
          <button type="button" className="rounded px-1.5 py-1" onClick={() => copy('snippet')}>
            {copied === 'snippet' ? 'Copied!' : 'Snippet'}
          </button>
        </span>
      </div>
    </div>
  );
}
