// The chat thread's pure rules: job statuses, rebuilding a tab's messages from the back end's
// conversation (reconcile), the step texts, the texts of refused jobs, job ids, history,
// titles, the slash commands and the drop payload of a result row. Page script thread.
import { parseCitations, type AnswerStatus, type ThreadMessage } from './chatTypes';

export const TERMINAL_STATUSES = new Set(['done', 'empty', 'error', 'cancelled', 'interrupted']);

export function mapJobStatus(status: unknown): AnswerStatus {
  switch (status) {
    case 'done':
      return 'done';
    case 'empty':
      return 'empty';
    case 'error':
      return 'error';
    case 'cancelled':
    case 'interrupted':
      return 'cancelled';
    default:
      return 'loading';
  }
}

/** A chat job as the back end records it (only the fields read here). */
export interface JobRecord {
  job_id: string;
  conversation_id?: string;
  question?: string;
  status?: string;
  answer?: string | null;
  citations_json?: string | null;
  error?: string | null;
}

export function isJobRecord(v: unknown): v is JobRecord {
  return typeof v === 'object' && v !== null && typeof (v as { job_id?: unknown }).job_id === 'string';
}

/** The jobs of a `get_chat_conversation` answer (a list, or an object holding `jobs`). */
export function jobsOf(conversation: unknown): JobRecord[] {
  const list = Array.isArray(conversation)
    ? conversation
    : typeof conversation === 'object' && conversation !== null && Array.isArray((conversation as { jobs?: unknown }).jobs)
      ? (conversation as { jobs: unknown[] }).jobs
      : [];
  return list.filter(isJobRecord);
}

/** The patch a job record makes to its assistant message. */
export function patchFromJob(job: JobRecord, previous?: ThreadMessage): Partial<ThreadMessage> {
  const patch: Partial<ThreadMessage> = { status: mapJobStatus(job.status) };
  if (typeof job.answer === 'string') patch.content = job.answer;
  if (job.citations_json !== undefined && job.citations_json !== null) {
    const parsed = parseCitations(job.citations_json);
    if (parsed) patch.citations = parsed;
    else if (previous?.citations) patch.citations = previous.citations;
  }
  if (typeof job.error === 'string' && job.error !== '') patch.errorMsg = job.error;
  return patch;
}

export interface Reconciled {
  changed: boolean;
  messages: ThreadMessage[];
  isStreaming: boolean;
  activeQaId: string | null;
}

/** The tab's messages and streaming state after the back end's jobs of its conversation. */
export function reconcile(messages: ThreadMessage[], activeQaId: string | null, jobs: JobRecord[]): Reconciled {
  if (jobs.length === 0) {
    return { changed: false, messages, isStreaming: activeQaId !== null, activeQaId };
  }
  if (messages.length === 0) {
    const rebuilt: ThreadMessage[] = [];
    for (const job of jobs) {
      rebuilt.push({ id: `u-${job.job_id}`, role: 'user', content: job.question ?? '' });
      rebuilt.push({
        id: `a-${job.job_id}`,
        role: 'assistant',
        qaId: job.job_id,
        content: typeof job.answer === 'string' ? job.answer : '',
        citations: parseCitations(job.citations_json ?? null) ?? [],
        status: mapJobStatus(job.status),
        ...(typeof job.error === 'string' && job.error !== '' ? { errorMsg: job.error } : {}),
      });
    }
    const active = jobs.find((j) => !TERMINAL_STATUSES.has(j.status ?? ''));
    return { changed: true, messages: rebuilt, isStreaming: active !== undefined, activeQaId: active?.job_id ?? null };
  }
  const byId = new Map(jobs.map((j) => [j.job_id, j]));
  let changed = false;
  const next = messages.map((m) => {
    if (m.role !== 'assistant' || (m.status !== 'loading' && m.status !== 'streaming')) return m;
    const job = m.qaId ? byId.get(m.qaId) : undefined;
    if (!job || !TERMINAL_STATUSES.has(job.status ?? '')) return m;
    changed = true;
    const { step: _step, ...rest } = m;
    void _step;
    return { ...rest, ...patchFromJob(job, m) };
  });
  const activeJob = activeQaId ? byId.get(activeQaId) : undefined;
  const streaming = activeQaId !== null && (activeJob === undefined || !TERMINAL_STATUSES.has(activeJob.status ?? ''));
  if (!streaming && activeQaId !== null) changed = true;
  return { changed, messages: next, isStreaming: streaming, activeQaId: streaming ? activeQaId : null };
}

export function stepText(step: unknown, count: unknown): string {
  if (step === 'reading') {
    const n = typeof count === 'number' ? count : 0;
    return `Reading ${n} document${n === 1 ? '' : 's'}…`;
  }
  if (step === 'writing') return 'Writing the answer…';
  return 'Searching your files…';
}

export function enqueueErrorText(error: unknown): string {
  const e = String(error);
  if (e.includes('chat_queue_full')) return 'You have a few answers already in progress. Let one finish, then ask this again.';
  if (e.includes('indexing_in_progress'))
    return 'Vantorel is finishing indexing. Ask your files is available again in a moment to keep this computer responsive.';
  if (e.includes('mode_blocked')) return 'Ask your files is paused. Switch out of Performance or Gaming mode to use it.';
  return 'Something went wrong starting that answer. Please try again.';
}

export function newJobId(now: number = Date.now(), random: () => number = Math.random): string {
  let s = '';
  while (s.length < 6) s += Math.floor(random() * 36).toString(36);
  return `qa-${now}-${s}`;
}

/** What the model is shown of the earlier turns: questions and non-blank answers. */
export function historyOf(messages: ThreadMessage[]): Array<{ role: 'user' | 'assistant'; content: string }> {
  return messages
    .filter((m) => m.role === 'user' || m.content.trim() !== '')
    .map((m) => ({ role: m.role, content: m.content }));
}

export function titleFromQuestion(question: string): string {
  return question.length > 40 ? `${question.slice(0, 40)}…` : question;
}

export interface SlashCommand {
  id: string;
  label: string;
  trigger: string;
  description: string;
  question: string;
  asksValue?: boolean;
}

export const LANGUAGE_PLACEHOLDER = '[language]';

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  {
    id: 'summarize',
    label: 'Summarize',
    trigger: '/summarize',
    description: 'Brief summary of the pinned document(s) or recent context',
    question: 'Give me a clear, concise summary of the document. Use bullet points for the main ideas.',
  },
  {
    id: 'explain',
    label: 'Explain simply',
    trigger: '/explain',
    description: 'Plain-English explanation of the document or last answer',
    question: 'Explain this in plain language a non-expert would understand. Avoid jargon.',
  },
  {
    id: 'code',
    label: 'Show code',
    trigger: '/code',
    description: 'Pull out the code in the document, or write an example',
    question: 'Show me the relevant code. Use a fenced code block. Briefly explain what it does.',
  },
  {
    id: 'translate',
    label: 'Translate to…',
    trigger: '/translate',
    description: 'Translate the most recent content into a target language',
    question: `Translate the most recent answer to ${LANGUAGE_PLACEHOLDER}.`,
    asksValue: true,
  },
  {
    id: 'timeline',
    label: 'Extract timeline',
    trigger: '/timeline',
    description: 'Pull out dates, events and milestones in chronological order',
    question: 'Extract a chronological list of dates and events from the document. Format as a Markdown list.',
  },
  {
    id: 'facts',
    label: 'Key facts',
    trigger: '/facts',
    description: 'Bullet list of the most important facts in the document',
    question: 'List the most important facts from the document as a Markdown bullet list. Cite each.',
  },
];

export function filterSlashCommands(filter: string): SlashCommand[] {
  const f = filter.toLowerCase();
  if (f === '') return [...SLASH_COMMANDS];
  return SLASH_COMMANDS.filter((c) => [c.id, c.label, c.trigger, c.description].some((s) => s.toLowerCase().includes(f)));
}

/** The value-asking command whose question (placeholder still in it) equals `text`. */
export function pendingPlaceholder(text: string): { start: number; end: number } | null {
  for (const c of SLASH_COMMANDS) {
    if (!c.asksValue || c.question !== text) continue;
    const m = /\[[^\]]+\]/.exec(text);
    if (m) return { start: m.index, end: m.index + m[0].length };
  }
  return null;
}

export const MAX_DROP_PAYLOAD = 4096;

export interface DroppedResult {
  fileId: number;
  filename: string;
  extension: string;
}

/** A result row's drag payload: at most 4 KB of JSON with a positive integer `fileId` and a
 * text `filename`; null otherwise. */
export function parseDropPayload(text: string): DroppedResult | null {
  if (text.length > MAX_DROP_PAYLOAD) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.fileId !== 'number' || !Number.isSafeInteger(o.fileId) || o.fileId <= 0) return null;
  if (typeof o.filename !== 'string') return null;
  return { fileId: o.fileId, filename: o.filename, extension: typeof o.extension === 'string' ? o.extension : '' };
}
