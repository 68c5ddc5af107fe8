// The searching loader: three rings pinging outward, a sweep and a pulsing core, with a
// caption that cycles through a few phrases every 2600 ms unless one is given.
import { useEffect, useState } from 'react';

export const RADAR_PHRASES = [
  'Searching your files…',
  'Scanning for meaning, not just words…',
  'Looking inside your documents…',
  'Matching by content and filename…',
  'Casting a wider net…',
];

export function RadarLoader({ label }: { label?: string }) {
  const [at, setAt] = useState(0);
  useEffect(() => {
    if (label) return;
    const timer = setInterval(() => setAt((i) => (i + 1) % RADAR_PHRASES.length), 2600);
    return () => clearInterval(timer);
  }, [label]);
  return (
    <div role="status" aria-live="polite" data-vn-radar className="flex flex-col items-center gap-3 py-10">
      <div className="vn-radar" aria-hidden="true">
        {[0, 0.8, 1.6].map((delay) => (
          <span key={delay} className="vn-radar-ring" style={{ animationDelay: `${delay}s` }} />
        ))}
        <span className="vn-radar-sweep" />
        <span className="vn-radar-core" />
      </div>
      <p className="vn-radar-caption text-center">{label ?? RADAR_PHRASES[at]}</p>
    </div>
  );
}
