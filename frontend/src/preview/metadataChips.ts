// The chips of a file's stored metadata, in their fixed order, skipping empty, missing and
// "0" values. Pure; page script thread.
export interface Chip {
  label: string;
  value: string;
  title: string;
}

type Meta = Record<string, unknown>;

function text(v: unknown): string | null {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : null;
  if (typeof v === 'string') return v;
  if (typeof v === 'boolean') return String(v);
  return null;
}

/** h:mm:ss, or m:ss below an hour. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export function shortDate(v: unknown): string | null {
  const t = text(v);
  if (t === null || t === '') return null;
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return t;
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function count(v: unknown, one: string, many: string): string | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN;
  if (!Number.isFinite(n) || n <= 0) return null;
  return `${n} ${n === 1 ? one : many}`;
}

function dimensions(m: Meta): string | null {
  const d = m.dimensions;
  if (typeof d === 'object' && d !== null) {
    const o = d as Meta;
    const w = text(o.width);
    const h = text(o.height);
    if (w && h && w !== '0' && h !== '0') return `${w} × ${h}`;
  }
  const w = text(m.width);
  const h = text(m.height);
  return w && h && w !== '0' && h !== '0' ? `${w} × ${h}` : null;
}

function location(gps: unknown): string | null {
  if (typeof gps === 'string') return gps;
  if (typeof gps === 'object' && gps !== null && 'latitude' in gps) return 'GPS tagged';
  return null;
}

export function metadataChips(metadata: unknown, path: string): Chip[] {
  const m: Meta = typeof metadata === 'object' && metadata !== null && !Array.isArray(metadata) ? (metadata as Meta) : {};
  const rows: Array<[string, string | null, string?]> = [];
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  rows.push(['Folder', cut > 0 ? path.slice(0, cut) : null, path]);
  rows.push(['Dimensions', dimensions(m)]);
  for (const [label, key] of [
    ['Camera', 'camera'],
    ['Lens', 'lens'],
    ['Focal length', 'focal_length'],
    ['Aperture', 'aperture'],
  ] as const)
    rows.push([label, text(m[key])]);
  const iso = text(m.iso);
  rows.push(['ISO', iso && iso !== '0' ? `ISO ${iso}` : null]);
  rows.push(['Taken', shortDate(m.date_taken)]);
  rows.push(['Location', location(m.gps)]);
  for (const [label, key] of [
    ['Artist', 'artist'],
    ['Album', 'album'],
    ['Genre', 'genre'],
    ['Year', 'year'],
  ] as const)
    rows.push([label, text(m[key])]);
  const seconds = typeof m.duration_seconds === 'number' && m.duration_seconds > 0 ? m.duration_seconds : null;
  rows.push(['Duration', seconds === null ? null : formatDuration(seconds)]);
  for (const [label, key] of [
    ['Codec', 'codec'],
    ['Bitrate', 'bitrate'],
    ['Sample rate', 'sample_rate'],
  ] as const)
    rows.push([label, text(m[key])]);
  rows.push(['Pages', count(m.page_count, 'page', 'pages')]);
  rows.push(['Slides', count(m.slide_count, 'slide', 'slides')]);
  rows.push(['Sheets', count(m.sheet_count, 'sheet', 'sheets')]);
  rows.push(['Words', count(m.word_count, 'word', 'words')]);
  rows.push(['Author', text(m.author)]);
  rows.push(['Title', text(m.title)]);
  rows.push(["Pages OCR'd", count(m.ocr_pages, "page OCR'd", "pages OCR'd")]);
  return rows
    .filter((r): r is [string, string, string?] => r[1] !== null && r[1] !== '' && r[1] !== '0')
    .map(([label, value, title]) => ({ label, value, title: `${label}: ${title ?? value}` }));
}
