import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { RenameDialog } from './RenameDialog';
import { checkFileName, fullName } from './renameRules';

describe('new file names', () => {
  it.each([
    ['Q4 summary', 'Q4 summary.pdf'],
    ['Q4 summary.PDF', 'Q4 summary.PDF'],
    ['  spaced  ', 'spaced.pdf'],
  ])('%s becomes %s', (field, name) => expect(fullName(field, 'pdf')).toBe(name));

  it.each<[string, 'error' | 'warning', string]>([
    ['', 'error', 'Enter a name'],
    ['..', 'error', '".." isn\'t a file name'],
    ['a/b.pdf', 'error', "This name contains '/', which no file name can contain"],
    ['a\u0000b.pdf', 'error', 'This name contains a NUL character, which no file name can contain'],
    [`${'é'.repeat(128)}`, 'error', 'File names are limited to 255 characters'],
    ['notes: draft?.pdf', 'warning', "This name contains ':' '?', which Windows doesn't allow in file names. It works here, but not for anyone opening these files on Windows."],
    ['con.txt', 'warning', 'This name is "con", a device name reserved by Windows. It works here, but not for anyone opening these files on Windows.'],
    ['trailing.', 'warning', "This name ends with a dot or a space, which Windows doesn't allow. It works here, but not for anyone opening these files on Windows."],
  ])('%j: %s', (name, kind, text) => {
    const check = checkFileName(name, 'linux');
    expect(kind === 'error' ? check.error : check.warning).toBe(text);
  });

  it('counts bytes on Linux and characters elsewhere, and refuses Windows rules on Windows', () => {
    expect(checkFileName('é'.repeat(128), 'macos').error).toBeNull();
    expect(checkFileName('é'.repeat(127), 'linux').error).toBeNull();
    expect(checkFileName('con.txt', 'windows').error).toBe('This name is "con", a device name reserved by Windows.');
  });
});

describe('the rename dialog', () => {
  let backend: FakeBackend;
  beforeEach(() => {
    backend = new FakeBackend().install();
  });
  const open = (onClose = vi.fn(), onRenamed = vi.fn()) => {
    renderWithStore(<RenameDialog open fileId={9} currentName="report.PDF" extension="pdf" onClose={onClose} onRenamed={onRenamed} />);
    return { onClose, onRenamed };
  };

  it('puts the first suggestion in the field and renames with the typed base name', async () => {
    backend.answer('suggest_rename', ['Q4 budget review', 'Budget 2026']).answer('rename_file', { id: 9, filename: 'Budget 2026.pdf' });
    const { onClose, onRenamed } = open();
    expect(screen.getByText('Generating suggestions…')).toBeTruthy();
    await act(async () => {});
    const field = screen.getByRole('textbox') as HTMLInputElement;
    expect(field.value).toBe('Q4 budget review');
    await userEvent.click(screen.getByText('Budget 2026'));
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(backend.callsOf('rename_file')).toEqual([{ fileId: 9, newName: 'Budget 2026' }]);
    expect(onRenamed).toHaveBeenCalledWith({ id: 9, filename: 'Budget 2026.pdf' }, 'Budget 2026.pdf');
    expect(onClose).toHaveBeenCalled();
  });

  it('closes without renaming when the name did not change', async () => {
    backend.answer('suggest_rename', []);
    const { onClose } = open();
    await act(async () => {});
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('report');
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(onClose).toHaveBeenCalled();
    expect(backend.callsOf('rename_file')).toEqual([]);
  });

  it('says indexing is still running, and keeps the dialog with the error when the rename fails', async () => {
    backend.fail('suggest_rename', 'indexing_in_progress').fail('rename_file', 'a file of that name exists');
    const { onClose } = open();
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe('Vantorel is finishing indexing. Name suggestions are available again in a moment.');
    const field = screen.getByRole('textbox');
    await userEvent.clear(field);
    await userEvent.type(field, 'a/b');
    expect(screen.getByText("This name contains '/', which no file name can contain")).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.clear(field);
    await userEvent.type(field, 'final');
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain('a file of that name exists');
    expect(onClose).not.toHaveBeenCalled();
  });

  it('cannot be closed while a rename runs', async () => {
    const renaming = deferred<unknown>();
    backend.answer('suggest_rename', []).answer('rename_file', () => renaming.promise as never);
    const { onClose } = open();
    await act(async () => {});
    await userEvent.type(screen.getByRole('textbox'), '-v2');
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(screen.getByRole('button', { name: 'Renaming…' })).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).not.toHaveBeenCalled();
  });
});
