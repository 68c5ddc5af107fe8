// Time left as people say it: "45 sec", "12 min", "2 hr 5 min", "more than a day". Pure.

export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} sec`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h >= 24) return 'more than a day';
  return r === 0 ? `${h} hr` : `${h} hr ${r} min`;
}
