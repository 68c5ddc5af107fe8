import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { AutoReportOptIn } from './AutoReportOptIn';
import { BugReportForm } from './BugReportForm';
import { ATTACHMENT_FILTER_NAME } from './dialogs';
import { mergeAttachments, previewSize, reportTitle } from './reportRules';
import { loadedSettings, settingsBackend } from './testSetup';

let backend: FakeBackend;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = settingsBackend().answer('build_diagnostics_preview', { files: [], raw_bytes: 0, gzip_bytes: 0, sample: null }).install();
});

const settle = () => act(async () => flush(10));
const DIALOG = 'plugin:dialog|open' as never;
const text = () => screen.getByRole('textbox', { name: 'What happened' });
const type = (value: string) => fireEvent.change(text(), { target: { value } });
const send = () => fireEvent.click(screen.getByRole('button', { name: 'Send report' }));
const reports = () => backend.callsOf('submit_bug_report').map((c) => c.req as Record<string, unknown>);

describe('report rules', () => {
  const long = 'x'.repeat(200);
  const words = `${'word '.repeat(30)}end`;
  it.each([
    ['Search misses my PDF. It was there yesterday.', 'Search misses my PDF'],
    ['  Indexing   stopped!!  Then\nsecond line', 'Indexing stopped!!'],
    ['Version 1.3.3 breaks search', 'Version 1.3.3 breaks search'],
    ['Ends with dots...', 'Ends with dots'],
    ['   \n  ', ''],
    [long, `${'x'.repeat(80)}…`],
    [words, `${'word '.repeat(16).trimEnd()}…`],
    // The 80th code point is an emoji: it stays whole.
    [`${'a'.repeat(79)}😀${'b'.repeat(10)}`, `${'a'.repeat(79)}😀…`],
  ])('the title of %j is %j', (input, title) => expect(reportTitle(input)).toBe(title));

  it('attaches up to five, skips a path already attached and counts the rest', () => {
    const seven = ['1', '2', '3', '4', '5', '6', '7'].map((n) => `/p/${n}.png`);
    expect(mergeAttachments([], seven)).toEqual({ files: seven.slice(0, 5), refused: 2 });
    expect(mergeAttachments(['/p/1.png'], ['/p/1.png', '/p/2.png'])).toEqual({ files: ['/p/1.png', '/p/2.png'], refused: 0 });
  });

  it.each([
    [1023, '1023 B'],
    [1536, '1 KB'],
    [20 * 1024 * 1024 + 104858, '20.1 MB'],
  ])('%i bytes read %s', (n, shown) => expect(previewSize(n)).toBe(shown));
});

describe('BugReportForm', () => {
  it('attaches five of seven picked files through the dialog with its filter, and never one twice', async () => {
    const seven = ['1', '2', '3', '4', '5', '6', '7'].map((n) => `/home/u/shot ${n}.png`);
    backend.answerOnce(DIALOG, seven as never).answerOnce(DIALOG, [seven[0]] as never);
    renderWithStore(<BugReportForm />, loadedSettings());
    fireEvent.click(screen.getByRole('button', { name: 'Add files' }));
    await settle();
    const options = backend.calls.find((c) => c.cmd === DIALOG)?.args as Record<string, unknown>;
    expect(options.multiple).toBe(true);
    expect(options.filters).toEqual([
      { name: ATTACHMENT_FILTER_NAME, extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'mp4', 'mov', 'txt', 'log', 'pdf', 'docx', 'xlsx', 'pptx', 'csv'] },
    ]);
    expect(screen.getByRole('alert').textContent).toBe('At most 5 files per report.');
    expect(document.querySelectorAll('[data-vn-report-file]')).toHaveLength(5);
    expect((screen.getByRole('button', { name: 'Add files' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Remove shot 5.png' }));
    fireEvent.click(screen.getByRole('button', { name: 'Add files' }));
    await settle();
    expect(Array.from(document.querySelectorAll('[data-vn-report-file]')).map((c) => c.textContent)).toEqual([
      'shot 1.png',
      'shot 2.png',
      'shot 3.png',
      'shot 4.png',
    ]);
  });

  it('refuses an empty text, then sends the trimmed request with the log unchecked', async () => {
    backend.answer('submit_bug_report', { thread_number: 7, portal_url: '' });
    const { store } = renderWithStore(<BugReportForm />, loadedSettings());
    type('   ');
    send();
    expect(screen.getByRole('alert').textContent).toBe('Describe what happened first.');
    expect(reports()).toEqual([]);
    fireEvent.click(screen.getByRole('radio', { name: 'Crash or freeze' }));
    fireEvent.click(screen.getByRole('checkbox', { name: /Attach the app log/ }));
    expect(screen.queryByRole('button', { name: 'Details' })).toBeNull();
    type('  It froze. Twice.  ');
    fireEvent.change(screen.getByRole('textbox', { name: 'Email for the reply' }), { target: { value: ' me@example.org ' } });
    send();
    await settle();
    expect(reports()).toEqual([
      {
        category: 'crash',
        title: 'It froze',
        body: 'It froze. Twice.',
        email: 'me@example.org',
        attach_diagnostics: false,
        redact: true,
        files: [],
      },
    ]);
    expect(screen.getByRole('status').textContent).toBe('Sent as report #7. We will email you when there is news.');
    expect(screen.queryByRole('button', { name: 'View status' })).toBeNull();
    expect(store.getState().toasts.map((t) => [t.message, t.action?.label])).toEqual([['Thanks. Your report is #7.', undefined]]);
    expect(text()).toHaveProperty('value', '');
  });

  it.each([
    ['an https: portal gets View and View status', 'https://support.example.org/t/9', true],
    ['an http: portal gets neither', 'http://support.example.org/t/9', false],
    ['a script address gets neither', 'javascript:alert(1)', false],
  ])('%s', async (_name, portal, offered) => {
    backend.answer('submit_bug_report', { thread_number: 9, portal_url: portal }).answer('plugin:shell|open' as never, null as never);
    const { store } = renderWithStore(<BugReportForm />, loadedSettings());
    type('Search misses my PDF.');
    send();
    await settle();
    const toast = store.getState().toasts[0];
    expect(toast.duration).toBe(8000);
    expect(toast.action?.label).toBe(offered ? 'View' : undefined);
    expect(screen.queryByRole('button', { name: 'View status' }) !== null).toBe(offered);
    if (offered) {
      toast.action?.run();
      fireEvent.click(screen.getByRole('button', { name: 'View status' }));
      expect(backend.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args)).toEqual([
        { path: portal },
        { path: portal },
      ]);
    }
  });

  it('shows a failure as the back end worded it and keeps the text', async () => {
    backend.fail('submit_bug_report', 'Could not reach the Vantorel server. Check your connection and try again.');
    renderWithStore(<BugReportForm />, loadedSettings());
    type('It broke');
    send();
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not reach the Vantorel server. Check your connection and try again.',
    );
    expect(text()).toHaveProperty('value', 'It broke');
    expect((screen.getByRole('button', { name: 'Send report' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('sends on Ctrl+Enter, but not while an input method is composing', async () => {
    backend.answer('submit_bug_report', { thread_number: 1 });
    renderWithStore(<BugReportForm />, loadedSettings());
    type('日本');
    fireEvent.keyDown(text(), { key: 'Enter', ctrlKey: true, isComposing: true });
    fireEvent.keyDown(text(), { key: 'Enter', ctrlKey: true, keyCode: 229 });
    await settle();
    expect(reports()).toEqual([]);
    fireEvent.keyDown(text(), { key: 'Enter', ctrlKey: true });
    await settle();
    expect(reports()).toHaveLength(1);
  });

  it('reloads the preview when redaction changes and drops the answer that came late', async () => {
    const redacted = deferred<unknown>();
    backend
      .answerOnce('build_diagnostics_preview', () => redacted.promise)
      .answerOnce('build_diagnostics_preview', {
        files: ['vantorel.log.2026-12-17', 'crash.log'],
        raw_bytes: 20 * 1024 * 1024,
        gzip_bytes: 2048,
        sample: '<b>not markup</b> /home/u/a.txt',
      });
    renderWithStore(<BugReportForm />, loadedSettings());
    fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(screen.getByText('Reading the log…')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: /Keep file names and search text in/ }));
    await settle();
    expect(screen.getByText(/\(file names and searches included\)/)).toBeTruthy();
    await act(async () => redacted.resolve({ files: ['old.log'], raw_bytes: 1, gzip_bytes: 1, sample: 'late' }));
    await settle();
    expect(backend.callsOf('build_diagnostics_preview')).toEqual([{ redact: true }, { redact: false }]);
    expect(document.querySelector('[data-vn-report-preview]')?.textContent).toBe(
      'Sends vantorel.log.2026-12-17, crash.log (20.0 MB, 2 KB compressed).',
    );
    const sample = document.querySelector('pre');
    expect(sample?.textContent).toBe('<b>not markup</b> /home/u/a.txt');
    expect(sample?.querySelector('b')).toBeNull();
  });

  it('says when the log folder could not be read', async () => {
    backend.fail('build_diagnostics_preview', 'permission denied');
    renderWithStore(<BugReportForm />, loadedSettings());
    fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    await settle();
    expect(document.querySelector('[data-vn-report-preview]')?.textContent).toBe(
      'Could not read the log folder: permission denied',
    );
  });
});

describe('AutoReportOptIn', () => {
  it('in the wizard shows a never-made choice as on and stores true once', async () => {
    const { store } = renderWithStore(<AutoReportOptIn variant="wizard" />, { settingsLoaded: false });
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    expect(box.disabled).toBe(true);
    act(() => store.setState(loadedSettings({ auto_report: null })));
    await settle();
    expect(box.checked).toBe(true);
    expect(backend.callsOf('update_settings')).toEqual([{ settings: { auto_report: true } }]);
    act(() => store.setState(loadedSettings({ auto_report: null })));
    await settle();
    expect(backend.callsOf('update_settings')).toHaveLength(1);
  });

  it('in the settings shows a never-made choice as off and writes only on a change', async () => {
    renderWithStore(<AutoReportOptIn variant="settings" />, loadedSettings({ auto_report: null }));
    await settle();
    const box = screen.getByRole('checkbox') as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(backend.callsOf('update_settings')).toEqual([]);
    fireEvent.click(box);
    await settle();
    expect(backend.callsOf('update_settings')).toEqual([{ settings: { auto_report: true } }]);
  });
});
