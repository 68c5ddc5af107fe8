// The texts and values of the date and size filters. Dates are stored as ISO 8601 UTC text;
// what the user picks and reads are days of the local calendar: a picked day runs from that
// day's local midnight to its last millisecond, and a stored instant is shown as the local
// day it falls on (its first 10 UTC characters can be the day before or after). Pure
// functions; the clock is passed in.

/** The local calendar day ("YYYY-MM-DD") of a stored instant; the text itself when unreadable. */
export function localDay(iso: string | null | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso.slice(0, 10);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function parseDay(day: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

/** The first millisecond of a picked local day, as ISO UTC text. */
export function dayStartIso(day: string): string | null {
  const d = parseDay(day);
  return d ? d.toISOString() : null;
}

/** The last millisecond of a picked local day, as ISO UTC text. */
export function dayEndIso(day: string): string | null {
  const d = parseDay(day);
  if (!d) return null;
  d.setHours(23, 59, 59, 999);
  return d.toISOString();
}

export type DatePreset = 'Today' | 'Yesterday' | 'Last 7 days' | 'Last 30 days' | 'Last 90 days' | 'This year';
export const DATE_PRESETS: readonly DatePreset[] = ['Today', 'Yesterday', 'Last 7 days', 'Last 30 days', 'Last 90 days', 'This year'];
const PRESET_DAYS: Partial<Record<DatePreset, number>> = { Today: 0, 'Last 7 days': 7, 'Last 30 days': 30, 'Last 90 days': 90 };

/** The bounds of a preset seen at `now`. */
export function presetRange(preset: DatePreset, now: number): { dateFrom: string; dateTo: string } {
  const today = new Date(now);
  const startOf = (daysBack: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack);
  const endOf = (daysBack: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack, 23, 59, 59, 999);
  if (preset === 'Yesterday') return { dateFrom: startOf(1).toISOString(), dateTo: endOf(1).toISOString() };
  if (preset === 'This year') {
    return { dateFrom: new Date(today.getFullYear(), 0, 1).toISOString(), dateTo: endOf(0).toISOString() };
  }
  return { dateFrom: startOf(PRESET_DAYS[preset] ?? 0).toISOString(), dateTo: endOf(0).toISOString() };
}

/** The date trigger's text. */
export function dateTriggerLabel(dateFrom: string | null, dateTo: string | null, dateField: string): string {
  const from = localDay(dateFrom);
  const to = localDay(dateTo);
  let text = 'Date';
  if (from && to) text = from === to ? from : `${from} → ${to}`;
  else if (from) text = `Since ${from}`;
  else if (to) text = `Until ${to}`;
  return dateField && dateField !== 'modified' ? `${text} (${dateField})` : text;
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

/** A size as the size trigger writes it; `space` puts a space before the unit. */
export function sizeText(bytes: number, space = true): string {
  const s = space ? ' ' : '';
  if (bytes < KIB) return `${bytes}${s}B`;
  if (bytes < MIB) return `${Math.round(bytes / KIB)}${s}KB`;
  if (bytes < GIB) {
    const mb = bytes / MIB;
    return `${mb > 10 ? Math.round(mb) : Math.round(mb * 10) / 10}${s}MB`;
  }
  return `${(bytes / GIB).toFixed(1)}${s}GB`;
}

export function sizeTriggerLabel(sizeMin: number | null, sizeMax: number | null): string {
  if (sizeMin !== null && sizeMax !== null) return `${sizeText(sizeMin)} – ${sizeText(sizeMax)}`;
  if (sizeMax !== null) return `< ${sizeText(sizeMax)}`;
  if (sizeMin !== null) return `> ${sizeText(sizeMin)}`;
  return 'Size';
}

export const SIZE_PRESETS: ReadonlyArray<{ label: string; min: number | null; max: number | null }> = [
  { label: 'Tiny (< 10 KB)', min: null, max: 10 * KIB },
  { label: 'Small (< 1 MB)', min: null, max: MIB },
  { label: 'Medium (1–50 MB)', min: MIB, max: 50 * MIB },
  { label: 'Large (50–500 MB)', min: 50 * MIB, max: 500 * MIB },
  { label: 'Huge (> 500 MB)', min: 500 * MIB, max: null },
];

/** A bound typed in MB: a positive finite number gives whole bytes, anything else clears it. */
export function sizeFromMb(text: string): number | null {
  const v = Number(text);
  if (text.trim() === '' || !Number.isFinite(v) || v <= 0) return null;
  return Math.round(v * MIB);
}
