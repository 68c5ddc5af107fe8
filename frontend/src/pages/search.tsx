// The search overlay's page (search.html). It asks the shell to hide it on Escape and picks
// up text handed over by `vantorel --search` whenever the overlay is shown.
import { useEffect, useState } from 'react';
import { takePendingServiceQuery } from '../commandClient';
import { invoke, listen } from '../shell/core';
import { mountPage } from './mount';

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
    const unlisten = listen('overlay-shown', takePending);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') invoke('dismiss_overlay').catch((err) => console.warn(err));
    };
    window.addEventListener('keydown', onKey);
    return () => {
      unlisten.then((f) => f());
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  return (
    <div data-vn-page="search" style={{ position: 'fixed', inset: 0, background: 'var(--overlay-scrim, rgba(0,0,0,0.4))' }}>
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

mountPage(<SearchOverlay />);
