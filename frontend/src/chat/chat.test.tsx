import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import type { ChatTab } from '../store/appStore';
import { ChatPanel } from './ChatPanel';
import type { ThreadMessage } from './chatTypes';
import { enqueueErrorText, filterSlashCommands, reconcile, stepText, type JobRecord } from './threadRules';

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend()
    .install()
    .answer('get_chat_conversation', [])
    .answer('enqueue_chat', null)
    .answer('cancel_chat_job', null)
    .answer('delete_chat_conversation', null)
    .answer('suggest_followups', ['What next?']);
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
    cb(0);
    return 0;
  });
});

const job = (id: string, patch: Partial<JobRecord> = {}): JobRecord => ({
  job_id: id,
  conversation_id: 'c1',
  question: `question ${id}`,
  status: 'done',
  answer: `answer ${id}`,
  citations_json: '[{"n":1,"file_path":"/d/a.txt","filename":"a.txt","snippet":"s"}]',
  error: null,
  ...patch,
});

function tab(patch: Partial<ChatTab> = {}): ChatTab {
  return {
    id: 't1',
    conversationId: 'c1',
    title: 'New chat',
    messages: [],
    pinnedDocs: [],
    isStreaming: false,
    activeQaId: null,
    createdAt: 1,
    ...patch,
  };
}

function panel(tabs: ChatTab[] = [tab()]) {
  const view = renderWithStore(<ChatPanel onClose={() => {}} />, { chatTabs: tabs, activeChatTabId: tabs[0]?.id ?? null });
  const input = () => view.container.querySelector('[data-vn-chat-input]') as HTMLTextAreaElement;
  const tabOf = (id = 't1') => view.store.getState().chatTabs.find((t) => t.id === id) as ChatTab;
  return { ...view, input, tabOf };
}

describe('reconcile', () => {
  const loading: ThreadMessage[] = [
    { id: 'u-j1', role: 'user', content: 'q' },
    { id: 'a-j1', role: 'assistant', qaId: 'j1', content: 'partial', status: 'streaming', step: 'Writing the answer…' },
  ];

  it('changes nothing without jobs, streaming exactly with an active job', () => {
    expect(reconcile(loading, 'j1', [])).toEqual({ changed: false, messages: loading, isStreaming: true, activeQaId: 'j1' });
    expect(reconcile([], null, []).isStreaming).toBe(false);
  });

  it('rebuilds the thread after a restart, the first unfinished job active', () => {
    const r = reconcile([], null, [
      job('j1'),
      job('j2', { status: 'interrupted', answer: null, citations_json: 'not json' }),
      job('j3', { status: 'running', answer: 'so far' }),
    ]);
    expect(r.messages.map((m) => [m.id, m.status ?? null, m.content])).toEqual([
      ['u-j1', null, 'question j1'],
      ['a-j1', 'done', 'answer j1'],
      ['u-j2', null, 'question j2'],
      ['a-j2', 'cancelled', ''],
      ['u-j3', null, 'question j3'],
      ['a-j3', 'loading', 'so far'],
    ]);
    expect(r.messages[1].citations?.[0]).toEqual({ n: 1, file_path: '/d/a.txt', filename: 'a.txt', snippet: 's' });
    expect(r.messages[3].citations).toEqual([]);
    expect([r.isStreaming, r.activeQaId]).toEqual([true, 'j3']);
  });

  it('completes a waiting message from its finished job and ends the streaming', () => {
    const r = reconcile(loading, 'j1', [job('j1', { status: 'error', answer: null, error: 'boom' })]);
    expect(r.changed).toBe(true);
    expect(r.messages[1]).toEqual({ id: 'a-j1', role: 'assistant', qaId: 'j1', content: 'partial', status: 'error', errorMsg: 'boom', citations: [{ n: 1, file_path: '/d/a.txt', filename: 'a.txt', snippet: 's' }] });
    expect([r.isStreaming, r.activeQaId]).toEqual([false, null]);
    expect(reconcile(loading, 'j1', [job('j1', { status: 'running' })]).isStreaming).toBe(true);
  });

  it('a restarted thread shows the stopped turn with Resume', async () => {
    backend.answer('get_chat_conversation', [job('j1', { status: 'interrupted', answer: '' })]);
    panel();
    await waitFor(() => expect(screen.getByText('This turn was stopped before it finished.')).toBeTruthy());
    expect(screen.getByText('Resume')).toBeTruthy();
  });
});

describe('job events', () => {
  async function asked() {
    const view = panel();
    await flush();
    fireEvent.change(view.input(), { target: { value: 'Where is the budget?' } });
    fireEvent.keyDown(view.input(), { key: 'Enter' });
    await flush();
    const jobId = backend.callsOf('enqueue_chat')[0].jobId;
    return { ...view, jobId };
  }

  it('follows its own conversation only, and asks for follow-ups when done', async () => {
    const { tabOf, jobId, container } = await asked();
    expect(jobId).toMatch(/^qa-\d+-[0-9a-z]{6}$/);
    act(() => backend.emit('chat-job-step', { job_id: jobId, conversation_id: 'c1', step: 'reading', count: 4 }));
    expect(container.textContent).toContain('Reading 4 documents…');
    act(() => backend.emit('chat-job-update', job(jobId, { conversation_id: 'other', status: 'done', answer: 'foreign' })));
    expect(container.textContent).not.toContain('foreign');
    act(() => backend.emit('chat-job-update', job(jobId, { status: 'running', answer: 'The budget [1]', citations_json: null })));
    expect(tabOf().isStreaming).toBe(true);
    await act(async () => backend.emit('chat-job-done', job(jobId, { answer: 'The budget is in a.txt [1].' })));
    await flush();
    expect(tabOf().isStreaming).toBe(false);
    expect(backend.callsOf('suggest_followups')).toEqual([{ question: `question ${jobId}`, answer: 'The budget is in a.txt [1].' }]);
    await waitFor(() => expect(screen.getByText('What next?')).toBeTruthy());
    expect(container.querySelector('[data-vn-sources]')?.textContent).toContain('[1] a.txt');
  });

  it.each([
    ['reading', 1, 'Reading 1 document…'],
    ['reading', 4, 'Reading 4 documents…'],
    ['writing', 0, 'Writing the answer…'],
    ['searching', 0, 'Searching your files…'],
  ])('step %s %i', (step, count, text) => expect(stepText(step, count)).toBe(text));

  it.each([
    ['chat_queue_full', 'You have a few answers already in progress. Let one finish, then ask this again.'],
    ['indexing_in_progress', 'Vantorel is finishing indexing. Ask your files is available again in a moment to keep this computer responsive.'],
    ['mode_blocked: gaming', 'Ask your files is paused. Switch out of Performance or Gaming mode to use it.'],
    ['disk on fire', 'Something went wrong starting that answer. Please try again.'],
  ])('a refused job (%s) shows its text and frees the tab', async (error, text) => {
    backend.fail('enqueue_chat', error);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { input, tabOf, container } = panel();
    fireEvent.change(input(), { target: { value: 'hello' } });
    fireEvent.click(screen.getByTitle('Send (Enter)'));
    await flush();
    expect(container.textContent).toContain(text);
    expect(tabOf().isStreaming).toBe(false);
    expect(enqueueErrorText(error)).toBe(text);
  });
});

describe('asking', () => {
  it('renames a fresh tab to the first 40 characters of a long question and sends the history', async () => {
    const { input, tabOf } = panel();
    const question = 'x'.repeat(50);
    fireEvent.change(input(), { target: { value: `  ${question} ` } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    await flush();
    expect(tabOf().title).toBe(`${'x'.repeat(40)}…`);
    const [call] = backend.callsOf('enqueue_chat');
    expect(call).toMatchObject({ conversationId: 'c1', question, history: [], pinnedFileIds: null });
    expect(input().value).toBe('');
  });

  it('Enter while composing text or with Shift does not send', async () => {
    const { input } = panel();
    fireEvent.change(input(), { target: { value: 'hello' } });
    fireEvent.keyDown(input(), { key: 'Enter', keyCode: 229 });
    fireEvent.keyDown(input(), { key: 'Enter', isComposing: true });
    fireEvent.keyDown(input(), { key: 'Enter', shiftKey: true });
    await flush();
    expect(backend.callsOf('enqueue_chat')).toHaveLength(0);
  });

  it('regenerates the last question with an "-r" id and the earlier turns as history', async () => {
    const messages = [
      { id: 'u-j1', role: 'user', content: 'first' },
      { id: 'a-j1', role: 'assistant', qaId: 'j1', content: 'one', status: 'done' },
      { id: 'u-j2', role: 'user', content: 'second' },
      { id: 'a-j2', role: 'assistant', qaId: 'j2', content: 'two', status: 'done' },
    ] as ChatTab['messages'];
    const { tabOf } = panel([tab({ messages, pinnedDocs: [{ fileId: 7, filename: 'a.txt' }] })]);
    await flush();
    fireEvent.click(screen.getByText('Regenerate'));
    await flush();
    const [call] = backend.callsOf('enqueue_chat');
    expect(call.jobId).toMatch(/^qa-\d+-[0-9a-z]{6}-r$/);
    expect(call).toMatchObject({ question: 'second', history: [{ role: 'user', content: 'first' }, { role: 'assistant', content: 'one' }], pinnedFileIds: [7] });
    expect(tabOf().messages.map((m) => m.content)).toEqual(['first', 'one', 'second', '']);
  });
});

describe('slash commands', () => {
  it('"/tr" matches two commands and "/trans" one', () => {
    expect(filterSlashCommands('tr').map((c) => c.label)).toEqual(['Translate to…', 'Extract timeline']);
    expect(filterSlashCommands('trans').map((c) => c.label)).toEqual(['Translate to…']);
  });

  it('picks translate with Enter, selects its placeholder, and Enter again selects instead of sending', async () => {
    const { input } = panel();
    fireEvent.change(input(), { target: { value: '/trans' } });
    const menu = document.querySelector('[data-vn-slash-menu]') as HTMLElement;
    expect([...menu.querySelectorAll('[role=option]')].map((o) => o.id.split('-').pop())).toEqual(['translate']);
    expect(input().getAttribute('aria-controls')).toBe(menu.id);
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(document.querySelector('[data-vn-slash-menu]')).toBeNull();
    const text = 'Translate the most recent answer to [language].';
    expect(input().value).toBe(text);
    const placeholder = [text.indexOf('['), text.indexOf(']') + 1];
    expect([input().selectionStart, input().selectionEnd]).toEqual(placeholder);
    input().setSelectionRange(0, 0);
    fireEvent.keyDown(input(), { key: 'Enter' });
    await flush();
    expect(backend.callsOf('enqueue_chat')).toHaveLength(0);
    expect([input().selectionStart, input().selectionEnd]).toEqual(placeholder);
  });

  it('sends a command that asks for no value at once', async () => {
    const { input } = panel();
    fireEvent.change(input(), { target: { value: '/facts' } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    await flush();
    expect(backend.callsOf('enqueue_chat')[0].question).toBe('List the most important facts from the document as a Markdown bullet list. Cite each.');
  });
});

describe('dropping a result', () => {
  const payload = (fileId: unknown, filename: unknown = 'new.pdf') => JSON.stringify({ fileId, filename, extension: 'pdf' });
  function drop(target: Element, text: string) {
    const dataTransfer = { types: ['application/x-vn-result'], getData: () => text, dropEffect: 'none' };
    fireEvent.dragEnter(target, { dataTransfer });
    fireEvent.drop(target, { dataTransfer });
  }
  const fiveTabs = (pins = 0) =>
    Array.from({ length: 5 }, (_, i) =>
      tab({ id: `t${i + 1}`, conversationId: `c${i + 1}`, pinnedDocs: i === 0 ? Array.from({ length: pins }, (_, k) => ({ fileId: 100 + k, filename: `p${k}` })) : [] }),
    );

  it('opens a new tab pinned to the file', () => {
    const { container, store } = panel();
    drop(container.querySelector('[data-vn-chat-panel]') as Element, payload(42));
    const tabs = store.getState().chatTabs;
    expect(tabs).toHaveLength(2);
    expect(tabs[1].pinnedDocs).toEqual([{ fileId: 42, filename: 'new.pdf', extension: 'pdf' }]);
    expect(container.textContent).toContain('Pinned · 1/5');
  });

  it('with five tabs pins to the active tab, and with five pins too changes nothing', () => {
    const a = panel(fiveTabs(4));
    drop(a.container.querySelector('[data-vn-chat-panel]') as Element, payload(42));
    expect(a.store.getState().chatTabs).toHaveLength(5);
    expect(a.tabOf().pinnedDocs.map((d) => d.fileId)).toEqual([100, 101, 102, 103, 42]);
    drop(a.container.querySelector('[data-vn-chat-panel]') as Element, payload(43));
    expect(a.tabOf().pinnedDocs).toHaveLength(5);
    expect((screen.getByTitle('Tab limit reached (5)') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['a file id that is not a positive integer', payload(1.5)],
    ['a negative id', payload(-3)],
    ['a missing name', payload(4, 12)],
    ['more than 4 KB', payload(5, 'n'.repeat(5000))],
    ['no JSON', '{'],
  ])('refuses %s', (_name, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { container, store } = panel();
    drop(container.querySelector('[data-vn-chat-panel]') as Element, text);
    expect(store.getState().chatTabs).toHaveLength(1);
    expect(warn.mock.calls[0][0]).toBe('invalid drop payload:');
  });
});
