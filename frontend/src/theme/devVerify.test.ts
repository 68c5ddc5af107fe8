import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SearchResult } from '../backend';
import { createAppStore } from '../store/appStore';
import { FakeBackend } from '../test/fakeBackend';
import { devVerify } from './devVerify';

const PROBE_FILES: Record<string, { name: string; id: number; location: string }> = {
  ZEBRATHREE: { name: 'digital_multipage.pdf', id: 1, location: '{"type":"page","value":3}' },
  SCANTWO: { name: 'scanned_twopage.pdf', id: 2, location: '{"type":"page","value":2}' },
  CHERRYSHEET: { name: 'threesheet.xlsx', id: 3, location: '{"type":"sheet","value":3}' },
  GAMMASLIDE: { name: 'threeslide.pptx', id: 4, location: '{"type":"slide","value":3}' },
};

function backendWith(searchable: boolean, wrongSheet = false) {
  const backend = new FakeBackend().install();
  const hit = (q: string): SearchResult[] => {
    const f = PROBE_FILES[q];
    if (!f || !searchable) return [];
    return [
      { file_id: 99, file_path: '/x/other.txt', filename: 'other.txt', extension: 'txt', chunk_text: '', score: 2, match_type: 'content' },
      { file_id: f.id, file_path: `/d/${f.name}`, filename: f.name, extension: '', chunk_text: '', score: 1, match_type: 'content', matching_chunk_count: 1, source_location: null },
    ];
  };
  backend
    .answer('dev_verify_mode', 'matchpill')
    .answer('dev_verify_log', null)
    .answer('plugin:path|resolve_directory' as never, '/home/u/.local/share/com.vantorel.app' as never)
    .fail('remove_folder', 'folder not registered')
    .answer('add_folder', 1)
    .answer('get_folders', [])
    .answer('get_stats', { file_count: 0, chunk_count: 0, folder_count: 0, index_size_bytes: 0, last_indexed: null })
    .answer('search', ({ query }) => hit(query))
    .answer('get_file_chunks', ({ fileId }) => {
      const [q, f] = Object.entries(PROBE_FILES).find(([, v]) => v.id === fileId)!;
      const location = wrongSheet && q === 'CHERRYSHEET' ? '{"type":"sheet","value":1}' : f.location;
      return [
        { text: 'front matter', source_location: '{"type":"page","value":1}' },
        { text: `here is ${q.toLowerCase()} in context`, source_location: location },
      ];
    });
  return backend;
}

const lines = (backend: FakeBackend) => backend.callsOf('dev_verify_log').map((a) => a.message);

describe('the developer verification runner', () => {
  afterEach(() => vi.useRealTimers());

  it('logs a PASS for each probe found at its page, sheet or slide', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = backendWith(true, true);
    vi.useFakeTimers();
    const run = devVerify(createAppStore());
    await vi.advanceTimersByTimeAsync(20000);
    await run;
    const log = lines(backend);
    expect(log[0]).toBe('=== match-pill data-path verify START ===');
    expect(log).toContain('removeFolder note: folder not registered');
    expect(log).toContain('addFolder(/home/u/.local/share/com.vantorel.app/dev-verify) issued');
    expect(log).toContain('VERIFY indexed + searchable');
    expect(log.filter((l) => l.startsWith('PASS '))).toHaveLength(3);
    expect(log.find((l) => l.startsWith('FAIL CHERRYSHEET'))).toContain('chunk_loc=sheet 1');
    expect(log).toContain('=== match-pill data-path verify DONE: 3 passed, 1 failed ===');
    expect(log[log.length - 1]).toBe('cleanup note: folder not registered');
    expect(backend.callsOf('add_folder')).toEqual([{ path: '/home/u/.local/share/com.vantorel.app/dev-verify' }]);
  });

  it('gives up when the folder never becomes searchable', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = backendWith(false);
    vi.useFakeTimers();
    const run = devVerify(createAppStore());
    await vi.advanceTimersByTimeAsync(45 * 2300);
    await run;
    // 45 attempts, each a keyword pass and a full pass.
    expect(backend.callsOf('search').length).toBe(90);
    expect(lines(backend).at(-1)).toBe('TIMEOUT: VERIFY never became searchable === ABORT ===');
  });

  it('does nothing for another mode', async () => {
    const backend = new FakeBackend().install().answer('dev_verify_mode', null);
    await devVerify(createAppStore());
    expect(backend.calls.map((c) => c.cmd)).toEqual(['dev_verify_mode']);
  });
});
