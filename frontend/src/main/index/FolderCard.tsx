// One indexed folder on the index view: its path, progress or file count, state and queue
// badges, the pause of an active run, the file-type breakdown with the media options, its
// priority and auto-update switch, the action of its state (stop, remove from the queue,
// resume, index, reindex) and its removal. Card-local values start from the record when the
// card is created; the list owns the dialogs' outcomes through the store.
import { ChevronDown, ChevronRight, Clock, Folder, ListX, Pause, Play, RefreshCw, Square, Trash2 } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import type { FolderRecord, QueueItem } from '../../backend';
import {
  cancelActiveIndexing,
  getFolderExtensionBreakdown,
  getMediaTranscriptionAvailable,
  pauseIndexing,
  removeFromIndexQueue,
  resumeIndexing,
  setFolderWatcherEnabled,
  updateFolderAiFlags,
  updateFolderPriority,
} from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore } from '../../store/appStore';
import { ConfirmDialog } from '../shared/ConfirmDialog';
import { useOptimisticStop, useOptimisticToggle } from '../shared/useOptimistic';
import { formatIndexSize } from '../shell/watcherStatus';
import { FolderSummariesLine } from './ActiveHours';
import { scheduledText } from './schedule';
import { PRIORITY_LABELS, autoUpdateAllowed, priorityLabel, progressText, type FolderState } from './indexRules';

/** The page's answer to whether media can be transcribed; false until known. */
let mediaTranscription: Promise<boolean> | null = null;
export function mediaTranscriptionAvailable(): Promise<boolean> {
  mediaTranscription ??= getMediaTranscriptionAvailable().then(
    (v) => v === true,
    () => {
      mediaTranscription = null;
      return false;
    },
  );
  return mediaTranscription;
}

const muted = { color: 'var(--text-secondary)' };
const iconButton = 'rounded p-1 hover:bg-[var(--bg-hover)] disabled:opacity-40';

interface BreakdownRow {
  extension: string;
  file_count: number;
  total_size_bytes: number;
}

function Breakdown({
  folder,
  rows,
  onRows,
}: {
  folder: FolderRecord;
  rows: BreakdownRow[] | null;
  onRows: (rows: BreakdownRow[]) => void;
}) {
  const [available, setAvailable] = useState(false);
  const [audio, setAudio] = useState(folder.transcribe_audio);
  const [video, setVideo] = useState(folder.analyze_video);
  const [minutes, setMinutes] = useState(folder.max_media_minutes);
  // Loaded once for the card: the rows live in the card, so a later opening asks again only
  // when no answer came.
  useEffect(() => {
    let live = true;
    if (rows === null) {
      getFolderExtensionBreakdown(folder.path).then(
        (v) => live && onRows(Array.isArray(v) ? (v as BreakdownRow[]) : []),
        (e) => console.warn('Failed to load breakdown:', e),
      );
    }
    void mediaTranscriptionAvailable().then((a) => live && setAvailable(a));
    return () => {
      live = false;
    };
    // Only on opening.
  }, []);
  const send = (a: boolean, v: boolean, m: number) => {
    setAudio(a);
    setVideo(v);
    setMinutes(m);
    updateFolderAiFlags(folder.path, { transcribe_audio: a, analyze_video: v, max_media_minutes: m }).catch((e) =>
      console.warn('update_folder_ai_flags failed:', e),
    );
  };
  return (
    <div className="flex flex-col gap-2 px-3 pb-3 text-xs">
      {rows === null ? (
        <p style={muted}>Loading...</p>
      ) : (
        <table data-vn-breakdown className="w-full">
          <thead>
            <tr style={muted}>
              <th className="text-left font-normal">Extension</th>
              <th className="text-right font-normal">Files</th>
              <th className="text-right font-normal">Size</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, 15).map((r) => (
              <tr key={r.extension}>
                <td>.{r.extension}</td>
                <td className="text-right tabular-nums">{r.file_count.toLocaleString('en-US')}</td>
                <td className="text-right tabular-nums">{formatIndexSize(r.total_size_bytes)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {rows !== null && rows.length > 15 && <p style={muted}>+{rows.length - 15} more types</p>}
      {available && (
        <div className="flex flex-col gap-1">
          <p className="font-medium">Audio &amp; video transcription</p>
          <label className="flex items-center gap-2">
            <input type="checkbox" role="switch" checked={audio} onChange={() => send(!audio, video, minutes)} />
            <span>
              Transcribe audio <span style={muted}>Make speech in audio files searchable. Music is skipped.</span>
            </span>
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" role="switch" checked={video} onChange={() => send(audio, !video, minutes)} />
            <span>
              Transcribe video <span style={muted}>Transcribe the audio track of video files.</span>
            </span>
          </label>
          {(audio || video) && (
            <label className="flex items-center gap-2">
              Max minutes per file
              <input
                type="number"
                min={0}
                value={minutes}
                onChange={(e) => {
                  const n = Number(e.target.value);
                  send(audio, video, Number.isFinite(n) && n >= 0 && e.target.value.trim() !== '' ? Math.floor(n) : 0);
                }}
                className="w-16 rounded px-1"
                style={{ background: 'var(--bg-primary)', border: '1px solid var(--border-subtle)' }}
              />
              <span style={muted}>0 means no limit. Caps long recordings so indexing stays light.</span>
            </label>
          )}
        </div>
      )}
    </div>
  );
}

function queueBadgeText(item: QueueItem, queue: readonly QueueItem[], activity: string, now: number): string | null {
  if (item.status === 'pending' && item.scheduled_at_ms !== null && item.scheduled_at_ms > now) {
    return `Scheduled · ${scheduledText(item.scheduled_at_ms, now)}`;
  }
  const text =
    item.status === 'pending' ? 'Pending' : activity === 'stopping' ? 'Stopping…' : activity === 'paused' ? 'Paused' : 'Indexing now';
  const position = queue.indexOf(item) + 1;
  return queue.length > 1 ? `${position} of ${queue.length} · ${text}` : text;
}

export interface FolderCardProps {
  folder: FolderRecord;
  state: FolderState;
  item: QueueItem | undefined;
  onReindex: () => void;
  onRemove: () => void;
  /** The drag handle of a card in the re-orderable queue. */
  handle?: ReactNode;
}

export function FolderCard({ folder, state, item, onReindex, onRemove, handle }: FolderCardProps) {
  const progress = useAppStore((s) => s.indexingProgress);
  const queue = useAppStore((s) => s.indexQueue);
  const taskHeld = useAppStore((s) => s.backgroundTask !== null);
  const showAdvanced = useAppStore((s) => s.settings.show_advanced === true);
  const watcherOn = useAppStore((s) => s.settings.watcher_enabled !== false);
  const [priority, setPriority] = useState(folder.priority);
  const [priorityOpen, setPriorityOpen] = useState(false);
  const [watching, setWatching] = useState(folder.watcher_enabled !== false);
  const [breakdownOpen, setBreakdownOpen] = useState(false);
  const [breakdown, setBreakdown] = useState<BreakdownRow[] | null>(null);
  const [confirmStop, setConfirmStop] = useState(false);
  const [paused, togglePause] = useOptimisticToggle(progress.stage === 'paused', (next) => (next ? pauseIndexing() : resumeIndexing()));
  const [stopping, stop] = useOptimisticStop(state === 'active' && progress.stage === 'stopping', () => cancelActiveIndexing());
  const activity = stopping ? 'stopping' : paused ? 'paused' : 'running';

  const choosePriority = (value: number) => {
    setPriority(value);
    setPriorityOpen(false);
    updateFolderPriority(folder.path, value).catch((e) => console.warn('Failed to update priority:', e));
  };
  const flipWatcher = () => {
    const next = !watching;
    setWatching(next);
    setFolderWatcherEnabled(folder.path, next).catch((e) => {
      console.warn('setFolderWatcherEnabled failed:', e);
      setWatching(!next);
    });
  };

  const badge =
    state === 'fresh'
      ? { text: '0 indexed', tip: '' }
      : state === 'interrupted'
        ? {
            text: 'Interrupted',
            tip: `Indexing was interrupted before it finished. ${folder.file_count} files indexed so far. It resumes on the next launch, or click Resume to continue now.`,
          }
        : state === 'partial'
          ? { text: 'Partial', tip: `Indexing was stopped. ${folder.file_count} files indexed so far. Click the Resume button to finish.` }
          : null;
  const queueText = item ? queueBadgeText(item, queue, activity, Date.now()) : null;

  const action = (() => {
    if (state === 'active') {
      return (
        <Tooltip content={stopping ? 'Finishing the current file, then stopping' : 'Stop indexing this folder. The next folder in the queue starts right after'}>
          <button type="button" aria-label={stopping ? 'Stopping' : 'Stop indexing this folder'} disabled={stopping} onClick={() => setConfirmStop(true)} className={iconButton}>
            <Square size={14} aria-hidden="true" />
          </button>
        </Tooltip>
      );
    }
    if (state === 'pending') {
      return (
        <Tooltip content="Remove from queue">
          <button type="button" aria-label="Remove from queue" onClick={() => removeFromIndexQueue(folder.path).catch((e) => console.warn('removeFromIndexQueue failed:', e))} className={iconButton}>
            <ListX size={14} aria-hidden="true" />
          </button>
        </Tooltip>
      );
    }
    const [name, tip, blocked] =
      state === 'partial' || state === 'interrupted'
        ? [
            'Resume indexing',
            state === 'interrupted'
              ? 'Indexing was interrupted. Click to resume now; it also resumes on the next launch'
              : 'Resume indexing this folder from where it stopped',
            'Another task is running. Resume will be available when it finishes.',
          ]
        : state === 'fresh'
          ? ['Index this folder', 'Index this folder for the first time', 'Another task is running. Index will be available when it finishes.']
          : ['Reindex folder', 'Reindex folder', 'Another task is running. Re-index will be available when it finishes.'];
    return (
      <Tooltip content={taskHeld ? blocked : tip}>
        <button type="button" aria-label={name} disabled={taskHeld} onClick={onReindex} className={iconButton}>
          {state === 'indexed' ? <RefreshCw size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
        </button>
      </Tooltip>
    );
  })();

  return (
    <div data-vn-folder-card={folder.path} data-vn-folder-state={state} className="rounded-lg" style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}>
      <div className="flex items-start gap-3 px-3 py-2">
        {handle}
        <Folder size={16} className="mt-0.5 shrink-0" aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="truncate text-sm font-medium" title={folder.path}>
            {folder.path}
          </span>
          <div className="flex flex-wrap items-center gap-2 text-xs" style={muted}>
            <span data-vn-folder-progress>{progressText(folder, state, progress)}</span>
            {badge && (
              <Tooltip content={badge.tip}>
                <span data-vn-folder-badge className="rounded px-1.5" style={{ color: '#F59E0B', border: '1px solid #F59E0B' }}>
                  {badge.text}
                </span>
              </Tooltip>
            )}
            {queueText && (
              <span data-vn-queue-badge className="inline-flex items-center gap-1 rounded px-1.5" style={{ color: queueText.startsWith('Scheduled') ? '#A855F7' : 'var(--accent-text)' }}>
                {queueText.startsWith('Scheduled') && <Clock size={11} aria-hidden="true" />}
                {queueText}
              </span>
            )}
            {state === 'active' && (
              <Tooltip content={stopping ? 'Stopping; pause is no longer available' : paused ? 'Resume indexing' : 'Pause indexing'}>
                <button type="button" aria-label={paused ? 'Resume' : 'Pause'} disabled={stopping} onClick={togglePause} className="inline-flex items-center gap-1 disabled:opacity-40">
                  {paused ? <Play size={11} aria-hidden="true" /> : <Pause size={11} aria-hidden="true" />} {paused ? 'Resume' : 'Pause'}
                </button>
              </Tooltip>
            )}
            <Tooltip content="Show file type breakdown">
              <button type="button" aria-label="Show file type breakdown" aria-expanded={breakdownOpen} onClick={() => setBreakdownOpen((o) => !o)}>
                {breakdownOpen ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
              </button>
            </Tooltip>
          </div>
        </div>
        <div className="relative flex items-center gap-1">
          <button type="button" aria-label={`Priority: ${priorityLabel(priority)}`} aria-haspopup="menu" onClick={() => setPriorityOpen((o) => !o)} className="rounded px-2 py-0.5 text-xs" style={{ background: 'var(--bg-hover)' }}>
            {priorityLabel(priority)}
          </button>
          {priorityOpen && (
            <div role="menu" className="absolute right-0 top-7 z-10 flex flex-col rounded-md py-1 text-xs shadow" style={{ background: 'var(--bg-primary)', border: '1px solid var(--border-subtle)' }}>
              {PRIORITY_LABELS.map(([value, label]) => (
                <button key={value} type="button" role="menuitem" onClick={() => choosePriority(value)} className="px-3 py-1 text-left hover:bg-[var(--bg-hover)]">
                  {label}
                </button>
              ))}
            </div>
          )}
          {showAdvanced && watcherOn && autoUpdateAllowed(folder, state) && (
            <Tooltip
              content={
                watching
                  ? 'Auto-update is on: changes in this folder are indexed as they happen. Click to turn off.'
                  : 'Auto-update is off for this folder. Click to turn on.'
              }
            >
              <button type="button" aria-label="Auto-update this folder" aria-pressed={watching} onClick={flipWatcher} className="rounded px-2 py-0.5 text-xs" style={{ background: watching ? 'var(--bg-active)' : 'var(--bg-hover)' }}>
                Auto-update
              </button>
            </Tooltip>
          )}
          {action}
          <Tooltip content="Remove folder from index">
            <button type="button" aria-label="Remove folder from index" onClick={onRemove} className={iconButton}>
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </Tooltip>
        </div>
      </div>
      {folder.fully_indexed_at && <FolderSummariesLine path={folder.path} />}
      {breakdownOpen && <Breakdown folder={folder} rows={breakdown} onRows={setBreakdown} />}
      {confirmStop && (
        <ConfirmDialog
          title="Stop indexing this folder?"
          message="Progress so far is saved and the next folder in the queue starts right after. You can pick this folder up again later from this page."
          confirmLabel="Stop"
          kind="danger"
          onCancel={() => setConfirmStop(false)}
          onConfirm={() => {
            setConfirmStop(false);
            stop();
          }}
        />
      )}
    </div>
  );
}
