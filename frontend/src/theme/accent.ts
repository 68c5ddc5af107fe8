// Accent colours of mode labels, match badges and filter chips, adjusted so that they read on
// both themes: a colour is darkened until it reads on the light background and lightened
// until it reads on the dark one, and handed back as one light-dark() value. Pure functions;
// results are kept per colour for the life of the page.

const HEX6 = /^#([0-9a-f]{6})$/i;
const LIGHT_BACKGROUND = '#EEF0F4';
const DARK_BACKGROUND = '#1A1D27';
const MIN_CONTRAST = 4.5;
const MAX_STEPS = 40;

type Rgb = [number, number, number];

function parseHex(colour: string): Rgb | null {
  const m = HEX6.exec(colour.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function toHex(rgb: Rgb): string {
  return `#${rgb.map((c) => Math.round(Math.min(255, Math.max(0, c))).toString(16).padStart(2, '0')).join('')}`;
}

function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((c) => {
    const s = Math.round(c) / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** The contrast ratio of two colours, 1 to 21. */
export function contrastRatio(a: Rgb | string, b: Rgb | string): number {
  const x = typeof a === 'string' ? parseHex(a) : a;
  const y = typeof b === 'string' ? parseHex(b) : b;
  if (!x || !y) return 1;
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

function adjust(start: Rgb, background: string, step: (c: number) => number): Rgb {
  const bg = parseHex(background)!;
  let c = start;
  for (let i = 0; i < MAX_STEPS && contrastRatio(c, bg) < MIN_CONTRAST; i++) {
    c = c.map(step) as Rgb;
  }
  return c;
}

const cache = new Map<string, string>();

/** "light-dark(L, D)" for a "#rrggbb" colour; any other colour text unchanged. */
export function readableAccent(colour: string): string {
  const rgb = parseHex(colour);
  if (!rgb) return colour;
  const key = colour.toLowerCase();
  const hit = cache.get(key);
  if (hit) return hit;
  const light = adjust(rgb, LIGHT_BACKGROUND, (c) => c * 0.975);
  const dark = adjust(rgb, DARK_BACKGROUND, (c) => c + (255 - c) * 0.025);
  const value = `light-dark(${toHex(light)}, ${toHex(dark)})`;
  cache.set(key, value);
  return value;
}

function clampAlpha(alpha: number): number {
  return Number.isFinite(alpha) ? Math.min(1, Math.max(0, alpha)) : 1;
}

/** The colour at `alpha` (0 to 1): a style variable through color-mix(), a "#rrggbb" colour
 * with two alpha digits; any other text unchanged. */
export function accentWithAlpha(colour: string, alpha: number): string {
  const a = clampAlpha(alpha);
  if (colour.startsWith('var(')) return `color-mix(in srgb, ${colour} ${Math.round(a * 100)}%, transparent)`;
  if (parseHex(colour)) {
    return `${colour}${Math.round(a * 255).toString(16).padStart(2, '0').toUpperCase()}`;
  }
  return colour;
}

/** An rgba() colour of a "#rrggbb" colour at `alpha`; the accent blue for any other text. */
export function hexToRgba(colour: string, alpha: number): string {
  const [r, g, b] = parseHex(colour) ?? [91, 127, 255];
  return `rgba(${r}, ${g}, ${b}, ${clampAlpha(alpha)})`;
}
