// The previewer of office files: spreadsheets in the sheet grid, Word files rendered as
// pages, presentations as slide cards; each falls back to the indexed text cut at its
// location markers, with the query's words highlighted. A file matched by name only has its
// indexed text read first.
import { useEffect, useState } from 'react';
import { acceptList, isFileChunk, type SourceLocation } from '../../backend';
import { getFileChunks } from '../../commandClient';
import { Highlighted, highlightMatches } from '../../results/highlight';
import { DocxPreview } from './DocxPreview';
import { splitAtMarkers, stripMarkers } from './locationMarkers';
import { SlidesPreview } from './SlidesPreview';
import { SpreadsheetPreview } from './SpreadsheetPreview';

export const SPREADSHEET_EXTENSIONS = new Set(['xlsx', 'xls', 'ods', 'csv', 'tsv']);
export const SLIDE_EXTENSIONS = new Set(['pptx', 'ppt', 'odp']);

export interface OfficePreviewProps {
  filePath: string;
  text: string;
  ext: string;
  query: string;
  fileId: number;
  matchType?: string;
  goToLocation?: SourceLocation | null;
  jumpNonce?: number;
}

/** The fallback table of a sheet: the first 100 non-empty lines, cells split at "|". */
export function sheetFallbackRows(plain: string): { rows: string[][]; total: number } {
  const lines = plain.split('\n').filter((l) => l.trim() !== '');
  return {
    rows: lines.slice(0, 100).map((l) => l.split('|').map((c) => c.trim()).filter((c) => c !== '')),
    total: lines.length,
  };
}

function Text({ text, query }: { text: string; query: string }) {
  return (
    <p className="whitespace-pre-wrap text-sm">
      <Highlighted pieces={highlightMatches(text, query)} />
    </p>
  );
}

function Parts({ parts, heading, query }: { parts: string[]; heading: string; query: string }) {
  return (
    <div className="flex flex-col gap-3">
      {parts
        .filter((p) => p.trim() !== '')
        .map((p, i) => (
          <section key={i}>
            <h4 className="mb-1 text-xs font-semibold" style={{ color: 'var(--overlay-text-muted)' }}>
              {heading} {i + 1}
            </h4>
            <Text text={p.trim()} query={query} />
          </section>
        ))}
    </div>
  );
}

export function OfficePreview({ filePath, text, ext, query, fileId, matchType, goToLocation, jumpNonce }: OfficePreviewProps) {
  const byName = matchType === 'filename' || text.startsWith('File: ');
  const [passage, setPassage] = useState(text);
  const [loading, setLoading] = useState(byName);
  useEffect(() => {
    setPassage(text);
    if (!byName) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    getFileChunks(fileId).then(
      (chunks) => {
        if (!live) return;
        const texts = acceptList('file chunk', isFileChunk, chunks).map((c) => c.text);
        if (texts.length > 0) setPassage(texts.join('\n\n'));
        setLoading(false);
      },
      () => live && setLoading(false),
    );
    return () => {
      live = false;
    };
  }, [fileId, text, byName]);

  if (loading) {
    return (
      <p className="p-4 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
        Loading content...
      </p>
    );
  }
  const e = ext.toLowerCase();
  const plain = stripMarkers(passage);
  if (SPREADSHEET_EXTENSIONS.has(e)) {
    const { rows, total } = sheetFallbackRows(plain);
    const fallback = (
      <div className="overflow-auto">
        <table className="text-xs">
          <tbody>
            {rows.map((cells, r) => (
              <tr key={r}>
                {cells.map((c, i) => (
                  <td key={i} className="px-1.5 py-0.5" style={{ border: '1px solid var(--overlay-border)' }}>
                    <Highlighted pieces={highlightMatches(c, query)} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        {total > 100 && (
          <p className="mt-1 text-xs" style={{ color: 'var(--overlay-text-muted)' }}>
            Showing first 100 rows of {total.toLocaleString()}
          </p>
        )}
      </div>
    );
    return (
      <SpreadsheetPreview
        filePath={filePath}
        targetSheet={goToLocation?.type === 'sheet' ? goToLocation.value : null}
        jumpNonce={jumpNonce}
        fallback={fallback}
      />
    );
  }
  if (e === 'docx') return <DocxPreview filePath={filePath} fallback={<Text text={plain} query={query} />} />;
  if (SLIDE_EXTENSIONS.has(e)) {
    const fallback = <Parts parts={splitAtMarkers(passage, 'slide')} heading="Slide" query={query} />;
    if (e !== 'pptx') return fallback;
    return (
      <SlidesPreview
        filePath={filePath}
        query={query}
        targetSlide={goToLocation?.type === 'slide' ? goToLocation.value : null}
        jumpNonce={jumpNonce}
        fallback={fallback}
      />
    );
  }
  const sections = splitAtMarkers(passage, 'section').filter((p) => p.trim() !== '');
  if (sections.length > 1) return <Parts parts={sections} heading="Section" query={query} />;
  return <Text text={plain} query={query} />;
}
