import { describe, expect, it } from 'vitest';
import { isBlockedBrowserKey, setupPage } from './globals';
import { PLATFORM, PLATFORM_WORDS, applyTheme, detectPlatform, modifierLabel, readStoredTheme } from './theme';

describe('platform words', () => {
  it.each([
    ['MacIntel', 'mac'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'mac'],
    ['Linux x86_64', 'linux'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
  ])('%s is %s', (text, platform) => {
    expect(detectPlatform(text)).toBe(platform);
  });

  it('words each platform as its users know it', () => {
    expect(PLATFORM_WORDS).toEqual({
      mac: {
        primaryModifier: 'Cmd',
        primaryModifierSymbol: '⌘',
        trashName: 'Trash',
        statusIconPlace: 'menu bar',
        defaultSearchHotkey: 'Alt+Space',
        defaultModeToggleHotkey: 'Alt+Shift+Space',
      },
      linux: {
        primaryModifier: 'Ctrl',
        primaryModifierSymbol: 'Ctrl',
        trashName: 'Trash',
        statusIconPlace: 'tray',
        defaultSearchHotkey: 'Alt+Space',
        defaultModeToggleHotkey: 'Alt+Shift+Space',
      },
    });
    expect((['ctrl', 'shift', 'alt', 'meta'] as const).map((k) => modifierLabel(k, 'mac'))).toEqual(['⌃', '⇧', '⌥', '⌘']);
    expect((['ctrl', 'shift', 'alt', 'meta'] as const).map((k) => modifierLabel(k, 'linux'))).toEqual([
      'Ctrl',
      'Shift',
      'Alt',
      'Super',
    ]);
  });

  it('reads this test page as Linux', () => {
    expect(PLATFORM).toBe('linux');
  });
});

describe('theme', () => {
  it.each([
    ['light', 'light', ['light']],
    ['dark', 'dark', ['dark']],
    ['system', 'system', []],
    ['sepia', 'system', []],
    [null, 'system', []],
  ])('a stored %j reads as %s and sets classes %j', (stored, theme, classes) => {
    if (stored !== null) localStorage.setItem('vn:theme', stored);
    expect(readStoredTheme()).toBe(theme);
    document.documentElement.classList.add('dark', 'light');
    applyTheme(readStoredTheme());
    expect(Array.from(document.documentElement.classList)).toEqual(classes);
    expect(localStorage.getItem('vn:theme')).toBe(theme);
  });
});

describe('page setup', () => {
  it.each([
    [{ key: 'f', ctrlKey: true, altKey: false }, true],
    [{ key: 'F', ctrlKey: true, altKey: false }, true],
    [{ key: 'f', ctrlKey: true, altKey: true }, false],
    [{ key: 'r', ctrlKey: true, altKey: false }, true],
    [{ key: 'F5', ctrlKey: false, altKey: false }, true],
    [{ key: 'F3', ctrlKey: false, altKey: false }, true],
    [{ key: 'F7', ctrlKey: false, altKey: false }, true],
    [{ key: 'ArrowLeft', ctrlKey: false, altKey: true }, true],
    [{ key: 'ArrowLeft', ctrlKey: false, altKey: false }, false],
    [{ key: 'k', ctrlKey: true, altKey: false }, false],
    [{ key: 'p', ctrlKey: false, altKey: false }, false],
  ])('%j blocked: %s', (key, blocked) => {
    expect(isBlockedBrowserKey(key)).toBe(blocked);
  });

  it('stops the default of Ctrl+F while the page still hears it', () => {
    const teardown = setupPage(window, 'linux');
    const seen: string[] = [];
    const handler = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener('keydown', handler);
    const find = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(find);
    const altFind = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, altKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(altFind);
    expect(find.defaultPrevented).toBe(true);
    expect(altFind.defaultPrevented).toBe(false);
    expect(seen).toEqual(['f', 'f']);
    window.removeEventListener('keydown', handler);
    teardown();
  });

  it('keeps the context menu to text fields and marks macOS', () => {
    document.body.innerHTML = '<input id="i"><div data-vn-result-row="0"><span id="r">row</span></div>';
    const teardown = setupPage(window, 'mac');
    expect(document.documentElement.classList.contains('platform-mac')).toBe(true);
    const menu = (id: string) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(menu('i')).toBe(false);
    expect(menu('r')).toBe(true);
    teardown();
  });
});
