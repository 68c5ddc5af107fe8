// A phrase from a pool that changes every 10 s while active, never one of the last few
// shown; going inactive fades it out, and becoming active again starts with a fresh one.
import { useEffect, useRef, useState } from 'react';

export const ROTATE_MS = 10_000;
const FADE_OUT_MS = 280 + 250;

/** A random phrase that is none of `recent` (at most 20 draws). */
export function pickPhrase(pool: readonly string[], recent: readonly string[], random: () => number = Math.random): string {
  let pick = pool[Math.floor(random() * pool.length)];
  for (let draw = 1; draw < 20 && recent.includes(pick); draw++) pick = pool[Math.floor(random() * pool.length)];
  return pick;
}

export function RotatingPhrase({ pool, active }: { pool: readonly string[]; active: boolean }) {
  const recent = useRef<string[]>([]);
  const [phrase, setPhrase] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [fadeKey, setFadeKey] = useState(0);
  // A host may pass a new array of the same phrases on every render.
  const poolKey = pool.join('\u0000');
  const poolRef = useRef(pool);
  poolRef.current = pool;

  useEffect(() => {
    const pool = poolRef.current;
    if (!active || pool.length === 0) {
      if (!active) {
        const timer = setTimeout(() => setShown(false), FADE_OUT_MS);
        return () => clearTimeout(timer);
      }
      setShown(false);
      return;
    }
    const next = () => {
      const keep = Math.min(5, pool.length - 1);
      const pick = pool.length === 1 ? pool[0] : pickPhrase(pool, recent.current.slice(-keep));
      recent.current = [...recent.current, pick].slice(-5);
      setPhrase(pick);
      setFadeKey((k) => k + 1);
    };
    next();
    setShown(true);
    const timer = setInterval(next, ROTATE_MS);
    return () => clearInterval(timer);
  }, [active, poolKey]);

  if (!shown || phrase === null || pool.length === 0) return null;
  return (
    <span
      key={fadeKey}
      data-vn-rotating-phrase
      className="vn-view-enter"
      style={active ? undefined : { opacity: 0, transition: 'opacity 280ms ease 250ms' }}
    >
      {phrase}
    </span>
  );
}
