import { describe, expect, it } from 'vitest';
import { IDLE_PROGRESS, type IndexingProgress } from '../backend';
import { firstResultsLine, indexingPhaseRows } from './indexingPhases';

const progress = (p: Partial<IndexingProgress>): IndexingProgress => ({ ...IDLE_PROGRESS, ...p });
const brief = (rows: ReturnType<typeof indexingPhaseRows>) =>
  rows.map((r) => [r.label, r.state, r.count, r.total, r.etaSecs]);

describe('indexing phase rows', () => {
  it.each<[string, Partial<IndexingProgress>, ReturnType<typeof brief>]>([
    [
      'discovering',
      { stage: 'discovering', files_found: 30 },
      [
        ['Scan', 'active', 30, null, null],
        ['Read', 'pending', 0, 0, null],
        ['Understand', 'pending', null, null, null],
      ],
    ],
    [
      'paused 40 of 120',
      { stage: 'paused', files_total: 120, files_processed: 40, estimated_remaining_secs: 50 },
      [
        ['Scan', 'done', 120, 120, null],
        ['Read', 'paused', 40, 120, null],
        ['Understand', 'pending', null, null, null],
      ],
    ],
    [
      'reading with an estimate',
      { stage: 'extracting', files_total: 10, files_processed: 4, estimated_remaining_secs: 12 },
      [
        ['Scan', 'done', 10, 10, null],
        ['Read', 'active', 4, 10, 12],
        ['Understand', 'pending', null, null, null],
      ],
    ],
    [
      'stopping shows no estimate',
      { stage: 'stopping', files_total: 10, files_processed: 4, estimated_remaining_secs: 12 },
      [
        ['Scan', 'done', 10, 10, null],
        ['Read', 'active', 4, 10, null],
        ['Understand', 'pending', null, null, null],
      ],
    ],
    [
      'understanding',
      { stage: 'idle', files_total: 5, files_processed: 5, phase: 'understand', phase_done: 3, phase_total: 9, phase_eta_secs: 7 },
      [
        ['Scan', 'done', 5, 5, null],
        ['Read', 'done', 5, 5, null],
        ['Understand', 'active', 3, 9, 7],
      ],
    ],
    [
      'understand complete',
      { stage: 'idle', phase: 'understand', phase_done: 10, phase_total: 10 },
      [
        ['Scan', 'done', 0, 0, null],
        ['Read', 'done', 0, 0, null],
        ['Understand', 'done', null, null, null],
      ],
    ],
  ])('%s', (_name, p, rows) => {
    expect(brief(indexingPhaseRows(progress(p)))).toEqual(rows);
  });

  it('uses the caller\'s estimate when the record has none', () => {
    const rows = indexingPhaseRows(progress({ stage: 'embedding', files_total: 8, files_processed: 2 }), {
      fallbackEtaSecs: 40,
    });
    expect(rows[1].etaSecs).toBe(40);
  });
});

describe('the first-results line', () => {
  it.each([
    [0, 'Search works now'],
    [1, 'Search works now: 1 file'],
    [1234, 'Search works now: 1,234 files'],
  ])('%i searchable files', (n, text) => {
    expect(firstResultsLine(n, 'en-US')).toBe(text);
  });
});
