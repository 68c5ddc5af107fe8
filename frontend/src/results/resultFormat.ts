// How a result row words its file: size, age, folder, type icon, badge colours and the
// sections line. Pure functions; the clock is passed in.
export type TypeIcon = 'document' | 'code' | 'image' | 'audio' | 'video' | 'file';

const ICONS: ReadonlyArray<[TypeIcon, string]> = [
  ['document', 'pdf docx doc xlsx xls pptx ppt txt md rtf csv epub'],
  ['code', 'py js ts tsx jsx rs go java c cpp h html css json yaml yml toml sh sql'],
  ['image', 'jpg jpeg png gif bmp svg webp tiff heic'],
  ['audio', 'mp3 wav flac aac ogg wma m4a'],
  ['video', 'mp4 mkv avi mov wmv webm flv'],
];
const ICON_OF = new Map(ICONS.flatMap(([icon, exts]) => exts.split(' ').map((e) => [e, icon] as const)));

export function typeIcon(extension: string): TypeIcon {
  return ICON_OF.get(extension.toLowerCase()) ?? 'file';
}

export const LIST_THUMBNAIL_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'tif']);
export const GRID_THUMBNAIL_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'heic']);

const BADGES: ReadonlyArray<[string, string]> = [
  ['#EF4444', 'pdf java yaml yml'],
  ['#3B82F6', 'docx doc py ts tsx css'],
  ['#22C55E', 'xlsx xls csv sh jpg jpeg png gif bmp webp tiff'],
  ['#F59E0B', 'pptx ppt js jsx json svg'],
  ['#9CA3AF', 'txt md rtf toml'],
  ['#8B5CF6', 'epub sql mp3 wav flac aac ogg m4a'],
  ['#F97316', 'rs html'],
  ['#06B6D4', 'go eml'],
  ['#6366F1', 'c cpp h'],
  ['#EC4899', 'mp4 mkv avi mov wmv webm'],
];
const BADGE_OF = new Map(BADGES.flatMap(([color, exts]) => exts.split(' ').map((e) => [e, color] as const)));

export function extensionColor(extension: string): string {
  return BADGE_OF.get(extension.toLowerCase()) ?? '#6B7280';
}

const MATCH_COLORS: Readonly<Record<string, string>> = {
  content: '#3B82F6',
  filename: '#22C55E',
  semantic: '#8B5CF6',
  similar: '#8B5CF6',
  source: '#6D28D9',
};

export function matchTypeColor(matchType: string): string {
  return MATCH_COLORS[matchType] ?? MATCH_COLORS.content;
}

/** A file size: bytes below 1 KB, else KB, MB or GB with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** The age of a modification time; an unparsable time is shown as given. */
export function formatAge(modifiedAt: string | null | undefined, now: number): string {
  if (!modifiedAt) return '';
  const t = new Date(modifiedAt).getTime();
  if (Number.isNaN(t)) return modifiedAt;
  const mins = Math.floor(Math.max(0, now - t) / 60_000);
  if (mins < 1) return 'just now';
  if (mins < 60) return `${mins}m ago`;
  const hours = Math.floor(mins / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** The folder line of a row: short paths whole, long ones with the middle left out. */
export function folderLine(filePath: string): string {
  const path = filePath.replace(/\\/g, '/');
  const segments = path.split('/');
  if (segments.filter((s) => s !== '').length <= 3) {
    const folder = segments.slice(0, -1).join('/');
    return folder === '' && path.startsWith('/') ? '/' : folder;
  }
  const folder = segments.slice(0, -1).join('/');
  if (folder.length <= 50) return folder;
  const parts = folder.split('/');
  const head = parts.slice(0, 2).join('/');
  const tail = parts.slice(-2).join('/');
  return `${head}/.../${tail}`;
}

/** "+1 more section", "+2 more sections"; nothing for a single matching chunk. */
export function moreSections(count: number | undefined): string | null {
  if (!count || count <= 1) return null;
  return `+${count - 1} more section${count > 2 ? 's' : ''}`;
}
