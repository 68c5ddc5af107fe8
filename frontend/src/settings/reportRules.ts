// The rules of the problem-report form: the categories, the title taken from the text, adding
// picked files under the per-report limit, the request sent and the preview's size text.
// Pure data and functions.
import { REPORT_MAX_FILES } from '../commandClient';

export const REPORT_TEXT_MAX = 10_000;
const TITLE_MAX = 80;

export const REPORT_CATEGORIES = [
  { id: 'search', label: 'Search results', placeholder: 'What did you search for, and which file did you expect to find?' },
  { id: 'indexing', label: 'Indexing', placeholder: 'Which folder, and what did indexing do or not do?' },
  { id: 'crash', label: 'Crash or freeze', placeholder: 'What were you doing when it crashed or froze?' },
  { id: 'ai', label: 'AI answers', placeholder: 'What did you ask, and what was wrong with the answer?' },
  { id: 'other', label: 'Other', placeholder: 'What happened, and what did you expect instead?' },
] as const;
export type ReportCategory = (typeof REPORT_CATEGORIES)[number]['id'];

/** The report's title: the first sentence of the first line, without trailing full stops, at
 * most 80 characters (counted and cut by code point, so a pair of surrogates stays whole),
 * cut at a word when one ends after the 40th. */
export function reportTitle(text: string): string {
  const line = (text.trim().split(/\r?\n/)[0] ?? '').replace(/\s+/g, ' ').trim();
  if (line === '') return '';
  const end = /[.!?](?=\s|$)/.exec(line);
  let title = end ? line.slice(0, end.index + 1) : line;
  title = title.replace(/\.+$/, '').trim();
  const points = Array.from(title);
  if (points.length <= TITLE_MAX) return title;
  let cut = points.slice(0, TITLE_MAX);
  const space = cut.lastIndexOf(' ');
  if (space > 40) cut = cut.slice(0, space);
  return `${cut.join('').trimEnd()}…`;
}

/** The attached paths after a pick, and how many new ones did not fit. */
export function mergeAttachments(attached: readonly string[], picked: readonly string[]): { files: string[]; refused: number } {
  const files = [...attached];
  let refused = 0;
  for (const p of picked) {
    if (files.includes(p)) continue;
    if (files.length < REPORT_MAX_FILES) files.push(p);
    else refused += 1;
  }
  return { files, refused };
}

export interface ReportForm {
  category: ReportCategory;
  text: string;
  email: string;
  files: readonly string[];
  attachLog: boolean;
  redact: boolean;
}

/** What `submit_bug_report` is sent for the form. */
export function reportRequest(form: ReportForm) {
  const body = form.text.trim().slice(0, REPORT_TEXT_MAX);
  const email = form.email.trim();
  return {
    category: form.category,
    title: reportTitle(body),
    body,
    email: email === '' ? null : email,
    attach_diagnostics: form.attachLog,
    redact: form.redact,
    files: form.files.slice(0, REPORT_MAX_FILES),
  };
}

/** The preview's sizes: bytes, whole KB, or MB with one decimal. */
export function previewSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.floor(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The last component of a path. */
export function baseName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts[parts.length - 1] ?? path;
}
