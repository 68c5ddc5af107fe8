// The universal previewer: with probing, the file's first 512,000 bytes as text (the passage
// marked, query words highlighted); else the indexed passage; else a card saying there is no
// inline preview. Page script thread.
import { FileQuestion } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Highlighted, highlightMatches } from '../results/highlight';
import { probeText } from './fetchText';
import { textBlocks } from './previewRules';

export interface TextPreviewProps {
  filePath: string;
  ext: string;
  query: string;
  passage: string;
  probe: boolean;
}

export function NoInlinePreview({ ext }: { ext: string }) {
  return (
    <div className="flex flex-col items-center gap-2 p-6 text-center text-sm" data-vn-no-inline-preview>
      <FileQuestion size={28} aria-hidden="true" style={{ color: 'var(--overlay-text-muted)' }} />
      <div>No inline preview for .{ext || 'this'} files</div>
      <div className="text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        Use “Open” below to view it in the app that owns this type.
      </div>
    </div>
  );
}

export function TextPreview({ filePath, ext, query, passage, probe }: TextPreviewProps) {
  const [probed, setProbed] = useState<{ done: boolean; text: string | null }>({ done: !probe, text: null });
  useEffect(() => {
    if (!probe) return;
    let live = true;
    probeText(filePath).then((text) => {
      if (live) setProbed({ done: true, text });
    });
    return () => {
      live = false;
    };
  }, [filePath, probe]);
  if (!probed.done) return <div className="p-3 text-sm" style={{ color: 'var(--overlay-text-muted)' }}>Loading preview…</div>;
  const text = probed.text ?? (passage.trim() !== '' ? passage : null);
  if (text === null) return <NoInlinePreview ext={ext} />;
  // Half a megabyte laid out as one block froze the page for most of a second; blocks off
  // the screen are skipped until they come near it, at the height of their lines meanwhile.
  const blocks = textBlocks(highlightMatches(text, query, probed.text !== null ? passage : null));
  return (
    <pre className="whitespace-pre-wrap break-words p-3 font-mono text-xs" data-vn-text-preview>
      {blocks.map((b, i) => (
        <div key={i} data-vn-text-block style={{ contentVisibility: 'auto', containIntrinsicSize: `auto ${Math.max(1, b.lines)}rem` }}>
          <Highlighted pieces={b.pieces} />
        </div>
      ))}
    </pre>
  );
}
