// When a folder added from the index view starts: the schedule options, the moment and the
// words of a choice, the custom time's start value, and the text of a queue item's scheduled
// moment. All times are the page's local time; pure functions of an explicit "now".

export const SCHEDULE_OPTIONS = [
  { id: 'now', label: 'Now' },
  { id: '1h', label: 'In 1 hour' },
  { id: '4h', label: 'In 4 hours' },
  { id: 'tonight', label: 'Tonight 11 PM' },
  { id: 'morning', label: 'Tomorrow 6 AM' },
  { id: 'custom', label: 'Custom…' },
] as const;
export type ScheduleId = (typeof SCHEDULE_OPTIONS)[number]['id'];

export type Period = 'AM' | 'PM';
export interface CustomTime {
  hour: number; // 1–12
  minute: number; // 0–59
  period: Period;
}

export type ScheduleChoice = { kind: 'now'; label: 'now' } | { kind: 'at'; at: number; label: string };

const HOUR = 3_600_000;

/** The local time of a moment, the hour numeric and the minutes in two digits. */
export function localTime(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

/** The 24-hour hour of a 12-hour clock reading. */
export function hour24(hour: number, period: Period): number {
  if (period === 'AM') return hour === 12 ? 0 : hour;
  return hour === 12 ? 12 : hour + 12;
}

/** `now`'s calendar day moved by `days`, at hour:minute local time. */
function atLocal(now: number, days: number, hour: number, minute: number): number {
  const d = new Date(now);
  d.setDate(d.getDate() + days);
  d.setHours(hour, minute, 0, 0);
  return d.getTime();
}

export function scheduleChoice(id: ScheduleId, custom: CustomTime, now: number): ScheduleChoice {
  switch (id) {
    case 'now':
      return { kind: 'now', label: 'now' };
    case '1h':
      return { kind: 'at', at: now + HOUR, label: `in 1 hour (${localTime(now + HOUR)})` };
    case '4h':
      return { kind: 'at', at: now + 4 * HOUR, label: `in 4 hours (${localTime(now + 4 * HOUR)})` };
    case 'tonight': {
      const today = atLocal(now, 0, 23, 0);
      const at = today > now ? today : atLocal(now, 1, 23, 0);
      return { kind: 'at', at, label: `tonight at ${localTime(at)}` };
    }
    case 'morning': {
      const at = atLocal(now, 1, 6, 0);
      return { kind: 'at', at, label: `tomorrow at ${localTime(at)}` };
    }
    case 'custom': {
      const h = hour24(custom.hour, custom.period);
      const today = atLocal(now, 0, h, custom.minute);
      const later = today > now;
      const at = later ? today : atLocal(now, 1, h, custom.minute);
      const minute = String(custom.minute).padStart(2, '0');
      return { kind: 'at', at, label: `${later ? 'today' : 'tomorrow'} at ${custom.hour}:${minute} ${custom.period}` };
    }
  }
}

/** The subtitle under an option's label. */
export function scheduleSubtitle(id: ScheduleId, now: number, customSelected: boolean): string {
  switch (id) {
    case 'now':
      return 'Right away';
    case 'custom':
      return customSelected ? 'Hide picker' : 'Pick a time';
    default: {
      const c = scheduleChoice(id, { hour: 12, minute: 0, period: 'AM' }, now);
      return c.kind === 'at' ? localTime(c.at) : '';
    }
  }
}

/** The custom picker's first value: an hour from now, the minutes rounded up to a multiple of 5. */
export function defaultCustomTime(now: number): CustomTime {
  const d = new Date(now + HOUR);
  let h = d.getHours();
  let m = Math.ceil(d.getMinutes() / 5) * 5;
  if (m === 60) {
    m = 0;
    h = (h + 1) % 24;
  }
  return { hour: h % 12 === 0 ? 12 : h % 12, minute: m, period: h < 12 ? 'AM' : 'PM' };
}

/** A scheduled moment as its queue badge reads it: today, tomorrow, else the weekday and date. */
export function scheduledText(at: number, now: number): string {
  const when = new Date(at);
  const sameDay = (days: number) => new Date(atLocal(now, days, 0, 0)).toDateString() === when.toDateString();
  if (sameDay(0)) return `today at ${localTime(at)}`;
  if (sameDay(1)) return `tomorrow at ${localTime(at)}`;
  return `${when.toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric' })} at ${localTime(at)}`;
}
