// The chat thread's message and citation records as the thread keeps them, and the parsing of
// a job's citation text. Pure; page script thread.
export type AnswerStatus = 'loading' | 'streaming' | 'done' | 'empty' | 'error' | 'cancelled';

export interface Citation {
  n: number;
  file_path: string;
  filename: string;
  snippet: string;
}

export interface ThreadMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  qaId?: string;
  citations?: Citation[];
  status?: AnswerStatus;
  errorMsg?: string;
  step?: string;
  followups?: string[];
}

/** The citations of a job's `citations_json`; null when the text is not a list (so that the
 * caller can keep what it had). Entries without a number are dropped; other keys ignored. */
export function parseCitations(json: unknown): Citation[] | null {
  if (typeof json !== 'string') return null;
  let v: unknown;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  if (!Array.isArray(v)) return null;
  const out: Citation[] = [];
  for (const c of v) {
    if (typeof c !== 'object' || c === null) continue;
    const o = c as Record<string, unknown>;
    if (typeof o.n !== 'number' || !Number.isFinite(o.n)) continue;
    out.push({
      n: o.n,
      file_path: typeof o.file_path === 'string' ? o.file_path : '',
      filename: typeof o.filename === 'string' ? o.filename : '',
      snippet: typeof o.snippet === 'string' ? o.snippet : '',
    });
  }
  return out;
}
