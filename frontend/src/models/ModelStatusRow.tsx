// One local model: its name and size, the line saying what it enables and why it is not
// ready, the last retry error, a status badge and, when offered, the retry button. The retry
// error belongs to the row instance.
import { AlertCircle, Check, Clock, Download, Loader2, RotateCw } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { ModelDownloadProgress, ModelRecord } from '../backend';
import { retryModelDownload } from '../commandClient';
import { formatModelSize, modelErrorText, modelFeatureLine, modelRowStatus, type ModelRowKind } from './modelStatus';

const BADGE: Record<ModelRowKind, { color: string; icon: (size: number) => ReactNode }> = {
  ready: { color: 'var(--success-text)', icon: (s) => <Check size={s} aria-hidden="true" /> },
  failed: { color: 'var(--danger-text)', icon: (s) => <AlertCircle size={s} aria-hidden="true" /> },
  loading: {
    color: 'var(--accent-text)',
    icon: (s) => <Loader2 size={s} className="animate-spin-1s" aria-hidden="true" />,
  },
  downloading: { color: 'var(--accent-text)', icon: (s) => <Download size={s} aria-hidden="true" /> },
  lazy: { color: 'var(--text-tertiary)', icon: (s) => <Clock size={s} aria-hidden="true" /> },
};

export interface ModelStatusRowProps {
  model: ModelRecord;
  progress?: ModelDownloadProgress;
  failed: boolean;
  offerRetry: boolean;
  compact?: boolean;
}

export function ModelStatusRow({ model, progress, failed, offerRetry, compact = false }: ModelStatusRowProps) {
  const status = modelRowStatus(model, progress, failed);
  const [retrying, setRetrying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const retry = () => {
    if (retrying) return;
    setRetrying(true);
    setError(null);
    retryModelDownload(model.key).then(
      () => {
        if (live.current) setRetrying(false);
      },
      (e) => {
        if (!live.current) return;
        setRetrying(false);
        setError(modelErrorText(e));
      },
    );
  };

  const badge = BADGE[status.kind];
  const isLlm = model.key === 'llm';
  return (
    <div
      data-vn-model-row={model.key}
      data-state={status.kind}
      className={`flex items-center gap-3 ${compact ? 'py-1.5' : 'py-3'}`}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2">
          <span className="text-sm font-medium">{model.label}</span>
          <span className="text-xs" style={{ color: 'var(--text-tertiary)' }}>
            {formatModelSize(model.size_mb)}
          </span>
        </div>
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          {modelFeatureLine(model, status.kind)}
        </p>
        {error && (
          <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
            {error}
          </p>
        )}
      </div>
      <span
        data-vn-model-badge
        className="inline-flex shrink-0 items-center gap-1 text-xs tabular-nums"
        style={{ color: badge.color }}
      >
        {badge.icon(13)}
        {status.text}
      </span>
      {offerRetry && status.kind !== 'ready' && (
        <button
          type="button"
          onClick={retry}
          disabled={retrying}
          title={isLlm ? 'Download the AI model now (instead of waiting until first use)' : 'Retry download'}
          className="inline-flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-xs"
          style={{ background: 'var(--bg-hover)', color: 'var(--text-primary)' }}
        >
          {retrying ? (
            <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
          ) : isLlm ? (
            <Download size={12} aria-hidden="true" />
          ) : (
            <RotateCw size={12} aria-hidden="true" />
          )}
          {isLlm ? 'Download' : 'Retry'}
        </button>
      )}
    </div>
  );
}
