// The strip at the bottom of the main window: the text model's state, the file watcher, the
// language model, the background task and the chips, and at the right the index size and
// the last run. It asks whether the watcher runs (at once and every 5 s until it does) and
// reads the language model's state once, then follows its events.
import { useEffect, useState } from 'react';
import { isLlmStatus, isWatcherStatus, type LlmStatus } from '../../backend';
import { getWatcherStatus, llmStatus } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { useBackendEvent, useMounted, usePoll } from '../useBackend';
import { BackgroundTaskChip, FinishingIndexChip, RecentlyUpdatedChip } from './StatusChips';
import {
  TONE_COLORS,
  formatIndexSize,
  llmStatusLabel,
  modelStatusLabel,
  watcherStatusLabel,
  watcherStatusOf,
} from './watcherStatus';

interface LlmState {
  loaded: boolean;
  loading: boolean;
  modelId: string | null;
}

/** The language-model state after one "llm-status" payload or `llm_status` answer. */
export function nextLlmState(s: LlmState, p: LlmStatus): LlmState {
  return {
    loaded: typeof p.loaded === 'boolean' ? p.loaded : s.loaded,
    loading: typeof p.loading === 'boolean' ? p.loading : s.loading,
    modelId: 'model_id' in p ? (p.model_id ?? null) : s.modelId,
  };
}

function Dot({ color }: { color: string }) {
  return <span aria-hidden="true" className="inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: color }} />;
}

export function StatusBar() {
  const api = useAppStoreApi();
  const modelStatus = useAppStore((s) => s.modelStatus);
  const deviceType = useAppStore((s) => s.deviceType);
  const watcherActive = useAppStore((s) => s.watcherActive);
  const reindexing = useAppStore((s) => s.watcherReindexing);
  const appMode = useAppStore((s) => s.appMode);
  const watcherEnabled = useAppStore((s) => s.settings.watcher_enabled);
  const foldersLoaded = useAppStore((s) => s.foldersLoaded);
  const folders = useAppStore((s) => s.folders);
  const stats = useAppStore((s) => s.stats);
  const task = useAppStore((s) => s.backgroundTask);
  const mounted = useMounted();

  const [running, setRunning] = useState<boolean | null>(null);
  usePoll(
    () =>
      getWatcherStatus().then((v) => {
        if (!mounted.current || !isWatcherStatus(v)) return false;
        setRunning(v.active);
        if (v.active) api.getState().setWatcherActive(true);
        return v.active;
      }),
    5000,
    !watcherActive,
  );

  const [llm, setLlm] = useState<LlmState>({ loaded: false, loading: false, modelId: null });
  useEffect(() => {
    llmStatus().then(
      (v) => {
        if (mounted.current && isLlmStatus(v)) setLlm((s) => nextLlmState(s, v));
      },
      () => {},
    );
  }, [mounted]);
  useBackendEvent('llm-status', (p) => {
    if (isLlmStatus(p)) setLlm((s) => nextLlmState(s, p));
  });

  const model = modelStatusLabel(modelStatus, deviceType);
  const watcher = watcherStatusLabel(
    watcherStatusOf({
      reindexing,
      appMode,
      watcherEnabled,
      foldersLoaded,
      folders,
      running: watcherActive ? true : running,
    }),
  );
  const ai = llmStatusLabel(llm);
  const lastIndexed = stats?.last_indexed ? new Date(stats.last_indexed) : null;

  return (
    <footer
      data-vn-statusbar
      className="flex h-7 shrink-0 items-center gap-4 px-3 text-[11px]"
      style={{
        background: 'var(--bg-secondary)',
        borderTop: '1px solid var(--border-subtle)',
        color: 'var(--text-secondary)',
      }}
    >
      <span role="status" data-vn-status="model" className="inline-flex items-center gap-1.5">
        <Dot color={model.color} />
        {model.text}
      </span>
      <Tooltip content={watcher.tooltip} placement="top">
        <span role="status" data-vn-status="watcher" className="inline-flex items-center gap-1.5">
          <Dot color={TONE_COLORS[watcher.tone]} />
          {watcher.text}
        </span>
      </Tooltip>
      <Tooltip content={ai.tooltip} placement="top">
        <span role="status" data-vn-status="llm">
          {ai.text}
        </span>
      </Tooltip>
      {task && <BackgroundTaskChip key={`${task.key}:${task.started_at_ms ?? ''}`} task={task} />}
      <RecentlyUpdatedChip />
      <FinishingIndexChip />
      <span className="ml-auto inline-flex items-center gap-3 tabular-nums">
        {stats && typeof stats.index_size_bytes === 'number' && (
          <span role="status" data-vn-status="index-size">
            {formatIndexSize(stats.index_size_bytes)}
          </span>
        )}
        {lastIndexed && !Number.isNaN(lastIndexed.getTime()) && (
          <span data-vn-status="last-indexed">Last: {lastIndexed.toLocaleDateString()}</span>
        )}
      </span>
    </footer>
  );
}
