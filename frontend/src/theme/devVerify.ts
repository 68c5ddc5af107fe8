// The developer verification runner. When the main window mounts it asks the back end which
// routine was requested (VANTOREL_DEV_VERIFY): "matchpill" indexes the test folder
// `dev-verify` in the application-data folder and checks that each probe word is found at its
// page, sheet or slide; "showcase" opens a preview and steps through its matches. Every step
// is written to the application log. Runs once per page, on the page's script thread, through
// the page's own store.
import type { StoreApi } from 'zustand/vanilla';
import { acceptList, isFileChunk, parseSourceLocation, type FileChunk, type SourceLocation } from '../backend';
import { addFolder, devVerifyLog, devVerifyMode, getFileChunks, removeFolder } from '../commandClient';
import { appDataDir } from '../shell/core';
import type { AppStore } from '../store/appStore';

export const DEV_VERIFY_FOLDER = 'dev-verify';

export interface Probe {
  query: string;
  expect: string;
  kind: string;
  number: number;
}

export const MATCHPILL_PROBES: readonly Probe[] = [
  { query: 'ZEBRATHREE', expect: 'digital_multipage', kind: 'page', number: 3 },
  { query: 'SCANTWO', expect: 'scanned_twopage', kind: 'page', number: 2 },
  { query: 'CHERRYSHEET', expect: 'threesheet', kind: 'sheet', number: 3 },
  { query: 'GAMMASLIDE', expect: 'threeslide', kind: 'slide', number: 3 },
];

const SEARCH_ATTEMPTS = 45;
const SEARCH_RETRY_MS = 2000;
const SETTLE_MS = 8000;
const SETTLE_POLL_MS = 150;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function log(message: string): Promise<void> {
  return devVerifyLog(message).then(
    () => {},
    () => {},
  );
}

function describe(loc: SourceLocation | null): string {
  return loc ? `${loc.type} ${loc.value}` : 'none';
}

async function testFolder(): Promise<string> {
  const base = await appDataDir();
  return `${base.replace(/\/+$/, '')}/${DEV_VERIFY_FOLDER}`;
}

/** Searches `query` and waits until the store is neither searching nor refining. */
async function searchAndSettle(store: StoreApi<AppStore>, query: string): Promise<void> {
  void store.getState().performSearch(query);
  for (let waited = 0; waited < SETTLE_MS; waited += SETTLE_POLL_MS) {
    await sleep(SETTLE_POLL_MS);
    const s = store.getState();
    if (!s.isSearching && !s.isRefining) return;
  }
}

// The folder commands are called directly so that their errors reach the log; the store
// then reloads its folder list as its own actions would.
async function removeTestFolder(store: StoreApi<AppStore>, folder: string, okLine: string, notePrefix: string) {
  await removeFolder(folder).then(
    () => log(okLine),
    (e) => log(`${notePrefix}${String(e)}`),
  );
  await store.getState().loadFolders();
}

async function addTestFolder(store: StoreApi<AppStore>, folder: string) {
  await addFolder(folder).then(
    () => log(`addFolder(${folder}) issued`),
    (e) => log(`addFolder note: ${String(e)}`),
  );
  await store.getState().loadFolders();
}

export interface MatchpillOutcome {
  passed: number;
  failed: number;
  timedOut: boolean;
}

export async function runMatchpill(store: StoreApi<AppStore>): Promise<MatchpillOutcome> {
  await log('=== match-pill data-path verify START ===');
  const folder = await testFolder();
  await removeTestFolder(store, folder, `removeFolder(${folder}) ok`, 'removeFolder note: ');
  await addTestFolder(store, folder);

  let searchable = false;
  for (let i = 0; i < SEARCH_ATTEMPTS && !searchable; i++) {
    await searchAndSettle(store, 'GAMMASLIDE');
    searchable = store.getState().results.some((r) => r.filename.includes('threeslide'));
    if (!searchable) await sleep(SEARCH_RETRY_MS);
  }
  if (!searchable) {
    await log('TIMEOUT: VERIFY never became searchable === ABORT ===');
    return { passed: 0, failed: 0, timedOut: true };
  }
  await log('VERIFY indexed + searchable');

  let passed = 0;
  let failed = 0;
  for (const probe of MATCHPILL_PROBES) {
    await searchAndSettle(store, probe.query);
    const results = store.getState().results;
    const hit = results.find((r) => r.filename.includes(probe.expect)) ?? results[0];
    if (!hit) {
      failed++;
      await log(`FAIL ${probe.query}: no search result`);
      continue;
    }
    let chunks: FileChunk[] = [];
    try {
      chunks = acceptList('file chunk', isFileChunk, await getFileChunks(hit.file_id));
    } catch (e) {
      await log(`chunks note: ${String(e)}`);
    }
    const chunk = chunks.find((c) => c.text.toUpperCase().includes(probe.query));
    const chunkLocation = chunk ? parseSourceLocation(chunk.source_location) : null;
    const resultLocation = parseSourceLocation(hit.source_location);
    const location = chunkLocation ?? resultLocation;
    const ok = location !== null && location.type === probe.kind && location.value === probe.number;
    if (ok) passed++;
    else failed++;
    await log(
      `${ok ? 'PASS' : 'FAIL'} ${probe.query} file=${hit.filename} chunks=${chunks.length} ` +
        `chunk_loc=${describe(chunkLocation)} result_loc=${describe(resultLocation)} ` +
        `expected=${probe.kind} ${probe.number} matching_chunks=${hit.matching_chunk_count ?? 'n/a'}`,
    );
  }
  await log(`=== match-pill data-path verify DONE: ${passed} passed, ${failed} failed ===`);
  await removeTestFolder(store, folder, 'cleanup: VERIFY removed from index', 'cleanup note: ');
  return { passed, failed, timedOut: false };
}

const SHOWCASE_QUERY = 'filler';
const SHOWCASE_TARGET = 'digital_multipage';

export async function runShowcase(store: StoreApi<AppStore>, doc: Document = document): Promise<void> {
  await log(`=== showcase START (${SHOWCASE_QUERY}) ===`);
  const folder = await testFolder();
  await addTestFolder(store, folder);
  let found = false;
  for (let i = 0; i < SEARCH_ATTEMPTS && !found; i++) {
    await searchAndSettle(store, SHOWCASE_QUERY);
    found = store.getState().results.length > 0;
    if (!found) await sleep(SEARCH_RETRY_MS);
  }
  if (!found) {
    await log('showcase TIMEOUT: no results');
    return;
  }
  store.getState().setActiveView('search');
  store.getState().setQuery(SHOWCASE_QUERY);
  await sleep(300);
  await searchAndSettle(store, SHOWCASE_QUERY);
  await sleep(800);

  let row: HTMLElement | null = null;
  for (let i = 0; i < 12 && !row; i++) {
    const rows = Array.from(doc.querySelectorAll<HTMLElement>('[data-vn-result-row]'));
    row = rows.find((r) => (r.textContent ?? '').includes(SHOWCASE_TARGET)) ?? rows[0] ?? null;
    if (!row) await sleep(300);
  }
  if (!row) {
    await log('showcase: could not find a result row to click');
    return;
  }
  row.click();
  await log(`showcase: opened preview for '${(row.textContent ?? '').slice(0, 40)}'`);
  await sleep(1200);
  const pill = () => doc.querySelector('[data-vn-match-pill]')?.textContent ?? '(no pill)';
  const seen = [pill()];
  for (let i = 0; i < 4; i++) {
    const next = doc.querySelector<HTMLButtonElement>('[data-vn-next-match]');
    if (!next || next.disabled) break;
    next.click();
    await sleep(900);
    seen.push(pill());
  }
  await log(`NAV SEQUENCE: ${seen.join('  →  ')}`);
}

/** Asks which routine to run and runs it; nothing for any other answer. */
export async function devVerify(store: StoreApi<AppStore>): Promise<void> {
  let mode: unknown = null;
  try {
    mode = await devVerifyMode();
  } catch {
    return;
  }
  if (mode === 'matchpill') await runMatchpill(store);
  else if (mode === 'showcase') await runShowcase(store);
}
