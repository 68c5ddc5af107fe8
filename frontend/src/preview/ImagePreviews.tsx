// The image previewers: a browser-readable image from its asset URL in the zoom viewer, and
// an exotic format (TIFF, HEIC, raw, PSD, SVG, …) through the thumbnail the back end makes,
// falling back to the text preview. Page script thread.
import { useEffect, useState } from 'react';
import { generateExoticThumbnail } from '../commandClient';
import { convertFileSrc } from '../shell/core';
import { captionFromChunk } from './previewRules';
import { TextPreview } from './TextPreview';
import { ZoomPanViewer } from './ZoomPanViewer';

export function ImagePreview({ filePath, chunkText }: { filePath: string; chunkText: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) {
    return <div className="p-3 text-sm">Could not display this image. Use “Open” below.</div>;
  }
  return (
    <ZoomPanViewer contentKey={filePath} maxHeight="56vh">
      <img
        src={convertFileSrc(filePath)}
        alt={captionFromChunk(chunkText, ['Image:']) ?? ''}
        className="max-w-full object-contain"
        style={{ maxHeight: '56vh' }}
        draggable={false}
        onError={() => setFailed(true)}
        data-vn-image-preview
      />
    </ZoomPanViewer>
  );
}

export function ExoticImagePreview({ filePath, ext, query, passage }: { filePath: string; ext: string; query: string; passage: string }) {
  const [state, setState] = useState<{ kind: 'preparing' } | { kind: 'thumb'; path: string } | { kind: 'fallback' }>({ kind: 'preparing' });
  useEffect(() => {
    let live = true;
    generateExoticThumbnail(filePath).then(
      (path) => {
        if (live) setState(typeof path === 'string' && path !== '' ? { kind: 'thumb', path } : { kind: 'fallback' });
      },
      () => {
        if (live) setState({ kind: 'fallback' });
      },
    );
    return () => {
      live = false;
    };
  }, [filePath]);
  if (state.kind === 'preparing') return <div className="p-3 text-sm">Preparing preview…</div>;
  if (state.kind === 'fallback') return <TextPreview filePath={filePath} ext={ext} query={query} passage={passage} probe={false} />;
  return (
    <div className="flex justify-center p-3">
      <img
        src={convertFileSrc(state.path)}
        alt=""
        style={{ maxHeight: 440 }}
        className="max-w-full object-contain"
        onError={() => setState({ kind: 'fallback' })}
        data-vn-exotic-thumbnail
      />
    </div>
  );
}
