// The card of a folder run in progress: what it does now, its count and time left, the three
// phase rows, Pause/Resume and Stop (shown at once, real state as soon as it follows), and a
// footer saying search already works. A pause the system imposed cannot be resumed by hand.
import { FolderSearch, Pause, Play, Search, Square } from 'lucide-react';
import { useState } from 'react';
import type { IndexingProgress } from '../../backend';
import { pauseIndexing, resumeIndexing, showSearchOverlay, stopIndexing } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { firstResultsLine, indexingPhaseRows } from '../../theme/indexingPhases';
import { ConfirmDialog } from '../shared/ConfirmDialog';
import { ProgressCard } from '../shared/ProgressCard';
import { useOptimisticStop, useOptimisticToggle } from '../shared/useOptimistic';
import { useRollingEta } from '../shared/useRollingEta';
import { useThrottledValue } from '../shared/useThrottledValue';
import { KeyCaps, useSearchHotkey } from '../shell/HotkeyBadge';
import { usePoll } from '../useBackend';

function stageTitle(stage: string): string {
  if (stage === 'discovering') return 'Discovering files';
  if (stage === 'extracting') return 'Indexing files';
  if (stage === 'embedding') return 'Generating embeddings';
  return 'Processing';
}

export const buttonStyle = {
  background: 'var(--bg-hover)',
  color: 'var(--text-primary)',
  border: '1px solid var(--border-color)',
} as const;

export function openSearchOverlay() {
  showSearchOverlay().catch((e) => console.error('showSearchOverlay failed:', e));
}

/** The footer of the indexing card: how many files search finds already, and the hot key. */
export function FirstResultsFooter({ searchable }: { searchable: number }) {
  const shown = useThrottledValue(searchable, 900);
  const hotkey = useSearchHotkey();
  const api = useAppStoreApi();
  usePoll(() => api.getState().loadStats().then(() => false), 3000);
  return (
    <div className="mt-1 flex items-center gap-3 border-t pt-3 text-xs" style={{ borderColor: 'var(--border-subtle)' }}>
      <p aria-live="polite" className="flex-1" style={{ color: 'var(--text-secondary)' }}>
        {firstResultsLine(shown)}. Press <KeyCaps combo={hotkey} /> anywhere.
      </p>
      <button type="button" onClick={openSearchOverlay} className="inline-flex items-center gap-1 rounded-md px-2.5 py-1" style={buttonStyle}>
        <Search size={12} aria-hidden="true" />
        Open Search
      </button>
    </div>
  );
}

export function IndexingCard({ progress, showFooter }: { progress: IndexingProgress; showFooter: boolean }) {
  const stats = useAppStore((s) => s.stats);
  const [paused, togglePause] = useOptimisticToggle(progress.stage === 'paused', (next) =>
    next ? pauseIndexing() : resumeIndexing(),
  );
  const [stopping, stop] = useOptimisticStop(progress.stage === 'stopping', () => stopIndexing());
  const [asking, setAsking] = useState(false);
  const active = !paused && !stopping && progress.stage !== 'idle' && progress.stage !== 'complete';
  const rolling = useRollingEta(progress.files_processed, progress.files_total, paused, active);
  const remaining = progress.estimated_remaining_secs > 0 ? progress.estimated_remaining_secs : rolling;

  const title = stopping ? 'Stopping…' : paused ? 'Paused' : stageTitle(progress.stage);
  const subtitle = stopping
    ? 'Finishing the current file, then stopping…'
    : paused
      ? (progress.pause_reason ?? 'Indexing paused. Click Resume to continue')
      : (progress.current_file ?? `${stageTitle(progress.stage)}…`);
  const countLabel =
    progress.files_total === 0 && progress.files_found > 0 ? `${progress.files_found.toLocaleString()} found` : undefined;
  const shownRecord = stopping ? { ...progress, stage: 'stopping' } : progress;
  const phases = indexingPhaseRows(shownRecord, { paused, fallbackEtaSecs: rolling });
  const imposed = paused && Boolean(progress.pause_reason);
  const searchable =
    typeof progress.searchable_files === 'number' && progress.searchable_files > 0
      ? progress.searchable_files
      : (stats?.file_count ?? 0);

  const pauseButton = (
    <button
      type="button"
      onClick={togglePause}
      disabled={stopping || imposed}
      className="inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs disabled:opacity-50"
      style={buttonStyle}
    >
      {paused ? <Play size={12} aria-hidden="true" /> : <Pause size={12} aria-hidden="true" />}
      {paused ? 'Resume' : 'Pause'}
    </button>
  );
  return (
    <>
      <ProgressCard
        marker="indexing"
        icon={<FolderSearch size={18} aria-hidden="true" />}
        title={title}
        done={progress.files_processed}
        total={progress.files_total}
        countLabel={countLabel}
        paused={paused}
        active={active}
        subtitle={subtitle}
        italicSubtitle={paused}
        remainingSecs={countLabel ? null : remaining}
        phases={phases}
        controls={
          <>
            {imposed ? (
              <Tooltip content={`${progress.pause_reason}. Indexing continues on its own once this clears.`}>
                {pauseButton}
              </Tooltip>
            ) : (
              pauseButton
            )}
            <button
              type="button"
              onClick={() => setAsking(true)}
              disabled={stopping}
              className="inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs disabled:opacity-50"
              style={buttonStyle}
            >
              <Square size={12} aria-hidden="true" />
              {stopping ? 'Stopping…' : 'Stop'}
            </button>
          </>
        }
        footer={showFooter ? <FirstResultsFooter searchable={searchable} /> : undefined}
      />
      {asking && (
        <ConfirmDialog
          title="Stop indexing?"
          message="Progress so far is saved. Pending folders in the queue will also be cleared. You can resume any folder later from the Index tab."
          confirmLabel="Stop"
          kind="danger"
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            stop();
          }}
        />
      )}
    </>
  );
}
