// The chips of the previewed file's stored metadata (folder, dimensions, camera, duration,
// pages, …). Re-created per file; a late answer for an earlier file is dropped. Page script
// thread.
import { useEffect, useState } from 'react';
import { getFileMetadata } from '../commandClient';
import { metadataChips, type Chip } from './metadataChips';

export function MetadataChips({ fileId, path }: { fileId: number; path: string }) {
  const [chips, setChips] = useState<Chip[]>(() => metadataChips(null, path));
  useEffect(() => {
    let live = true;
    setChips(metadataChips(null, path));
    getFileMetadata(fileId).then(
      (r) => {
        const metadata = typeof r === 'object' && r !== null ? (r as { metadata?: unknown }).metadata : null;
        if (live) setChips(metadataChips(metadata ?? null, path));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [fileId, path]);
  return (
    <div className="flex flex-wrap gap-1 px-3 pb-2" data-vn-metadata-chips>
      {chips.map((c) => (
        <span
          key={c.label}
          title={c.title}
          className="max-w-[240px] truncate rounded-full border px-2 py-0.5 text-[11px]"
          style={{ borderColor: 'var(--overlay-border)' }}
          data-vn-chip={c.label}
        >
          <span style={{ color: 'var(--overlay-text-muted)' }}>{c.label}</span> {c.value}
        </span>
      ))}
    </div>
  );
}
