// The application's version from the page-wide cache, for a component: null until it is known.
import { useEffect, useState } from 'react';
import { appVersionCache } from './pageCaches';

export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(() => appVersionCache.peek());
  useEffect(() => {
    let live = true;
    void appVersionCache.get().then((v) => {
      if (live && v) setVersion(v);
    });
    return () => {
      live = false;
    };
  }, []);
  return version;
}
