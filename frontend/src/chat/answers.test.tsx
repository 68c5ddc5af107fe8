import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { AnswerMessage } from './AnswerMessage';
import type { Citation, ThreadMessage } from './chatTypes';
import { copyableAnswer } from './citeMarkers';

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend().install().answer('open_file', null);
});

const cite = (n: number, file_path = `/docs/f${n}.txt`): Citation => ({
  n,
  file_path,
  filename: file_path.split('/').pop() ?? '',
  snippet: `snippet ${n}`,
});

function answer(patch: Partial<ThreadMessage>, props: Partial<Parameters<typeof AnswerMessage>[0]> = {}) {
  const message: ThreadMessage = { id: 'a-1', role: 'assistant', content: '', qaId: '1', status: 'done', ...patch };
  const handlers = { onRegenerate: vi.fn(), onRefine: vi.fn(), onFollowupClick: vi.fn() };
  const view = renderWithStore(<AnswerMessage message={message} isLast {...handlers} {...props} />);
  return { ...view, ...handlers };
}

describe('answer by status', () => {
  it.each([
    ['loading with a step', { status: 'loading', step: 'Reading 2 documents…' }, ['Reading 2 documents…', 'Alt+Space', 'Your desktop']],
    ['empty', { status: 'empty', content: 'Nothing in your files mentions that.' }, ['Nothing in your files mentions that.']],
    ['error', { status: 'error', errorMsg: 'model crashed' }, ["Couldn't answer from your files", 'model crashed']],
    ['error without text', { status: 'error' }, ['Unknown error']],
    ['cancelled with a partial answer', { status: 'cancelled', content: 'Half **done**' }, ['Half', 'This turn was stopped before it finished.', 'Resume']],
    ['done', { status: 'done', content: 'All *good*', followups: ['And then?'] }, ['All', 'Copy', 'Regenerate', 'Refine', 'Follow up', 'And then?']],
  ] as const)('%s', (_name, patch, texts) => {
    const { container } = answer(patch as Partial<ThreadMessage>);
    for (const t of texts) expect(container.textContent).toContain(t);
  });

  it('shows a waiting phrase with the configured hot key when no step is known', () => {
    const { container, store } = answer({ status: 'loading' });
    expect(container.textContent).toMatch(/…/);
    act(() => store.setState((s) => ({ settings: { ...s.settings, hotkey: 'Ctrl+Shift+K' } })));
    expect(container.textContent).toContain('Ctrl+Shift+K');
  });

  it('a stopped turn without an answer shows only the notice, and Resume regenerates', () => {
    const { container, onRegenerate } = answer({ status: 'cancelled', content: '  ' });
    expect(container.querySelector('[data-vn-answer-markdown]')).toBeNull();
    fireEvent.click(screen.getByText('Resume'));
    expect(onRegenerate).toHaveBeenCalledOnce();
  });

  it('offers no actions while streaming, and regenerate only on the last message', () => {
    answer({ status: 'streaming', content: 'Partial [1]', citations: [cite(1)] });
    expect(screen.queryByText('Copy')).toBeNull();
    expect(screen.getByText('Sources')).toBeTruthy();
    answer({ status: 'done', content: 'Old answer' }, { isLast: false });
    expect(screen.queryByText('Regenerate')).toBeNull();
  });

  it.each([
    [1, 'This file matched semantically.'],
    [3, 'These 3 files matched semantically.'],
  ])("an answer starting \"I don't see\" with %i citation(s) is the no-direct-answer box", (count, text) => {
    const citations = Array.from({ length: count }, (_, i) => cite(i + 1));
    const { container } = answer({ content: "  I don't see a budget [1] here.", citations });
    expect(container.textContent).toContain('No direct answer in your files.');
    expect(container.textContent).toContain(text);
    expect(container.querySelector('[data-vn-answer-markdown]')).toBeNull();
  });

  it('an answer that merely mentions not seeing is drawn as it is', () => {
    const { container } = answer({ content: 'I do notice the budget [1].', citations: [cite(1)] });
    expect(container.textContent).not.toContain('No direct answer');
  });
});

describe('answer markdown', () => {
  it('copies without the citation numbers', () => {
    expect(copyableAnswer('Revenue rose 4% [2] in Q3 [3].')).toBe('Revenue rose 4% in Q3 .');
  });

  it('turns citation numbers into buttons that open the cited file, and unknown ones into "Source n"', async () => {
    const { container } = answer({ content: '# Head [1]\n\nRose **4% [1]** and [7].\n\n| a |\n|---|\n| x [1] |', citations: [cite(1)] });
    const buttons = [...container.querySelectorAll('[data-vn-cite]')] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent)).toEqual(['1', '1', '7', '1']);
    expect(buttons[0].title).toBe('f1.txt: snippet 1');
    expect(buttons[2].title).toBe('Source 7');
    fireEvent.click(buttons[1]);
    fireEvent.click(buttons[2]);
    await flush();
    expect(backend.callsOf('open_file')).toEqual([{ path: '/docs/f1.txt' }]);
    expect(container.textContent).not.toMatch(/[\uE000-\uE002]/);
  });

  it('keeps bracketed numbers in code as they were written', () => {
    const { container } = answer({ content: 'Use `arr[3]` here:\n\n```js\nconst x = arr[2];\n```\n', citations: [cite(3)] });
    expect(container.querySelector('[data-vn-code-span]')?.textContent).toBe('arr[3]');
    expect(container.querySelector('[data-vn-code-block]')?.textContent).toContain('arr[2]');
    expect(container.querySelectorAll('[data-vn-cite]')).toHaveLength(0);
    expect(container.textContent).not.toMatch(/[\uE000-\uE002]/);
  });

  it('opens a file link only for a cited path, by its decoded path', async () => {
    const cited = cite(1, '/home/me/My Docs/plan.txt');
    const { container } = answer({
      content: '[plan](file:///home/me/My%20Docs/plan.txt) and [other](file:///etc/passwd) and [web](https://example.com)',
      citations: [cited],
    });
    const links = [...container.querySelectorAll('[data-vn-answer-link]')] as HTMLElement[];
    expect(links).toHaveLength(3);
    for (const l of links) {
      expect(l.getAttribute('href')).toBeNull();
      fireEvent.click(l);
    }
    await flush();
    expect(backend.callsOf('open_file')).toEqual([{ path: '/home/me/My Docs/plan.txt' }]);
  });

  it('leaves raw HTML and script links inert', async () => {
    const { container } = answer({
      content: 'Look <img src=x onerror="alert(1)"> and [click](javascript:alert(2)) <script>alert(3)</script>',
    });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('[onerror]')).toBeNull();
    const link = container.querySelector('[data-vn-answer-link]') as HTMLElement;
    expect(link.title).toBe('');
    fireEvent.click(link);
    await flush();
    expect(backend.calls).toHaveLength(0);
  });
});
