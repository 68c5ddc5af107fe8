// The settings page's list of local AI models: one row per model that applies, with its
// download progress, its failure mark and a retry; "Checking model status…" until the first
// list arrives. The list, the marks and the progress come from the shared poller, tracker and
// download subscription.
import { useModelDownloads } from '../theme/modelDownloads';
import { useModelFailureTracker } from './ModelFailureTracker';
import { useModelStatusPoller } from './ModelStatusPoller';
import { ModelStatusRow } from './ModelStatusRow';

export function ModelStatusList() {
  const models = useModelStatusPoller();
  const marks = useModelFailureTracker();
  const downloads = useModelDownloads();
  const shown = models.filter((m) => m.applies);
  return (
    <section data-vn-model-list aria-label="AI Models" className="flex flex-col">
      <h3 className="text-sm font-semibold">AI Models</h3>
      <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
        Downloaded once, cached locally. A feature stays unavailable until its model is ready.
      </p>
      {shown.length === 0 ? (
        <p className="py-3 text-xs" style={{ color: 'var(--text-secondary)' }}>
          Checking model status…
        </p>
      ) : (
        <div className="flex flex-col">
          {shown.map((m, i) => (
            <div key={m.key} style={i > 0 ? { borderTop: '1px solid var(--border-color)' } : undefined}>
              <ModelStatusRow model={m} progress={downloads[m.key]} failed={Boolean(marks[m.key])} offerRetry />
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
