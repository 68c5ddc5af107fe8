// The search overlay's page (search.html). It asks the shell to hide it on Escape and picks
// up text handed over by `vantorel --search` whenever the overlay is shown.
import { useEffect, useState } from 'react';
import { dismissOverlay, onEvent, takePendingServiceQuery } from '../commandClient';
import { bootPage } from '../theme/bootstrap';

function SearchOverlay() {
  const [query, setQuery] = useState('');
  useEffect(() => {
    const takePending = () =>
      takePendingServiceQuery().then(
        (text) => {
          if (typeof text === 'string' && text.trim() !== '') setQuery(text.trim());
        },
        (e) => console.warn('[overlay] pending query:', e),
      );
    const unlisten = onEvent('overlay-shown', () => void takePending());
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') dismissOverlay().catch((err) => console.warn(err));
    };
    window.addEventListener('keydown', onKey);
    return () => {
      unlisten.then((f) => f());
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  return (
    <div data-vn-page="search" className="fixed inset-0" style={{ background: 'var(--overlay-scrim)' }}>
      <input
        data-vn-search-input="1"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        placeholder="Search your files"
        autoFocus
      />
    </div>
  );
}

bootPage(<SearchOverlay />, ['search-overlay-body']);
