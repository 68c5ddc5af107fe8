import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UpdatesSection } from '../settings/UpdatesSection';
import { FakeBackend, deferred, flush } from '../test/fakeBackend';
import { renderWithStore } from '../test/renderWithStore';
import { InstallState, LAST_SEEN_VERSION_KEY, PENDING_WHATS_NEW_KEY } from './installState';
import { UpdatePrompt } from './UpdatePrompt';
import { checkForUpdate, downloadAndInstallUpdate, installAction, offerTitle, updateExtras, updateManifestUrl } from './updates';
import { whatsNewFor } from './WhatsNewDialog';

const OFFER = { rid: 7, available: true, currentVersion: '1.3.3', version: '1.3.4', date: null, body: 'Body notes', rawJson: {} };
const ORIGIN = 'http://127.0.0.1:9';

let backend: FakeBackend;
let fetched: string[];
function stubManifest(body: unknown, ok = true) {
  fetched = [];
  vi.stubGlobal(
    'fetch',
    vi.fn((url: string) => {
      fetched.push(url);
      return Promise.resolve(new Response(JSON.stringify(body), { status: ok ? 200 : 500 }));
    }),
  );
}
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  backend = new FakeBackend().answerShell('plugin:app|update_origin', ORIGIN).answerShell('plugin:updater|check', OFFER).install();
  stubManifest({});
});
afterEach(() => vi.unstubAllGlobals());
const settle = () => act(async () => flush(10));

describe('the update check', () => {
  it.each([
    ['"CRITICAL" in capitals', { severity: 'CRITICAL' }, { severity: 'normal' }],
    ['"critical"', { severity: 'critical' }, { severity: 'critical' }],
    ['the text "true" for security', { security: 'true' }, { security: false }],
    ['security true', { security: true }, { security: true }],
    ['no notes_short', { notes_long: 'Long' }, { notes_short: 'Body notes', notes_long: 'Long' }],
    ['a null body', null, { severity: 'normal', notes_short: 'Body notes', security: false }],
  ])('reads %s', (_name, manifest, extras) => {
    expect(updateExtras(manifest, 'Body notes')).toMatchObject(extras);
  });

  it('asks the chosen channel for the running version on this platform', async () => {
    expect(updateManifestUrl('https://u.example', 'beta', '1.3.3')).toBe(
      'https://u.example/update/manifest.json?channel=beta&platform=linux-x86_64&version=1.3.3',
    );
    stubManifest({ severity: 'critical', security: true, notes_short: 'Short' });
    const found = await checkForUpdate('beta');
    expect(fetched).toEqual([`${ORIGIN}/update/manifest.json?channel=beta&platform=linux-x86_64&version=1.3.3`]);
    expect(found?.extras).toEqual({ severity: 'critical', security: true, notes_short: 'Short', notes_long: 'Body notes' });
    expect(offerTitle(found!.extras)).toBe('Security update available');
    expect(offerTitle({ ...found!.extras, security: false })).toBe('Important update available');
  });

  it('returns null without fetching the manifest when there is no newer version', async () => {
    backend.answerShell('plugin:updater|check', null);
    expect(await checkForUpdate()).toBeNull();
    expect(fetched).toEqual([]);
  });

  it('offers the update with default extras when the manifest fails', async () => {
    stubManifest({}, false);
    expect((await checkForUpdate())?.extras).toEqual(updateExtras({}, 'Body notes'));
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new Error('offline'))));
    expect((await checkForUpdate())?.update.version).toBe('1.3.4');
  });

  it('decides the install from the staged version and an install in flight', () => {
    expect(installAction(true, true)).toBe('restart');
    expect(installAction(false, true)).toBe('attach');
    expect(installAction(false, false)).toBe('start');
  });

  it('reports a null total throughout a download without a length and finishes with the count', async () => {
    const done = deferred<unknown>();
    backend.answerShell('plugin:updater|download_and_install', () => done.promise);
    const seen: Array<[number, number | null]> = [];
    const running = downloadAndInstallUpdate(OFFER, (d, t) => seen.push([d, t]));
    await flush();
    const send = (payload: object) => backend.emit('vantorel://updater-progress' as never, payload as never);
    send({ rid: 7, event: 'Started', contentLength: null });
    send({ rid: 7, event: 'Progress', chunkLength: 500 });
    send({ rid: 8, event: 'Progress', chunkLength: 999 });
    send({ rid: 7, event: 'Progress', chunkLength: 250 });
    send({ rid: 7, event: 'Finished' });
    done.resolve(null);
    await running;
    expect(seen).toEqual([
      [0, null],
      [500, null],
      [750, null],
      [750, null],
    ]);
  });
});

describe('the update prompt', () => {
  it('checks the stable channel 5 s after start even with beta stored, and shows the card', async () => {
    vi.useFakeTimers();
    backend.answer('get_update_channel', 'beta');
    const { store } = renderWithStore(<UpdatePrompt install={new InstallState()} />);
    await act(async () => vi.advanceTimersByTime(4999));
    expect(fetched).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await act(async () => flush(10));
    expect(fetched[0]).toContain('channel=stable');
    expect(store.getState().availableUpdate).toEqual({ version: '1.3.4', notesShort: 'Body notes', severity: 'normal' });
    expect(screen.getByText('v1.3.4')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(86_400_000));
    await act(async () => flush(10));
    expect(fetched).toHaveLength(2);
    expect(fetched[1]).toContain('channel=stable');
  });

  it('attaches a second Install now to the running install and goes straight to Update ready after it', async () => {
    const done = deferred<unknown>();
    backend.answerShell('plugin:updater|download_and_install', () => done.promise);
    const install = new InstallState();
    const view = renderWithStore(<UpdatePrompt install={install} />);
    const found = { update: OFFER, extras: updateExtras({}, 'Body notes') };
    act(() => void window.dispatchEvent(new CustomEvent('vantorel:update-available', { detail: found })));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await settle();
    backend.emit('vantorel://updater-progress' as never, { rid: 7, event: 'Started', contentLength: 2048 } as never);
    backend.emit('vantorel://updater-progress' as never, { rid: 7, event: 'Progress', chunkLength: 1024 } as never);
    await settle();
    expect(screen.getByText('50%, 1.0 KB of 2.0 KB')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hide, keep downloading' }));
    // A remounted prompt asked again attaches to the same install.
    view.unmount();
    renderWithStore(<UpdatePrompt install={install} />, {}, view.store);
    act(() => void window.dispatchEvent(new CustomEvent('vantorel:update-available', { detail: found })));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await settle();
    expect(screen.getByText('50%, 1.0 KB of 2.0 KB')).toBeTruthy();
    done.resolve(null);
    await settle();
    expect(screen.getByText('Update ready: v1.3.4')).toBeTruthy();
    expect(backend.callsOf('plugin:updater|download_and_install' as never)).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem(PENDING_WHATS_NEW_KEY)!)).toMatchObject({ version: '1.3.4', notes_short: 'Body notes' });
    fireEvent.click(screen.getByRole('button', { name: 'Restart later' }));
    act(() => void window.dispatchEvent(new Event('vantorel:install-update')));
    await settle();
    expect(screen.getByText('Update ready: v1.3.4')).toBeTruthy();
    expect(backend.callsOf('plugin:updater|download_and_install' as never)).toHaveLength(1);
  });

  it('shows a refused package as a failed update', async () => {
    backend.answerShell('plugin:updater|download_and_install', () => Promise.reject('update signature check failed'));
    renderWithStore(<UpdatePrompt install={new InstallState()} />);
    const found = { update: OFFER, extras: updateExtras({ severity: 'critical' }, '') };
    act(() => void window.dispatchEvent(new CustomEvent('vantorel:update-available', { detail: found })));
    expect(screen.getByRole('dialog', { name: 'Important update available' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await settle();
    expect(screen.getByText(/^update signature check failed You can try again from Settings → Updates/)).toBeTruthy();
  });
});

describe('the Updates section', () => {
  it('puts the channel back when the back end refuses the switch', async () => {
    backend.answer('get_update_channel', 'stable').fail('set_update_channel', 'db locked');
    renderWithStore(<UpdatesSection />);
    await settle();
    const beta = screen.getByRole('switch', { name: 'Receive beta updates' });
    fireEvent.click(beta);
    expect(beta.getAttribute('aria-checked')).toBe('true');
    await settle();
    expect(beta.getAttribute('aria-checked')).toBe('false');
    expect(backend.callsOf('set_update_channel')).toEqual([{ channel: 'beta' }]);
  });

  it('checks the stored channel, shows Up to date for 4 s and clears the banner', async () => {
    backend.answer('get_update_channel', 'beta').answerShell('plugin:updater|check', null);
    const { store } = renderWithStore(<UpdatesSection />, { availableUpdate: { version: '1.3.4', notesShort: 'n', severity: 'normal' } });
    await settle();
    expect(screen.getByText('Vantorel v1.3.4 is available')).toBeTruthy();
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    await act(async () => flush(10));
    expect(screen.getByText('Up to date')).toBeTruthy();
    expect(store.getState().availableUpdate).toBeNull();
    await act(async () => vi.advanceTimersByTime(4000));
    expect(screen.queryByText('Up to date')).toBeNull();
  });
});

describe("what's new", () => {
  it.each([
    ['a fresh installation', null, null, null],
    ['the same version', '1.3.3', null, null],
    ['an update with its notes', '1.3.2', { version: '1.3.3', notes_short: 'S', notes_long: 'L', severity: 'normal' }, 'S'],
    ['notes kept for another version', '1.3.2', { version: '1.3.9', notes_short: 'S', notes_long: 'L', severity: 'normal' }, ''],
  ])('after %s', (_name, seen, pending, short) => {
    if (seen !== null) localStorage.setItem(LAST_SEEN_VERSION_KEY, seen);
    if (pending) localStorage.setItem(PENDING_WHATS_NEW_KEY, JSON.stringify(pending));
    const shown = whatsNewFor('1.3.3');
    if (short === null) expect(shown).toBeNull();
    else expect(shown).toMatchObject({ version: '1.3.3', notes_short: short });
    expect(localStorage.getItem(LAST_SEEN_VERSION_KEY)).toBe(seen ?? '1.3.3');
  });
});
