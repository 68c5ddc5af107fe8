// The index view's rules without the view: a folder's state from its record and queue item,
// the order of the "Up next" and "Indexed" sections, the texts of progress, reindex answers and
// chip sizes, the extension tables, and what a group or category switch does to the disabled
// list. Pure functions, called from the page's thread only.
import type { FolderRecord, IndexingProgress, QueueItem } from '../../backend';

export type FolderState = 'active' | 'pending' | 'interrupted' | 'partial' | 'fresh' | 'indexed';

export function folderStateOf(folder: FolderRecord, item: QueueItem | undefined): FolderState {
  if (item?.status === 'active') return 'active';
  if (item?.status === 'pending') return 'pending';
  if (folder.indexing_in_progress) return 'interrupted';
  if (folder.last_scan && !folder.fully_indexed_at) return 'partial';
  if (!folder.last_scan && folder.file_count === 0) return 'fresh';
  return 'indexed';
}

/** Whether the auto-update switch may show for a folder in `state`. */
export function autoUpdateAllowed(folder: FolderRecord, state: FolderState): boolean {
  return !!folder.fully_indexed_at && state !== 'interrupted';
}

export const PRIORITY_LABELS: ReadonlyArray<[number, string]> = [
  [1, 'High'],
  [0, 'Normal'],
  [-1, 'Low'],
];
export function priorityLabel(value: number): string {
  return PRIORITY_LABELS.find(([v]) => v === value)?.[1] ?? 'Normal';
}

export interface PlacedFolder {
  folder: FolderRecord;
  state: FolderState;
  item: QueueItem | undefined;
}

/** "Up next": the active folder, the pending queue in its order, then the rest by path;
 * "Indexed": the indexed folders in the store's order. */
export function folderSections(folders: readonly FolderRecord[], queue: readonly QueueItem[]) {
  const items = new Map(queue.map((q) => [q.path, q]));
  const placed = folders.map((folder): PlacedFolder => {
    const item = items.get(folder.path);
    return { folder, item, state: folderStateOf(folder, item) };
  });
  const byPath = new Map(placed.map((p) => [p.folder.path, p]));
  const upNext: PlacedFolder[] = [];
  for (const status of ['active', 'pending'] as const) {
    for (const q of queue) {
      const p = byPath.get(q.path);
      if (q.status === status && p && p.state === status) upNext.push(p);
    }
  }
  const rest = placed
    .filter((p) => p.state !== 'indexed' && p.state !== 'active' && p.state !== 'pending')
    .sort((a, b) => a.folder.path.localeCompare(b.folder.path));
  return { upNext: [...upNext, ...rest], indexed: placed.filter((p) => p.state === 'indexed') };
}

const grouped = (n: number) => n.toLocaleString('en-US');

export function progressText(folder: FolderRecord, state: FolderState, progress: IndexingProgress): string {
  const total = progress.files_total ?? 0;
  if (state === 'active' && progress.stage !== 'idle' && progress.stage !== 'complete' && total > 0) {
    const done = progress.files_processed ?? 0;
    return `${grouped(done)} / ${grouped(total)} files (${Math.floor((done / total) * 100)}%)`;
  }
  const when = folder.last_scan ? new Date(folder.last_scan).toLocaleDateString() : null;
  return `${grouped(folder.file_count)} files · ${when && when !== 'Invalid Date' ? when : 'Not scanned'}`;
}

export type ToastKind = 'info' | 'success' | 'warning' | 'error';

export function reindexStartedToast(position: unknown): { kind: ToastKind; message: string } {
  const n = typeof position === 'number' ? position : 1;
  return { kind: 'info', message: n > 1 ? `Queued for reindex (position ${n})` : 'Reindex started' };
}

export function reindexRefusalToast(error: unknown): { kind: ToastKind; message: string } {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (text.includes('mode_blocked:gaming'))
    return { kind: 'warning', message: 'Indexing is paused (Gaming mode). Switch back to Active to start.' };
  if (text.includes('mode_blocked:performance'))
    return { kind: 'warning', message: 'Indexing is paused (Performance mode). Switch back to Active to start.' };
  return { kind: 'error', message: `Couldn't queue indexing: ${text.slice(0, 120)}` };
}

/** Chip sizes: "—" for none, whole KB, MB with one decimal, GB with two. */
export function chipSize(bytes: number): string {
  if (!(bytes > 0)) return '—';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export interface Category {
  name: string;
  exts: readonly string[];
  switchable: boolean;
}

const words = (s: string) => s.split(' ');

// Mail, logs and the two build-file names are extracted like any text, so their categories are
// switchable: a "Filename only" label would tell the user their content is not read.
export const EXTENSION_CATEGORIES: readonly Category[] = [
  { name: 'Documents', exts: words('pdf docx doc xlsx xls pptx ppt odt ods odp rtf txt md csv epub tex latex'), switchable: true },
  {
    name: 'Code',
    exts: words('py js ts tsx jsx rs go java c cpp h hpp cs rb php swift kt scala sh bash ps1 sql r m lua pl dart zig nim ex exs clj'),
    switchable: true,
  },
  { name: 'Web & Config', exts: words('json xml html htm yaml yml toml ini cfg conf env gitignore css scss less graphql proto tf hcl svg'), switchable: true },
  { name: 'Images', exts: words('jpg jpeg png gif bmp tiff tif webp heic raw cr2 nef arw'), switchable: true },
  { name: 'Audio', exts: words('mp3 flac wav aac ogg wma m4a opus'), switchable: true },
  { name: 'Video', exts: words('mp4 mkv avi mov wmv webm flv'), switchable: true },
  { name: 'Email & Logs', exts: words('eml msg log'), switchable: true },
  { name: 'Project files', exts: words('dockerfile makefile'), switchable: true },
];

export const FILENAME_ONLY_CATEGORIES: readonly Category[] = [
  { name: 'Archives', exts: words('zip rar 7z tar gz bz2 xz tgz'), switchable: false },
  { name: 'CAD', exts: words('dwg dxf stp step iges igs 3dm skp'), switchable: false },
  { name: '3D', exts: words('3ds blend obj fbx stl ply dae max'), switchable: false },
  { name: 'Adobe / Design', exts: words('psd ai indd sketch xd fig afdesign afphoto'), switchable: false },
  { name: 'Disk images', exts: words('iso dmg img vhd vhdx vmdk'), switchable: false },
  { name: 'Executables', exts: words('exe msi dll app deb rpm appimage'), switchable: false },
  { name: 'Fonts', exts: words('ttf otf woff woff2 eot'), switchable: false },
];

/** The "Misc" category: extensions in the index that no table lists, sorted. */
export function miscCategory(counted: Iterable<string>): Category {
  const known = new Set([...EXTENSION_CATEGORIES, ...FILENAME_ONLY_CATEGORIES].flatMap((c) => c.exts));
  const misc = new Set<string>();
  for (const e of counted) {
    const x = e.toLowerCase();
    if (x !== '' && !known.has(x)) misc.add(x);
  }
  return { name: 'Misc', exts: Array.from(misc).sort(), switchable: false };
}

export interface ExtCount {
  count: number;
  size: number;
}

/** A category's extensions under the search text, sorted; null when the search leaves none. */
export function categoryChips(
  category: Category,
  search: string,
  sort: 'count' | 'name',
  counts: ReadonlyMap<string, ExtCount>,
): string[] | null {
  const needle = search.trim().toLowerCase();
  const exts = category.exts.filter((e) => needle === '' || e.includes(needle));
  if (needle !== '' && exts.length === 0) return null;
  const count = (e: string) => counts.get(e)?.count ?? 0;
  return [...exts].sort((a, b) => (sort === 'name' ? a.localeCompare(b) : count(b) - count(a) || a.localeCompare(b)));
}

export type SwitchState = 'on' | 'off' | 'mixed';

export function groupState(exts: readonly string[], disabled: readonly string[]): SwitchState {
  if (exts.length === 0) return 'off';
  const off = exts.filter((e) => disabled.includes(e)).length;
  if (off === 0) return 'on';
  return off === exts.length ? 'off' : 'mixed';
}

/** The disabled list after a click: an off group comes back on; an on or mixed one goes off,
 * keeping what was disabled before and appending the rest. */
export function toggledGroup(exts: readonly string[], disabled: readonly string[]): string[] {
  if (groupState(exts, disabled) === 'off') return disabled.filter((e) => !exts.includes(e));
  return [...disabled, ...exts.filter((e) => !disabled.includes(e))];
}
