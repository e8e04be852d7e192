// Timeline page model: which entries show, how they group by local day, and the widen offer.
import { dayKey } from './display';

export const RANGES = [1, 7, 30, 90] as const;
export type Range = (typeof RANGES)[number];

export interface TimelineEntry {
  item: { item_id: number; title: string; uri: string; kind: string; source: string };
  event: 'created' | 'modified';
  at: number;
}

export const entryKey = (e: TimelineEntry) => `${e.item.item_id}:${e.at}`;

export function shownEntries(entries: TimelineEntry[], change: 'all' | 'created' | 'modified', filter: string) {
  const needle = filter.trim().toLowerCase();
  return entries
    .filter((e) => (change === 'all' || e.event === change) && e.item.title.toLowerCase().includes(needle))
    .sort((a, b) => b.at - a.at);
}

export interface Group {
  day: string;
  /** Whole days between today's local midnight and the group's (0 today, 1 yesterday). */
  daysAgo: number;
  date: Date;
  entries: TimelineEntry[];
}

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());

/** Consecutive entries of one local day form a group; a 23- or 25-hour day still counts as one. */
export function groupByDay(shown: TimelineEntry[], now: Date): Group[] {
  const groups: Group[] = [];
  const today = midnight(now).getTime();
  for (const e of shown) {
    const d = new Date(e.at * 1000);
    const key = dayKey(d);
    const last = groups[groups.length - 1];
    if (last && last.day === key) last.entries.push(e);
    else {
      const daysAgo = Math.round((today - midnight(d).getTime()) / 86_400_000);
      groups.push({ day: key, daysAgo, date: d, entries: [e] });
    }
  }
  return groups;
}

export function widerRange(range: Range): Range | null {
  return RANGES.find((r) => r > range) ?? null;
}

export function timelineRequest(range: Range, source: 'all' | 'fs' | 'bookmark', nowMs: number) {
  const now = Math.floor(nowMs / 1000);
  return {
    type: 'timeline',
    from: now - range * 86400,
    to: now,
    filters: source === 'all' ? {} : { sources: [source] },
    limit: 500,
  };
}
