import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { anyDropdownOpen } from './dropdownBus';
import { ExcludePopover } from './ExcludePopover';
import { sizeFromMb, sizeTriggerLabel } from './filterFormat';
import { FilterDropdown } from './FilterDropdown';
import { placePopover } from './placePopover';
import { SizePopover } from './SizePopover';
import { SortMenu, sortAfterPick, type SortDir, type SortKey } from './SortMenu';

describe('placePopover', () => {
  it.each<[string, { left: number; top: number; bottom: number }, number, number, number, ReturnType<typeof placePopover>]>([
    ['below when it fits', { left: 100, top: 50, bottom: 80 }, 300, 380, 1, { left: 100, top: 86, width: 300, maxHeight: 926 }],
    ['clamped at the right margin', { left: 1200, top: 50, bottom: 80 }, 300, 380, 1, { left: 968, top: 86, width: 300, maxHeight: 926 }],
    ['clamped at the left margin', { left: 4, top: 50, bottom: 80 }, 300, 380, 1, { left: 12, top: 86, width: 300, maxHeight: 926 }],
    ['no wider than the window less its margins', { left: 0, top: 50, bottom: 80 }, 2000, 380, 1, { left: 12, top: 86, width: 1256, maxHeight: 926 }],
    ['flipped above near the bottom', { left: 100, top: 900, bottom: 930 }, 300, 380, 1, { left: 100, top: 514, width: 300, maxHeight: 882 }],
    ['kept out of the last third', { left: 100, top: 560, bottom: 590 }, 320, 460, 0.66, { left: 100, top: 94, width: 320, maxHeight: 542 }],
    ['below with the 160-pixel floor when below has more room', { left: 100, top: 100, bottom: 900 }, 300, 380, 0.66, { left: 100, top: 906, width: 300, maxHeight: 160 }],
  ])('%s', (_name, anchor, width, height, fraction, placed) => {
    expect(placePopover(anchor, width, height, fraction, 1280, 1024)).toEqual(placed);
  });
});

describe('the sort menu', () => {
  it.each<[SortKey, SortDir, SortKey, SortKey, SortDir]>([
    ['date', 'desc', 'date', 'date', 'asc'],
    ['date', 'asc', 'date', 'date', 'desc'],
    ['date', 'asc', 'name', 'name', 'asc'],
    ['name', 'asc', 'size', 'size', 'desc'],
    ['relevance', 'desc', 'relevance', 'relevance', 'desc'],
    ['size', 'asc', 'indexed', 'indexed', 'desc'],
  ])('on %s %s a click on %s gives %s %s', (by, dir, picked, nextBy, nextDir) => {
    expect(sortAfterPick({ by, dir }, picked)).toEqual({ by: nextBy, dir: nextDir });
  });

  it('stays open after a pick and its direction buttons pick a direction', async () => {
    const onSort = vi.fn();
    const onDir = vi.fn();
    render(<SortMenu sortBy="date" sortDir="desc" onSortChange={onSort} onSortDirChange={onDir} />);
    await userEvent.click(screen.getByText('Date Modified'));
    await userEvent.click(document.querySelector('[data-vn-sort="date"]')!);
    expect(onDir).toHaveBeenLastCalledWith('asc');
    expect(document.querySelector('[data-vn-popover="sort"]')).toBeTruthy();
    const byName = document.querySelector('[data-vn-sort-dir="name"]')!;
    expect(byName.getAttribute('title')).toBe('Click to select with this direction');
    expect(document.querySelector('[data-vn-sort-dir="date"]')!.getAttribute('title')).toBe('Toggle direction (currently descending)');
    await userEvent.click(byName);
    expect(onSort).toHaveBeenLastCalledWith('name');
  });
});

describe('one dropdown open at a time', () => {
  it('closes the open one when another opens; Escape closes only the dropdown', async () => {
    render(
      <>
        <SizePopover sizeMin={null} sizeMax={null} onChange={() => {}} />
        <FilterDropdown label="Everywhere" options={[{ value: '/a', label: 'a' }]} selected={[]} onChange={() => {}} multi />
      </>,
    );
    await userEvent.click(screen.getByText('Size'));
    expect(document.querySelector('[data-vn-popover="size"]')).toBeTruthy();
    await userEvent.click(screen.getByText('Everywhere'));
    expect(document.querySelector('[data-vn-popover="size"]')).toBeNull();
    expect(document.querySelector('[data-vn-popover="dropdown"]')).toBeTruthy();
    expect(anyDropdownOpen()).toBe(true);
    const below = vi.fn();
    window.addEventListener('keydown', below);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    window.removeEventListener('keydown', below);
    expect(document.querySelector('[data-vn-popover="dropdown"]')).toBeNull();
    expect(below).not.toHaveBeenCalled();
    expect(anyDropdownOpen()).toBe(false);
  });

  it('groups options under their sections, selects all, adds a value of its own, and says when nothing matches', async () => {
    const onChange = vi.fn();
    const options = [
      { value: '_cat:documents', label: 'Documents', section: 'Categories', count: 1234 },
      { value: 'pdf', label: '.pdf', section: 'Specific extensions', suggested: true },
    ];
    render(<FilterDropdown label="All Files" options={options} selected={['pdf']} onChange={onChange} multi searchable selectAll allowCustom customPlaceholder="Add ext (e.g. .log)" />);
    await userEvent.click(screen.getByText('All Files · 1'));
    expect(screen.getByText('Categories')).toBeTruthy();
    expect(screen.getByText('1,234')).toBeTruthy();
    expect(screen.getByText('SUGGESTED')).toBeTruthy();
    await userEvent.click(screen.getByText('Select All'));
    expect(onChange).toHaveBeenLastCalledWith(['_cat:documents', 'pdf']);
    await userEvent.type(screen.getByPlaceholderText('Add ext (e.g. .log)'), 'log{Enter}');
    expect(onChange).toHaveBeenLastCalledWith(['pdf', 'log']);
    await userEvent.type(screen.getByPlaceholderText('Search…'), 'zzz');
    expect(screen.queryByText('Documents')).toBeNull();
  });
});

describe('the size filter', () => {
  it.each([
    ['0', null],
    ['-2', null],
    ['abc', null],
    ['', null],
    ['1.5', 1_572_864],
  ])('%j MB gives %s bytes', (text, bytes) => expect(sizeFromMb(text)).toBe(bytes));

  it.each<[number | null, number | null, string]>([
    [1_572_864, null, '> 1.5 MB'],
    [null, 10 * 1024, '< 10 KB'],
    [1024 * 1024, 50 * 1024 * 1024, '1 MB – 50 MB'],
    [null, 2.5 * 1024 ** 3, '< 2.5 GB'],
    [500, null, '> 500 B'],
    [null, null, 'Size'],
  ])('%s to %s reads %s', (min, max, text) => expect(sizeTriggerLabel(min, max)).toBe(text));

  it('keeps a typed bound as typed and highlights the preset it matches', async () => {
    let bounds: [number | null, number | null] = [null, null];
    const { rerender } = render(<SizePopover sizeMin={null} sizeMax={null} onChange={(a, b) => (bounds = [a, b])} />);
    await userEvent.click(screen.getByText('Size'));
    const min = screen.getByLabelText('Min') as HTMLInputElement;
    fireEvent.change(min, { target: { value: '1.5' } });
    rerender(<SizePopover sizeMin={bounds[0]} sizeMax={bounds[1]} onChange={(a, b) => (bounds = [a, b])} />);
    expect(bounds).toEqual([1_572_864, null]);
    expect((screen.getByLabelText('Min') as HTMLInputElement).value).toBe('1.5');
    expect(screen.getByText('> 1.5 MB')).toBeTruthy();
    rerender(<SizePopover sizeMin={1024 * 1024} sizeMax={50 * 1024 * 1024} onChange={() => {}} />);
    expect(screen.getByRole('button', { name: 'Medium (1–50 MB)' }).getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByLabelText('Min') as HTMLInputElement).value).toBe('1');
  });
});

describe('the exclude filter', () => {
  it('stores the typed lines when it closes by a click elsewhere, and drops them on Escape', async () => {
    const onChange = vi.fn();
    render(
      <>
        <button type="button">elsewhere</button>
        <ExcludePopover patterns={['node_modules']} onChange={onChange} />
      </>,
    );
    await userEvent.click(screen.getByText('Exclude · 1'));
    const area = screen.getByRole('textbox') as HTMLTextAreaElement;
    await userEvent.type(area, '{Enter}  .tmp  {Enter}{Enter}');
    await userEvent.click(screen.getByText('elsewhere'));
    expect(onChange).toHaveBeenLastCalledWith(['node_modules', '.tmp']);
    onChange.mockClear();
    await userEvent.click(screen.getByText('Exclude · 1'));
    await userEvent.type(screen.getByRole('textbox'), '{Enter}backup');
    await act(async () => {
      fireEvent.keyDown(document.body, { key: 'Escape' });
    });
    expect(onChange).not.toHaveBeenCalled();
    await userEvent.click(screen.getByText('Exclude · 1'));
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('node_modules');
  });
});
