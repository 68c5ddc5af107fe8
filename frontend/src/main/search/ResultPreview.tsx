// The preview column of the main search view until the shared preview pane takes its place:
// the previewed result's name and an Open button, then its document drawn by the document
// previewers (PDF pages, sheets, Word files, slides), or its passage with the query's words
// highlighted. Re-created for each file.
import { ExternalLink } from 'lucide-react';
import { parseSourceLocation, type SearchResult } from '../../backend';
import { openFile } from '../../commandClient';
import { OfficePreview, SLIDE_EXTENSIONS, SPREADSHEET_EXTENSIONS } from '../../preview/documents/OfficePreview';
import { PdfPreview } from '../../preview/documents/PdfPreview';
import { Highlighted, highlightMatches } from '../../results/highlight';

export function ResultPreview({ row, query, onOpen }: { row: SearchResult; query: string; onOpen: (r: SearchResult) => void }) {
  const ext = row.extension.toLowerCase().replace(/^\./, '');
  const location = parseSourceLocation(row.source_location);
  let body;
  if (ext === 'pdf') {
    body = <PdfPreview key={row.file_path} filePath={row.file_path} fileId={row.file_id} query={query} initialPage={location?.type === 'page' ? location.value : 1} />;
  } else if (SPREADSHEET_EXTENSIONS.has(ext) || SLIDE_EXTENSIONS.has(ext) || ['docx', 'doc', 'odt', 'rtf', 'epub'].includes(ext)) {
    body = (
      <div className="min-h-0 flex-1 overflow-auto p-3">
        <OfficePreview key={row.file_path} filePath={row.file_path} text={row.chunk_text} ext={ext} query={query} fileId={row.file_id} matchType={row.match_type} goToLocation={location} />
      </div>
    );
  } else {
    body = (
      <div className="min-h-0 flex-1 overflow-auto p-3">
        <p className="whitespace-pre-wrap text-sm">
          <Highlighted pieces={highlightMatches(row.chunk_text, query)} />
        </p>
      </div>
    );
  }
  return (
    <div data-vn-result-preview className="flex h-full min-h-0 flex-col">
      <div className="flex items-center gap-2 px-3 py-2" style={{ borderBottom: '1px solid var(--overlay-border)' }}>
        <span className="min-w-0 flex-1 truncate text-sm font-medium" title={row.file_path}>
          {row.filename}
        </span>
        <button
          type="button"
          onClick={() => (onOpen ? onOpen(row) : void openFile(row.file_path).catch(() => {}))}
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs"
          style={{ background: 'var(--overlay-bg-hover)' }}
        >
          <ExternalLink size={12} aria-hidden="true" />
          Open
        </button>
      </div>
      {body}
    </div>
  );
}
