// One page-wide map from a file path to its thumbnail request (a data URL from
// `get_image_thumbnail`). A failed request leaves the map, so that a component mounted later
// asks again; a mounted component asks at most once for a path while it lives (asking again
// on every failed render would never end), and ignores an answer that arrives after it went.
import { useEffect, useState } from 'react';
import { getImageThumbnail } from '../commandClient';

const requests = new Map<string, Promise<string>>();

export function thumbnailFor(path: string): Promise<string> {
  let request = requests.get(path);
  if (!request) {
    request = getImageThumbnail(path).then((url) => {
      if (typeof url !== 'string' || url === '') throw new Error('no thumbnail');
      return url;
    });
    request.catch(() => requests.delete(path));
    requests.set(path, request);
  }
  return request;
}

/** Empties the map (unit tests). */
export function resetThumbnails(): void {
  requests.clear();
}

export type ThumbnailState = { kind: 'loading' } | { kind: 'ready'; url: string } | { kind: 'failed' };

export function useThumbnail(path: string, wanted: boolean): ThumbnailState {
  const [state, setState] = useState<ThumbnailState>({ kind: 'loading' });
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    setState({ kind: 'loading' });
    thumbnailFor(path).then(
      (url) => live && setState({ kind: 'ready', url }),
      () => live && setState({ kind: 'failed' }),
    );
    return () => {
      live = false;
    };
  }, [path, wanted]);
  return state;
}
