// The bytes a media previewer plays. The web view's media stack opens only blob:, data:,
// file:, http: and https: addresses, never the asset protocol, so a clip is read through the
// asset protocol (which admits only indexed folders and the preview folder) into memory and
// played from a blob: address; a file over `MAX_MEDIA_BYTES` is not read at all. The address
// is released when its previewer goes. Page script thread.
import { useEffect, useState } from 'react';
import { convertFileSrc } from '../shell/core';

export const MAX_MEDIA_BYTES = 256 * 1024 * 1024;

export type MediaSource = { kind: 'loading' } | { kind: 'ready'; url: string } | { kind: 'too-large' } | { kind: 'failed' };

class TooLarge extends Error {}

async function readMedia(path: string, signal: AbortSignal): Promise<Blob> {
  const response = await fetch(convertFileSrc(path), { signal });
  if (!response.ok) throw new Error(`asset answer ${response.status}`);
  const length = Number(response.headers.get('Content-Length'));
  if (Number.isFinite(length) && length > MAX_MEDIA_BYTES) throw new TooLarge();
  const blob = await response.blob();
  if (blob.size > MAX_MEDIA_BYTES) throw new TooLarge();
  // The asset server's type (video/webm, audio/wav, …) tells the media stack what it holds.
  const type = response.headers.get('Content-Type') ?? blob.type;
  return blob.type === type ? blob : new Blob([blob], { type });
}

/** The blob: address of `path`'s bytes once read, or why there is none. */
export function useMediaSource(path: string): MediaSource {
  const [state, setState] = useState<MediaSource>({ kind: 'loading' });
  useEffect(() => {
    const abort = new AbortController();
    let url: string | null = null;
    setState({ kind: 'loading' });
    readMedia(path, abort.signal).then(
      (blob) => {
        if (abort.signal.aborted) return;
        url = URL.createObjectURL(blob);
        setState({ kind: 'ready', url });
      },
      (e: unknown) => {
        if (abort.signal.aborted) return;
        setState({ kind: e instanceof TooLarge ? 'too-large' : 'failed' });
      },
    );
    return () => {
      abort.abort();
      if (url !== null) URL.revokeObjectURL(url);
    };
  }, [path]);
  return state;
}
