// A status line saying an index run is in progress, so results may be incomplete.
export function IndexingNotice({ done, total }: { done: number; total: number }) {
  return (
    <p role="status" aria-live="polite" data-vn-indexing-notice className="flex items-center gap-2 px-1 py-1 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
      <span aria-hidden="true" className="pulse-soft inline-block h-1.5 w-1.5 rounded-full" style={{ background: '#F59E0B' }} />
      {total > 0 ? `Indexing ${done.toLocaleString()} of ${total.toLocaleString()}` : 'Indexing'} · results may be
      incomplete
    </p>
  );
}
