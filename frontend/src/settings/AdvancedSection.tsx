// The Advanced block: the text-embedding model (a custom folder or the default), the GPU
// switch with its notes, regenerating the AI summaries, repairing image search and the
// semantic index switch. Every control is held back while indexing or a background task runs.
// The model information is read while the block is open and again after a model reload ends.
import { ChevronDown, ChevronUp, Cpu, FolderOpen, ImageUp, RotateCcw, Sparkles, Brain } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import {
  getModelInfo,
  getSemanticIndexingEnabled,
  healClipVectors,
  loadCustomModel,
  regenerateAllSummaries,
  revertToDefaultModel,
  setSemanticIndexingEnabled,
  toggleGpu,
} from '../commandClient';
import { useMounted } from '../main/useBackend';
import { openUrl } from '../shell/core';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { GpuRuntimeCard } from './AiSection';
import {
  asModelInfo,
  busyState,
  clearedSentence,
  gpuStatusLine,
  gpuSwitchTitle,
  isTaskRefusal,
  modelButtonTitle,
  modelLine,
  regenerateToast,
  repairFailureText,
  STOP_INDEXING_FIRST,
  type AdvancedModelInfo,
} from './advancedRules';
import { pickModelFolder } from './dialogs';
import { Divider, RowButton, SettingRow, SettingsCard, ToggleSwitch } from './SettingRow';

export const GPU_DRIVER_URL = __VANTOREL_GPU_DRIVER_URL__;

function openDriverPage() {
  openUrl(GPU_DRIVER_URL).catch(() => {});
}

function useBusy() {
  const stage = useAppStore((s) => s.indexingProgress.stage);
  const task = useAppStore((s) => s.backgroundTask);
  return { ...busyState(stage, task), task };
}

function GpuNotes({ info, indexing }: { info: AdvancedModelInfo; indexing: boolean }) {
  const note = 'text-xs';
  const driverButton = !info.gpu_available && (info.fallback_reason ?? '').toLowerCase().includes('driver');
  const any =
    indexing ||
    info.gpu_status === 'cuda_runtime_missing' ||
    info.gpu_quantized_status === 'cuda_driver_too_old' ||
    info.gpu_status === 'no_nvidia_gpu' ||
    driverButton;
  if (!any) return null;
  return (
    <div className="flex flex-col gap-2 pb-3">
      {indexing && (
        <p className={note} style={{ color: 'var(--warning-text)' }}>
          {STOP_INDEXING_FIRST}
        </p>
      )}
      {info.gpu_status === 'cuda_runtime_missing' && <GpuRuntimeCard />}
      {info.gpu_quantized_status === 'cuda_driver_too_old' && (
        <div className="flex flex-col gap-2 rounded-md p-3 text-xs" style={{ background: 'var(--bg-hover)' }}>
          <p className="font-medium">Update your graphics driver for full speed</p>
          <p style={{ color: 'var(--text-secondary)' }}>
            {info.gpu_quantized_message ||
              "Your NVIDIA driver is older than this app's GPU code, so AI chat and summaries run on the CPU."}
          </p>
          <RowButton onClick={openDriverPage}>Get the latest NVIDIA driver</RowButton>
        </div>
      )}
      {info.gpu_status === 'no_nvidia_gpu' && (
        <p className={note} style={{ color: 'var(--text-secondary)' }}>
          No compatible NVIDIA GPU was found, so Vantorel runs on your CPU. Everything works; indexing is just slower.
        </p>
      )}
      {driverButton && (
        <RowButton onClick={openDriverPage}>Update NVIDIA Drivers</RowButton>
      )}
    </div>
  );
}

export function AdvancedBlock() {
  const api = useAppStoreApi();
  const mounted = useMounted();
  const { indexing, reloading, busy, task } = useBusy();
  const [expanded, setExpanded] = useState(true);
  const [info, setInfo] = useState<AdvancedModelInfo | null>(null);
  const [cleared, setCleared] = useState<number | null>(null);
  const [repairStarted, setRepairStarted] = useState(false);
  const [repairError, setRepairError] = useState<string | null>(null);
  const [semantic, setSemantic] = useState(true);
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const readInfo = (quiet: boolean) =>
    getModelInfo().then(
      (v) => {
        const i = asModelInfo(v);
        if (mounted.current && i) setInfo(i);
        return i;
      },
      (e) => {
        if (!quiet) console.warn('get_model_info failed:', e);
        return null;
      },
    );

  useEffect(() => {
    if (expanded && info === null) void readInfo(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [expanded, info === null]);

  // A finished model reload may have changed the device or the model.
  const wasReloading = useRef(reloading);
  useEffect(() => {
    if (wasReloading.current && !reloading && expanded) void readInfo(true);
    wasReloading.current = reloading;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reloading, expanded]);

  useEffect(() => {
    let live = true;
    getSemanticIndexingEnabled().then(
      (v) => {
        if (live && typeof v === 'boolean') setSemantic(v);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  // Load Custom and Revert: the status shows "loading" while the model reloads; a refusal
  // because another task holds the slot changes nothing, so the status goes back to what it was.
  const reloadModel = async (run: () => Promise<unknown>, failureLog: string) => {
    const store = api.getState();
    const before = store.modelStatus;
    store.setModelStatus('loading');
    try {
      await run();
      await readInfo(true);
      api.getState().setModelStatus('ready');
    } catch (e) {
      if (isTaskRefusal(e)) {
        api.getState().setModelStatus(before);
        return;
      }
      console.error(failureLog, e);
      api.getState().setModelStatus('failed');
    }
  };

  const loadCustom = async () => {
    if (busyRef.current) return;
    let folder: string | null;
    try {
      folder = await pickModelFolder();
    } catch (e) {
      console.warn('folder dialog failed:', e);
      return;
    }
    if (folder === null || busyRef.current) return;
    const path = folder;
    await reloadModel(() => loadCustomModel(path), 'Failed to load custom model:');
  };

  const revert = () => {
    if (busyRef.current) return;
    void reloadModel(() => revertToDefaultModel(), 'Failed to revert model:');
  };

  const switchGpu = async () => {
    if (!info || busyRef.current || !info.gpu_available) return;
    const store = api.getState();
    store.setModelStatus('loading');
    try {
      await toggleGpu(!info.gpu_enabled);
      const fresh = await readInfo(true);
      if (fresh) api.getState().setDeviceType(fresh.device_type);
    } catch (e) {
      if (!isTaskRefusal(e)) console.error('Failed to toggle GPU:', e);
    } finally {
      api.getState().setModelStatus('ready');
    }
  };

  const regenerating = task?.key === 'regenerate_summaries';
  const otherThanRegenerate = task !== null && !regenerating;
  const regenerate = () =>
    regenerateAllSummaries().then(
      (r) => {
        const n = typeof r?.cleared === 'number' ? r.cleared : 0;
        if (mounted.current) setCleared(n);
        api.getState().pushToast({ kind: 'success', message: regenerateToast(n) });
      },
      (e) => {
        if (isTaskRefusal(e)) return;
        console.error('regenerate summaries failed:', e);
        api.getState().pushToast({ kind: 'error', message: `Couldn't regenerate summaries: ${String(e).slice(0, 120)}` });
      },
    );

  const repair = () => {
    setRepairError(null);
    healClipVectors().then(
      () => {
        if (mounted.current) setRepairStarted(true);
        api.getState().pushToast({
          kind: 'success',
          message: "Repairing image search in the background. It eases off while you're using the PC.",
        });
      },
      (e) => {
        const t = repairFailureText(e);
        if (mounted.current) setRepairError(t);
        api.getState().pushToast({ kind: 'error', message: t });
      },
    );
  };

  const changeSemantic = (on: boolean) => {
    setSemantic(on);
    setSemanticIndexingEnabled(on).then(
      () =>
        api.getState().pushToast({
          kind: 'info',
          message: on
            ? 'Semantic search index on. New files get meaning-based search; existing files are unaffected.'
            : 'Semantic search off. Indexing is keyword-only now (fastest, lightest). Existing embeddings stay.',
        }),
      () => {
        if (mounted.current) setSemantic(!on);
      },
    );
  };

  const titleOfModelButtons = modelButtonTitle({ indexing, reloading, busy });
  return (
    <section data-vn-advanced className="flex flex-col">
      <button
        type="button"
        aria-expanded={expanded}
        onClick={() => setExpanded((v) => !v)}
        className="flex items-center gap-2 py-3 text-sm font-semibold"
      >
        Advanced
        {expanded ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
      </button>
      {expanded && (
        <>
          <SettingRow
            icon={<Brain size={16} />}
            label="Embedding Model"
            description={
              <>
                <span data-vn-model-line className="block break-all font-mono">
                  {modelLine(info)}
                </span>
                <span className="block">Folder must contain config.json, tokenizer.json, and model.safetensors</span>
              </>
            }
          >
            <RowButton onClick={() => void loadCustom()} disabled={busy} title={titleOfModelButtons}>
              <FolderOpen size={12} aria-hidden="true" />
              Load Custom
            </RowButton>
            {info?.is_custom && (
              <RowButton onClick={revert} disabled={busy} title={titleOfModelButtons}>
                <RotateCcw size={12} aria-hidden="true" />
                Revert to Default
              </RowButton>
            )}
          </SettingRow>
          {info && (
            <>
              <Divider />
              <SettingRow icon={<Cpu size={16} />} label="GPU Acceleration" description={gpuStatusLine(info)}>
                <ToggleSwitch
                  label="GPU acceleration"
                  checked={info.gpu_enabled && info.gpu_available}
                  disabled={busy || !info.gpu_available}
                  title={gpuSwitchTitle(info, { indexing, reloading, busy })}
                  onChange={() => void switchGpu()}
                />
              </SettingRow>
              <GpuNotes info={info} indexing={indexing} />
            </>
          )}
          <Divider />
          <SettingRow
            icon={<Sparkles size={16} />}
            label="Regenerate AI Summaries"
            description={
              regenerating
                ? 'Clearing cached summaries…'
                : cleared !== null
                  ? clearedSentence(cleared)
                  : 'Discard cached AI summaries and rebuild them in the background. Useful if older summaries look off.'
            }
          >
            <RowButton
              onClick={() => void regenerate()}
              disabled={regenerating || otherThanRegenerate}
              title={regenerating ? 'Clearing in progress…' : otherThanRegenerate ? 'Another task is running' : undefined}
            >
              {regenerating ? 'Clearing...' : 'Run'}
            </RowButton>
          </SettingRow>
          <Divider />
          <SettingRow
            icon={<ImageUp size={16} />}
            label="Repair Image Search"
            description={
              repairStarted
                ? 'Running in the background. You can keep using Vantorel.'
                : (repairError ??
                  'Give images that are missing one an AI description and visual embedding, so you can search photos and screenshots by what they show.')
            }
          >
            <RowButton onClick={repair} disabled={repairStarted} title={repairStarted ? 'Repair already running' : undefined}>
              {repairStarted ? 'Running...' : 'Repair'}
            </RowButton>
          </SettingRow>
          <Divider />
          <SettingRow
            icon={<Brain size={16} />}
            label="Semantic search index"
            description="Build AI embeddings so search understands meaning, not just keywords. Turn off for keyword-only indexing. Near-instant and lowest CPU/RAM, best for older or less powerful machines. Takes effect on the next index; existing files are untouched."
          >
            <ToggleSwitch label="Semantic search index" checked={semantic} onChange={changeSemantic} />
          </SettingRow>
        </>
      )}
    </section>
  );
}

export function AdvancedSection() {
  return (
    <div data-vn-settings-section="advanced" className="flex flex-col">
      <SettingsCard>
        <AdvancedBlock />
      </SettingsCard>
    </div>
  );
}
