import { describe, expect, it } from 'vitest';
import { accentWithAlpha, contrastRatio, hexToRgba, readableAccent } from './accent';

const parts = (v: string) => /^light-dark\((#[0-9a-f]{6}), (#[0-9a-f]{6})\)$/.exec(v);

describe('accent colours', () => {
  it.each(['#A78BFA', '#5b7fff', '#22c55e', '#ffffff', '#000000', '#f5a524'])(
    '%s reads on both backgrounds',
    (colour) => {
      const m = parts(readableAccent(colour));
      expect(m).not.toBeNull();
      expect(contrastRatio(m![1], '#EEF0F4')).toBeGreaterThanOrEqual(4.5);
      expect(contrastRatio(m![2], '#1A1D27')).toBeGreaterThanOrEqual(4.5);
    },
  );

  it('leaves a colour that already reads alone and passes other texts through', () => {
    expect(readableAccent('#0f172a')).toMatch(/^light-dark\(#0f172a, #/);
    expect(readableAccent('var(--accent-text)')).toBe('var(--accent-text)');
    expect(readableAccent('#abc')).toBe('#abc');
  });

  it.each([
    ['var(--accent-text)', 0.2, 'color-mix(in srgb, var(--accent-text) 20%, transparent)'],
    ['#5b7fff', 0.5, '#5b7fff80'],
    ['#5b7fff', 2, '#5b7fffFF'],
    ['red', 0.5, 'red'],
  ])('accentWithAlpha(%s, %s)', (colour, alpha, out) => {
    expect(accentWithAlpha(colour, alpha)).toBe(out);
  });

  it('falls back to the accent blue for a malformed colour', () => {
    expect(hexToRgba('#10ff20', 0.3)).toBe('rgba(16, 255, 32, 0.3)');
    expect(hexToRgba('nope', 0.3)).toBe('rgba(91, 127, 255, 0.3)');
  });
});
