// The index view: the global active hours, the folders and their queue ("Up next" and
// "Indexed") with adding, reindexing, removal and the queue's drag re-order, and the file types
// that are indexed. The tab is "Folders" at each entry; the folders, the queue and the disabled
// extensions are the store's.
import { FolderPlus } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { indexDirectory } from '../../commandClient';
import { openDialog } from '../../shell/core';
import { useAppStore, useAppStoreApi } from '../../store/appStore';
import { IndexingSpeedControl } from '../../theme/IndexingSpeedControl';
import { ConfirmDialog } from '../shared/ConfirmDialog';
import { ActiveHoursPanel } from './ActiveHours';
import { AddFolderDialog } from './AddFolderDialog';
import { FileTypesTab, typeGroupsCache } from './FileTypesTab';
import { FolderCard } from './FolderCard';
import { UpNextQueue } from './UpNextQueue';
import { folderSections, reindexRefusalToast, reindexStartedToast, type PlacedFolder } from './indexRules';

function FolderSection({
  title,
  color,
  hint,
  count,
  children,
}: {
  title: string;
  color: string;
  hint: string;
  count: number;
  children: ReactNode;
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
      {count === 0 ? (
        <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
          {hint}
        </p>
      ) : (
        children
      )}
    </section>
  );
}

/** "Add folder": the folder picker, then the question of when to index what was chosen. */
function AddFolderButton() {
  const api = useAppStoreApi();
  const [path, setPath] = useState<string | null>(null);
  const pick = () => {
    openDialog({ directory: true, multiple: false, title: 'Add folder' }).then(
      (chosen) => {
        if (typeof chosen === 'string' && chosen !== '') setPath(chosen);
      },
      (e) => {
        console.error('Folder picker failed:', e);
        api.getState().pushToast({ kind: 'error', message: `Couldn't open the folder picker: ${String(e)}` });
      },
    );
  };
  return (
    <>
      <button
        type="button"
        data-vn-add-folder-button
        onClick={pick}
        className="inline-flex items-center gap-2 self-start rounded-md px-3 py-1.5 text-sm font-medium text-white"
        style={{ background: 'var(--accent-fill)' }}
      >
        <FolderPlus size={14} aria-hidden="true" /> Add folder
      </button>
      {path !== null && <AddFolderDialog path={path} onClose={() => setPath(null)} />}
    </>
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
        {loaded && (
          <div className="mt-3">
            <AddFolderButton />
          </div>
        )}
      </div>
    );
  }
  const { upNext, indexed } = folderSections(folders, queue);
  const card = (p: PlacedFolder, handle?: ReactNode) => (
    <FolderCard
      key={p.folder.path}
      folder={p.folder}
      state={p.state}
      item={p.item}
      handle={handle}
      onReindex={() => reindex(p.folder.path)}
      onRemove={() => setRemoving(p)}
    />
  );
  const pending = upNext.filter((p) => p.state === 'pending');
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
      >
        {upNext.filter((p) => p.state === 'active').map((p) => card(p))}
        {pending.length > 0 && <UpNextQueue pending={pending} renderCard={card} />}
        {upNext.filter((p) => p.state !== 'active' && p.state !== 'pending').map((p) => card(p))}
      </FolderSection>
      <FolderSection
        title="Indexed"
        color="#22C55E"
        hint="Indexed folders will appear here once their first scan completes."
        count={indexed.length}
      >
        {indexed.map((p) => card(p))}
      </FolderSection>
      <AddFolderButton />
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
