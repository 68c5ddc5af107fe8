// Reading a previewed file through the asset protocol: text for the Markdown and code
// previewers (cut at 500,000 characters), and the text probe of the universal previewer (the
// first 512,000 bytes, asked for as a byte range). Page script thread.
import { convertFileSrc } from '../shell/core';

export const MAX_TEXT_CHARS = 500_000;
export const PROBE_BYTES = 512_000;

/** The file's text, cut at `MAX_TEXT_CHARS`; null when it cannot be read or looks binary (a
 * NUL among the first 1024 characters). */
export async function fetchTextFile(path: string): Promise<{ text: string; truncated: boolean } | null> {
  try {
    const response = await fetch(convertFileSrc(path));
    if (!response.ok) return null;
    const text = await response.text();
    if (text.slice(0, 1024).includes('\0')) return null;
    return text.length > MAX_TEXT_CHARS ? { text: text.slice(0, MAX_TEXT_CHARS), truncated: true } : { text, truncated: false };
  } catch {
    return null;
  }
}

/** The first `PROBE_BYTES` bytes as text; null when empty, binary (a zero byte among the
 * first 1024) or unreadable. Invalid UTF-8 is replaced. */
export async function probeText(path: string): Promise<string | null> {
  try {
    const response = await fetch(convertFileSrc(path), { headers: { Range: `bytes=0-${PROBE_BYTES - 1}` } });
    if (!response.ok) return null;
    const bytes = new Uint8Array(await response.arrayBuffer()).subarray(0, PROBE_BYTES);
    if (bytes.length === 0 || bytes.subarray(0, 1024).includes(0)) return null;
    return new TextDecoder('utf-8').decode(bytes);
  } catch {
    return null;
  }
}
