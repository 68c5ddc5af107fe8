import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as client from './commandClient';
import { installShellBridge, type ShellBridge, type ShellEvent } from './shell/core';

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

function fakeBridge(result: unknown = null) {
  const calls: Call[] = [];
  const listeners: Array<{ event: string; handler: (e: ShellEvent) => void }> = [];
  const bridge: ShellBridge = {
    label: 'main',
    assetOrigin: 'vantorel://asset',
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return result;
    },
    listen: (event, handler) => {
      listeners.push({ event, handler });
      return () => {};
    },
  };
  return { bridge, calls, listeners };
}

describe('command client', () => {
  afterEach(() => installShellBridge(undefined));

  it('names commands in snake case and keys by parameter name', async () => {
    const f = fakeBridge();
    installShellBridge(f.bridge);
    await client.addFolderScheduled('/home/a', 42);
    await client.getFolders();
    await client.quickLookFile('/x.pdf');
    await client.isPipelineReady();
    await client.updateSettings({ theme: 'dark' });
    await client.suggestFollowups('Who?', 'Ann.');
    expect(f.calls).toEqual([
      { cmd: 'add_folder_scheduled', args: { path: '/home/a', scheduledAtMs: 42 } },
      { cmd: 'get_folders', args: undefined },
      { cmd: 'quick_look', args: { path: '/x.pdf' } },
      { cmd: 'is_pipeline_ready', args: undefined },
      { cmd: 'update_settings', args: { settings: { theme: 'dark' } } },
      { cmd: 'suggest_followups', args: { question: 'Who?', answer: 'Ann.' } },
    ]);
  });

  it('fills the documented defaults and nulls', async () => {
    const f = fakeBridge();
    installShellBridge(f.bridge);
    await client.findSimilarFiles(7);
    await client.findSimilarFiles(7, 0);
    await client.updateHotkeys('Alt+Space', '');
    await client.enqueueChat({ conversationId: 'c', jobId: 'j', question: 'q' });
    await client.setPerformanceProfile('max');
    await client.getRecentFiles(10);
    await client.updateFolderAiFlags('/p', { transcribe_audio: true, analyze_video: false, max_media_minutes: 5 });
    expect(f.calls.map((c) => c.args)).toEqual([
      { fileId: 7, topK: 20 },
      { fileId: 7, topK: 0 },
      { primary: 'Alt+Space', secondary: null },
      { conversationId: 'c', jobId: 'j', question: 'q', history: null, pinnedFileIds: null },
      { profile: 'max', source: 'user' },
      { limit: 10, offset: 0 },
      { path: '/p', transcribeAudio: true, analyzeVideo: false, maxMediaMinutes: 5 },
    ]);
  });

  it.each([
    [null, 'stable'],
    ['', 'stable'],
    ['Beta', 'stable'],
    ['nightly', 'stable'],
    ['beta', 'beta'],
  ])('getUpdateChannel maps %j to %s', async (reply, expected) => {
    installShellBridge(fakeBridge(reply).bridge);
    expect(await client.getUpdateChannel()).toBe(expected);
  });

  it('lets the error string through unchanged', async () => {
    installShellBridge({
      ...fakeBridge().bridge,
      invoke: () => Promise.reject('mode_blocked:gaming'),
    });
    await expect(client.search('q', 5, { mode: 'hybrid' })).rejects.toBe('mode_blocked:gaming');
  });

  describe('event subscriptions', () => {
    let f: ReturnType<typeof fakeBridge>;
    beforeEach(() => {
      f = fakeBridge();
      installShellBridge(f.bridge);
    });

    it('hand the callback the bare payload', async () => {
      const seen: unknown[] = [];
      await client.onIndexingSpeedChanged((p) => seen.push(p));
      expect(f.listeners[0].event).toBe('indexing-speed');
      f.listeners[0].handler({ event: 'indexing-speed', payload: 'quiet', windowLabel: null });
      expect(seen).toEqual(['quiet']);
    });

    it('resolve with an unsubscribe that ends the subscription', async () => {
      const seen: unknown[] = [];
      let removed = 0;
      installShellBridge({
        ...f.bridge,
        listen: (event, handler) => {
          f.listeners.push({ event, handler });
          return () => removed++;
        },
      });
      const off = await client.onEvent('app-mode', (mode) => seen.push(mode));
      f.listeners[0].handler({ event: 'app-mode', payload: 'gaming', windowLabel: 'main' });
      off();
      expect(seen).toEqual(['gaming']);
      expect(removed).toBe(1);
    });
  });
});
