// The home view's banner while AI models download for the first time (or one failed): every
// model that applies and is neither ready nor loaded on first use, as a compact row with its
// progress, and a retry on the failed ones. The captioner is left out on a machine without a
// usable GPU.
import { Download } from 'lucide-react';
import type { ModelDownloadProgress, ModelRecord } from '../../backend';
import { useModelFailureTracker } from '../../models/ModelFailureTracker';
import { useModelStatusPoller } from '../../models/ModelStatusPoller';
import { ModelStatusRow } from '../../models/ModelStatusRow';
import { useAppStore } from '../../store/appStore';
import { useModelDownloads } from '../../theme/modelDownloads';
import { Card } from './HomeCards';

export type BannerState = 'ready' | 'failed' | 'downloading' | 'loading' | 'lazy' | 'queued';

export function bannerState(m: ModelRecord, progress: ModelDownloadProgress | undefined, marked: boolean): BannerState {
  if (m.loaded) return 'ready';
  if (marked || m.failed === true || (typeof m.error === 'string' && m.error !== '')) return 'failed';
  if (progress && !progress.done) return 'downloading';
  if (m.on_disk) return 'loading';
  if (m.lazy) return 'lazy';
  return 'queued';
}

export function ModelDownloadBanner() {
  const models = useModelStatusPoller();
  const marks = useModelFailureTracker();
  const downloads = useModelDownloads();
  const gpu = useAppStore((s) => s.hardwareInfo?.gpu_available);
  const rows = models
    .filter((m) => m.applies && !(m.key === 'captioner' && gpu === false))
    .map((m) => ({ m, state: bannerState(m, downloads[m.key], Boolean(marks[m.key])) }));
  if (!rows.some((r) => r.state === 'downloading' || r.state === 'queued' || r.state === 'failed')) return null;
  const anyFailed = rows.some((r) => r.state === 'failed');
  return (
    <Card label="AI models" marker="model-downloads">
      <div className="flex items-start gap-3">
        <Download size={18} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
        <div>
          <p className="font-medium">{anyFailed ? 'An AI model did not finish downloading' : 'Downloading AI models'}</p>
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {anyFailed
              ? 'Retry below, or later in Settings > AI & Models. Search by name and keyword keeps working meanwhile.'
              : 'First-time setup: these download once and are cached. The features they power turn on as each finishes.'}
          </p>
        </div>
      </div>
      <div className="flex flex-col">
        {rows
          .filter((r) => r.state !== 'ready' && r.state !== 'lazy')
          .map(({ m, state }) => (
            <ModelStatusRow
              key={m.key}
              model={m}
              progress={downloads[m.key]}
              failed={state === 'failed'}
              offerRetry={state === 'failed'}
              compact
            />
          ))}
      </div>
    </Card>
  );
}
