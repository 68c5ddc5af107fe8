import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { FakeBackend } from '../test/fakeBackend';
import { isInteractive, isTextEntry, ownsArrowKeys, ownsEnter, ownsSpace } from './focusScopes';
import { comboFromKeyEvent, comboParts, defaultHotkeyLabel, formatCombo, parseCombo } from './keyCombos';
import { handleQuickLookKey } from './quickLook';
import { useFocusTrap } from './useFocusTrap';

describe('focus scopes', () => {
  it.each([
    ['<input data-vn-search-input="1">', { arrows: true, enter: true, space: false }],
    ['<div data-vn-result-row="2"><span tabindex="0">row</span></div>', { arrows: true, enter: true, space: true }],
    ['<button>Filters</button>', { arrows: false, enter: false, space: false }],
    ['<div role="Switch" tabindex="0">s</div>', { arrows: false, enter: false, space: false }],
    ['<textarea></textarea>', { arrows: false, enter: false, space: false }],
    ['<div tabindex="0">plain</div>', { arrows: false, enter: false, space: true }],
  ])('%s', (html, owns) => {
    document.body.innerHTML = html;
    const el = document.body.querySelector('[tabindex], input, textarea, button, div') as HTMLElement;
    const focused = el.querySelector('[tabindex]') ?? el;
    expect({ arrows: ownsArrowKeys(focused), enter: ownsEnter(focused), space: ownsSpace(focused) }).toEqual(owns);
  });

  it('gives the arrows to the page background', () => {
    expect(ownsArrowKeys(document.body)).toBe(true);
    expect(ownsArrowKeys(null)).toBe(true);
    expect(isTextEntry(document.createElement('select'))).toBe(true);
    expect(isInteractive(document.createElement('summary'))).toBe(true);
  });
});

describe('key combinations', () => {
  const press = (key: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
    key,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });

  it.each([
    [press('k', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+K'],
    [press(' ', { altKey: true }), 'Alt+Space'],
    [press('ArrowUp', { metaKey: true }), 'Super+Up'],
    [press('F5'), 'F5'],
    [press('Escape'), 'Esc'],
    [press('Shift', { shiftKey: true }), null],
    [press('Meta', { metaKey: true }), null],
  ])('%j gives %s', (e, combo) => {
    expect(comboFromKeyEvent(e)).toBe(combo);
  });

  it.each([
    ['Cmd+Shift+K', { ctrl: false, shift: true, alt: false, meta: true, key: 'K' }],
    ['control + option + space', { ctrl: true, shift: false, alt: true, meta: false, key: 'space' }],
    ['Super+a', { ctrl: false, shift: false, alt: false, meta: true, key: 'A' }],
    ['Ctrl+A+B', null],
    ['Ctrl+Shift', null],
    ['', null],
  ])('parseCombo(%j)', (text, parsed) => {
    expect(parseCombo(text)).toEqual(parsed);
  });

  it('formats with each platform\'s labels', () => {
    expect(formatCombo('Alt+Space', ' + ', 'mac')).toBe('⌥ + Space');
    expect(formatCombo('shift+ctrl+k', ' + ', 'linux')).toBe('Ctrl + Shift + K');
    expect(formatCombo('Ctrl+A+B')).toBe('Ctrl+A+B');
    expect(comboParts('Win+E', 'linux')).toEqual(['Super', 'E']);
    expect(comboParts('nonsense+x+y')).toEqual(['nonsense+x+y']);
    expect(defaultHotkeyLabel('mac')).toBe('⌥Space');
    expect(defaultHotkeyLabel('linux')).toBe('Alt+Space');
  });
});

describe('the preview key', () => {
  it('claims no key on Linux and opens the preview on macOS', async () => {
    const backend = new FakeBackend().install().answer('quick_look', null);
    document.body.innerHTML = '<div tabindex="0" id="row"></div>';
    const target = document.getElementById('row');
    const event = (key: string, metaKey = false) => {
      let prevented = false;
      return {
        e: { key, metaKey, ctrlKey: false, altKey: false, target, preventDefault: () => (prevented = true) },
        prevented: () => prevented,
      };
    };
    const space = event(' ');
    expect(handleQuickLookKey(space.e, '/a.pdf', 'linux')).toBe(false);
    expect(space.prevented()).toBe(false);
    const commandY = event('y', true);
    expect(handleQuickLookKey(commandY.e, '/a.pdf', 'mac')).toBe(true);
    expect(commandY.prevented()).toBe(true);
    expect(handleQuickLookKey(event(' ').e, null, 'mac')).toBe(false);
    await Promise.resolve();
    expect(backend.callsOf('quick_look')).toEqual([{ path: '/a.pdf' }]);
  });
});

function TrapHarness({ onEscape }: { onEscape: () => void }) {
  const [open, setOpen] = useState(false);
  const ref = useFocusTrap<HTMLDivElement>({ active: open, onEscape });
  return (
    <>
      <button onClick={() => setOpen(true)}>open</button>
      {open && (
        <div ref={ref}>
          <button>first</button>
          <button disabled>disabled</button>
          <button data-autofocus>second</button>
          <button onClick={() => setOpen(false)}>close</button>
        </div>
      )}
    </>
  );
}

describe('useFocusTrap', () => {
  it('focuses the marked element, wraps Tab both ways, takes Escape and gives the focus back', async () => {
    const user = userEvent.setup();
    let escapes = 0;
    render(<TrapHarness onEscape={() => escapes++} />);
    const opener = screen.getByText('open');
    await user.click(opener);
    expect(document.activeElement).toBe(screen.getByText('second'));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByText('close'));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByText('first'));
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByText('close'));
    await user.keyboard('{Escape}');
    expect(escapes).toBe(1);
    await user.click(screen.getByText('close'));
    expect(document.activeElement).toBe(opener);
  });
});
