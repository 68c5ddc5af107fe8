// The wizard's download step: the local AI models of this machine's tier downloading and
// loading, one row each with a retry for a failed one, the overall progress over the models
// that load at start (a lazy one is listed but not counted, so the total never reads 100 %
// before every counted model is ready), and a first search over what is already indexed.
import { AlertCircle, Check, Clock, Download, Loader2, RotateCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { retryModelDownload } from '../commandClient';
import { useModelFailureMarks } from '../models/ModelFailureTracker';
import { useModelStatusPoller } from '../models/ModelStatusPoller';
import { formatModelSize, modelErrorText } from '../models/modelStatus';
import { TIER_CARDS } from '../settings/aiTiers';
import { useAppStore } from '../store/appStore';
import { useModelDownloads } from '../theme/modelDownloads';
import { FirstSearchBox } from './FirstSearchBox';
import { StepHeader } from './StepHeader';
import { downloadBarText, downloadFigures, downloadRowStatus, downloadStatusLine, type DownloadRow } from './wizardRules';

function RowBadge({ row, retrying, onRetry }: { row: DownloadRow; retrying: boolean; onRetry: () => void }) {
  if (retrying) {
    return (
      <span className="flex items-center gap-1 text-xs" style={{ color: 'var(--accent-text)' }}>
        <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
        Retrying
      </span>
    );
  }
  switch (row.kind) {
    case 'ready':
      return (
        <span className="flex items-center gap-1 text-xs" style={{ color: 'var(--success-text)' }}>
          <Check size={12} aria-hidden="true" />
          Ready
        </span>
      );
    case 'failed':
      return (
        <span className="flex items-center gap-2 text-xs" style={{ color: 'var(--danger-text)' }}>
          <AlertCircle size={12} aria-hidden="true" />
          {row.text}
          <button
            type="button"
            title="Retry this download"
            onClick={onRetry}
            className="inline-flex items-center gap-1 rounded px-2 py-0.5"
            style={{ border: '1px solid var(--border-color)', color: 'var(--text-primary)' }}
          >
            <RotateCw size={11} aria-hidden="true" />
            Retry
          </button>
        </span>
      );
    case 'downloading':
      return (
        <span className="flex items-center gap-2 text-xs" style={{ color: 'var(--accent-text)' }}>
          <Download size={12} aria-hidden="true" />
          {row.text}
          {row.bytes && <span style={{ color: 'var(--text-tertiary)' }}>{row.bytes}</span>}
        </span>
      );
    case 'loading':
      return (
        <span className="flex items-center gap-1 text-xs" style={{ color: 'var(--accent-text)' }}>
          <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
          {row.text}
        </span>
      );
    default:
      return (
        <span className="flex items-center gap-1 text-xs" style={{ color: 'var(--text-tertiary)' }}>
          <Clock size={12} aria-hidden="true" />
          {row.text}
        </span>
      );
  }
}

export function ModelDownloadStep() {
  const performance = useAppStore((s) => s.performance);
  const draftTier = useAppStore((s) => s.onboardingDraft.tier);
  const hardware = useAppStore((s) => s.hardwareInfo);
  const all = useModelStatusPoller();
  const downloads = useModelDownloads();
  const { marks, mark } = useModelFailureMarks();
  const [retrying, setRetrying] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  // A recovery event clears the row's error line with its mark.
  useEffect(() => {
    setErrors((e) => {
      const kept = Object.fromEntries(Object.entries(e).filter(([k]) => marks[k]));
      return Object.keys(kept).length === Object.keys(e).length ? e : kept;
    });
  }, [marks]);

  const tierId = performance?.profile ?? draftTier ?? hardware?.recommended_profile ?? null;
  const tier = TIER_CARDS.find((t) => t.id === tierId);
  const models = all.filter((m) => m.applies && !(m.key === 'captioner' && hardware?.gpu_available === false));
  const rows = models.map((m) => downloadRowStatus(m, downloads[m.key], Boolean(marks[m.key])));
  const figures = downloadFigures(models, downloads, rows);
  const bar = downloadBarText(figures);
  const totalMb = models.reduce((n, m) => n + m.size_mb, 0);

  const retry = async (key: string) => {
    if (retrying[key]) return;
    setRetrying((r) => ({ ...r, [key]: true }));
    mark(key, false);
    setErrors((e) => {
      const { [key]: _dropped, ...rest } = e;
      return rest;
    });
    try {
      await retryModelDownload(key);
    } catch (e) {
      if (live.current) {
        mark(key, true);
        setErrors((x) => ({ ...x, [key]: modelErrorText(e) }));
      }
    } finally {
      if (live.current) setRetrying((r) => ({ ...r, [key]: false }));
    }
  };

  return (
    <>
      <StepHeader
        art={<Download size={28} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />}
        title="Setting up AI models"
        subtitle={
          models.length === 0
            ? 'One-time download. Cached locally afterwards.'
            : `${tier ? `${tier.label} tier, about` : 'About'} ${formatModelSize(totalMb)} on this machine, downloaded once and cached locally.`
        }
      />
      {models.length > 0 && (
        <div className="flex flex-col gap-1">
          <div
            role="progressbar"
            aria-label="AI model downloads"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={figures.indeterminate ? undefined : figures.percent}
            aria-valuetext={figures.indeterminate ? `Downloading, ${bar.bytes}` : undefined}
            data-vn-download-percent={figures.indeterminate ? '' : String(figures.percent)}
            className="h-1.5 w-full overflow-hidden rounded-full"
            style={{ background: 'var(--border-color)' }}
          >
            <div
              className={`brand-gradient h-full ${figures.indeterminate ? 'pulse-soft' : ''}`}
              style={{ width: `${figures.indeterminate ? 100 : figures.percent}%` }}
            />
          </div>
          <div className="flex justify-between text-xs" style={{ color: 'var(--text-secondary)' }}>
            <span>{bar.label}</span>
            <span>{bar.bytes}</span>
          </div>
        </div>
      )}
      <ul className="flex flex-col" data-vn-wizard-models>
        {models.map((m, i) => (
          <li
            key={m.key}
            data-vn-wizard-model={m.key}
            data-state={rows[i].kind}
            className="flex items-center gap-3 py-2"
            style={i > 0 ? { borderTop: '1px solid var(--border-color)' } : undefined}
          >
            <div className="min-w-0 flex-1">
              <p className="text-sm font-medium">
                {m.label} <span style={{ color: 'var(--text-tertiary)' }}>· {formatModelSize(m.size_mb)}</span>
              </p>
              <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                {m.feature}
              </p>
              {errors[m.key] && (
                <p className="text-xs" style={{ color: 'var(--danger-text)' }}>
                  {errors[m.key]}
                </p>
              )}
            </div>
            <RowBadge row={rows[i]} retrying={Boolean(retrying[m.key])} onRetry={() => void retry(m.key)} />
          </li>
        ))}
      </ul>
      <p role="status" data-vn-download-status className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        {downloadStatusLine(figures, models.some((m) => m.lazy))}
      </p>
      <FirstSearchBox />
    </>
  );
}
