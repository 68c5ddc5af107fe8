// Video and audio read through the asset protocol and played by the web view's media stack
// from blob: addresses (mediaSource.ts says why). Audio the web view cannot decode is decoded
// by the back end into a WAV file once. Page script thread.
import { useState } from 'react';
import { decodeAudioPreview, openFile } from '../commandClient';
import { formatDuration } from './metadataChips';
import { useMediaSource } from './mediaSource';

type Meta = Record<string, unknown> | undefined;

function metaRows(meta: Meta, keys: ReadonlyArray<[string, string]>): Array<[string, string]> {
  if (!meta) return [];
  const out: Array<[string, string]> = [];
  for (const [label, key] of keys) {
    const v = meta[key];
    if (key === 'duration_seconds') {
      if (typeof v === 'number' && v > 0) out.push([label, formatDuration(v)]);
    } else if ((typeof v === 'string' && v !== '') || typeof v === 'number') {
      out.push([label, String(v)]);
    }
  }
  return out;
}

function Facts({ rows }: { rows: Array<[string, string]> }) {
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5 px-3 py-2 text-xs">
      {rows.map(([k, v]) => (
        <div key={k} className="contents">
          <dt style={{ color: 'var(--overlay-text-muted)' }}>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

/** A decode or unsupported-source failure of a media element. */
function unplayable(el: HTMLMediaElement): boolean {
  const code = el.error?.code;
  return code === 3 || code === 4; // MEDIA_ERR_DECODE, MEDIA_ERR_SRC_NOT_SUPPORTED
}

function MediaLoading({ what }: { what: string }) {
  return (
    <div role="status" data-vn-media-loading className="p-6 text-sm" style={{ color: 'var(--overlay-text-muted)' }}>
      Loading {what}…
    </div>
  );
}

export function VideoPreview({ filePath, metadata }: { filePath: string; metadata?: Meta }) {
  const [failed, setFailed] = useState(false);
  const source = useMediaSource(filePath);
  if (source.kind === 'loading') return <MediaLoading what="video" />;
  if (failed || source.kind !== 'ready') {
    return (
      <div className="flex flex-col items-center gap-2 p-6 text-sm" data-vn-media-unplayable>
        <div>{source.kind === 'too-large' ? 'This video is too large to preview here.' : 'This video format can’t be previewed here.'}</div>
        <button type="button" className="rounded border px-2 py-1" onClick={() => openFile(filePath).catch(() => {})}>
          Open in default player
        </button>
      </div>
    );
  }
  return (
    <div>
      <video
        src={source.url}
        controls
        preload="metadata"
        className="w-full"
        style={{ maxHeight: 400 }}
        onError={(e) => {
          if (unplayable(e.currentTarget)) setFailed(true);
        }}
        data-vn-video
      />
      <Facts rows={metaRows(metadata, [['Title', 'title'], ['Duration', 'duration_seconds']])} />
    </div>
  );
}

function AudioPlayer({ path, onError }: { path: string; onError: (el: HTMLMediaElement) => void }) {
  const source = useMediaSource(path);
  if (source.kind === 'loading') return <MediaLoading what="audio" />;
  if (source.kind === 'too-large') return <div className="text-sm">This audio file is too large to preview here.</div>;
  if (source.kind === 'failed') return <div className="text-sm">This audio file could not be read.</div>;
  return <audio src={source.url} controls className="w-full" onError={(e) => onError(e.currentTarget)} data-vn-audio />;
}

export function AudioPreview({ filePath, metadata, chunkText }: { filePath: string; metadata?: Meta; chunkText: string }) {
  const [state, setState] = useState<{ kind: 'playing'; src: string; decoded: boolean } | { kind: 'preparing' } | { kind: 'failed' }>({
    kind: 'playing',
    src: filePath,
    decoded: false,
  });
  const rows = metaRows(metadata, [
    ['Title', 'title'],
    ['Artist', 'artist'],
    ['Album', 'album'],
    ['Genre', 'genre'],
    ['Duration', 'duration_seconds'],
  ]);
  const onError = (el: HTMLMediaElement) => {
    if (state.kind !== 'playing' || !unplayable(el)) return;
    if (state.decoded) {
      setState({ kind: 'failed' });
      return;
    }
    setState({ kind: 'preparing' });
    decodeAudioPreview(filePath).then(
      (wav) => setState(typeof wav === 'string' && wav !== '' ? { kind: 'playing', src: wav, decoded: true } : { kind: 'failed' }),
      () => setState({ kind: 'failed' }),
    );
  };
  return (
    <div className="p-3">
      {state.kind === 'playing' && <AudioPlayer key={state.src} path={state.src} onError={onError} />}
      {state.kind === 'preparing' && <div className="text-sm">Preparing preview…</div>}
      {state.kind === 'failed' && <div className="text-sm">This audio format can’t be previewed here.</div>}
      {rows.length > 0 ? (
        <Facts rows={rows} />
      ) : chunkText.trim() !== '' ? (
        <p className="mt-2 whitespace-pre-wrap text-xs">{chunkText}</p>
      ) : (
        <p className="mt-2 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
          No metadata available
        </p>
      )}
    </div>
  );
}
