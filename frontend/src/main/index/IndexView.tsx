// The index view: the global active hours, the folders and their queue ("Up next" and "Indexed"), with reindexing and
// removal, and the file types that are indexed. The tab is "Folders" at each entry; the
// folders, the queue and the disabled extensions are the store's.
import { useEffect, useState } from 'react';
import { indexDirectory } from '../../commandClient';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { IndexingSpeedControl } from '../../theme/IndexingSpeedControl';
import { ConfirmDialog } from '../shared/ConfirmDialog';
import { ActiveHoursPanel } from './ActiveHours';
import { FileTypesTab, typeGroupsCache } from './FileTypesTab';
import { FolderCard } from './FolderCard';
import { folderSections, reindexRefusalToast, reindexStartedToast, type PlacedFolder } from './indexRules';

function FolderSection({
  title,
  color,
  hint,
  count,
  folders,
  onReindex,
  onRemove,
}: {
  title: string;
  color: string;
  hint: string;
  count: number;
  folders: PlacedFolder[];
  onReindex: (path: string) => void;
  onRemove: (p: PlacedFolder) => void;
}) {
  return (
    <section data-vn-folder-section={title} className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold" style={{ color }}>
          {title}
        </h2>
        <span className="rounded-full px-2 text-[11px]" style={{ background: 'var(--bg-hover)' }}>
          {count}
        </span>
      </div>
      {folders.length === 0 ? (
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          {hint}
        </p>
      ) : (
        folders.map((p) => (
          <FolderCard
            key={p.folder.path}
            folder={p.folder}
            state={p.state}
            item={p.item}
            onReindex={() => onReindex(p.folder.path)}
            onRemove={() => onRemove(p)}
          />
        ))
      )}
    </section>
  );
}

function FolderList() {
  const api = useAppStoreApi();
  const folders = useAppStore((s) => s.folders);
  const loaded = useAppStore((s) => s.foldersLoaded);
  const queue = useAppStore((s) => s.indexQueue);
  const [removing, setRemoving] = useState<PlacedFolder | null>(null);

  const reindex = (path: string) => {
    const s = api.getState();
    if (s.backgroundTask !== null) return;
    indexDirectory(path).then(
      (position) => api.getState().pushToast(reindexStartedToast(position)),
      (e) => api.getState().pushToast(reindexRefusalToast(e)),
    );
  };

  if (folders.length === 0) {
    return (
      <div data-vn-folders-empty role="status" className="flex flex-col items-center gap-1 py-10 text-sm">
        <p className="font-medium">{loaded ? 'No index folders' : 'Loading your folders…'}</p>
        <p style={{ color: 'var(--text-secondary)' }}>{loaded ? 'Add folders to include in your search index' : 'One moment while your index is read.'}</p>
      </div>
    );
  }
  const { upNext, indexed } = folderSections(folders, queue);
  const removal = removing
    ? `This will remove "${removing.folder.path}" from the index and delete all indexed data from it. The original files on disk are not touched.${
        removing.state === 'active'
          ? ' Indexing of this folder stops right away.'
          : removing.state === 'pending'
            ? ' It is also taken out of the indexing queue.'
            : ''
      }`
    : '';
  return (
    <div className="flex flex-col gap-6">
      <FolderSection
        title="Up next"
        color="#5B7FFF"
        hint="Nothing scheduled. New folders will land here."
        count={upNext.length}
        folders={upNext}
        onReindex={reindex}
        onRemove={setRemoving}
      />
      <FolderSection
        title="Indexed"
        color="#22C55E"
        hint="Indexed folders will appear here once their first scan completes."
        count={indexed.length}
        folders={indexed}
        onReindex={reindex}
        onRemove={setRemoving}
      />
      {removing && (
        <ConfirmDialog
          title="Remove folder?"
          message={removal}
          confirmLabel="Remove"
          kind="danger"
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            const path = removing.folder.path;
            setRemoving(null);
            void api.getState().removeFolder(path);
          }}
        />
      )}
    </div>
  );
}

export function IndexView() {
  const [tab, setTab] = useState<'folders' | 'types'>('folders');
  useEffect(() => {
    void typeGroupsCache.get();
  }, []);
  return (
    <div data-vn-index className="flex flex-col gap-5">
      <header>
        <h1 className="text-2xl font-semibold">Index</h1>
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          Configure folders and file types for your search index.
        </p>
      </header>
      <div className="flex flex-wrap items-center gap-3">
        <div role="tablist" className="flex gap-1">
          {(
            [
              ['folders', 'Folders'],
              ['types', 'File Types'],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="tab"
              aria-selected={tab === value}
              data-vn-index-tab={value}
              onClick={() => setTab(value)}
              className="rounded-md px-3 py-1 text-sm"
              style={tab === value ? { background: 'var(--bg-hover)', color: 'var(--accent-text)' } : { color: 'var(--text-secondary)' }}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="ml-auto">
          <IndexingSpeedControl />
        </div>
      </div>
      {tab === 'folders' ? (
        <>
          <ActiveHoursPanel />
          <FolderList />
        </>
      ) : (
        <FileTypesTab />
      )}
    </div>
  );
}
