// The similar-files mode that the main search view and the overlay share: the file the list is
// similar to, its rows once they arrive, and the query to go back to when the mode is left.
// Each view holds one; a late answer is dropped once `live` is false.
import { useRef, useState } from 'react';
import { acceptList, isSimilarHit, type SearchResult } from '../../backend';
import { findSimilarFiles } from '../../commandClient';
import { similarRows } from './searchRows';

export function useSimilarFiles(live: { readonly current: boolean }, onRows: () => void) {
  const [similarName, setSimilarName] = useState<string | null>(null);
  const [similar, setSimilar] = useState<SearchResult[] | null>(null);
  const [similarLoading, setSimilarLoading] = useState(false);
  const [similarSource, setSimilarSource] = useState<number | null>(null);
  const savedQuery = useRef('');

  // Lists the files like `fileId` (`source` is its row, when the list shows it), keeping
  // `query` to go back to.
  const findSimilar = (fileId: number, source: SearchResult | null, query: string) => {
    savedQuery.current = query;
    setSimilarName(source?.filename ?? 'file');
    setSimilarSource(fileId);
    setSimilarLoading(true);
    setSimilar(null);
    findSimilarFiles(fileId, 20).then(
      (hits) => {
        if (!live.current) return;
        setSimilar(similarRows(acceptList('similar file', isSimilarHit, hits), source));
        onRows();
        setSimilarLoading(false);
      },
      (e) => {
        console.error('Find similar failed:', e);
        if (!live.current) return;
        setSimilar([]);
        setSimilarLoading(false);
      },
    );
  };

  const endSimilar = () => {
    setSimilarName(null);
    setSimilar(null);
    setSimilarSource(null);
    setSimilarLoading(false);
  };

  // Ends the mode and hands back the query it was entered from (once).
  const leaveSimilar = () => {
    endSimilar();
    const back = savedQuery.current;
    savedQuery.current = '';
    return back;
  };

  return {
    similarName,
    similar,
    similarLoading,
    similarSource,
    setSimilarName,
    setSimilar,
    findSimilar,
    endSimilar,
    leaveSimilar,
  };
}
