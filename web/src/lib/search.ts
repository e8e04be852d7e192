// The search page's request model: filters from the kind and time choices, the count text, and
// the recent-items list kept in web storage.
import { readText, writeText } from './storage';

export const KINDS = ['all', 'fs', 'folder', 'bookmark'] as const;
export type Kind = (typeof KINDS)[number];
export const TIMES = ['any', 'today', 'd7', 'd30', 'd90', 'y1'] as const;
export type TimeRange = (typeof TIMES)[number];

export interface Filters {
  time: [number, number] | null;
  sources?: string[];
  kinds?: string[];
  exclude_kinds?: string[];
}

const DAYS: Record<Exclude<TimeRange, 'any' | 'today'>, number> = { d7: 7, d30: 30, d90: 90, y1: 365 };

/**
 * Filters for a kind and time range at `nowMs`. "today" starts at local midnight, found from the
 * local calendar date (not now − 24 h), so a day that a clock change makes 23 or 25 hours long
 * still starts at its own midnight.
 */
export function buildFilters(kind: Kind, time: TimeRange, nowMs: number): Filters {
  const now = Math.floor(nowMs / 1000);
  let range: [number, number] | null = null;
  if (time === 'today') {
    const d = new Date(nowMs);
    const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 1000;
    range = [midnight, now + 60];
  } else if (time !== 'any') {
    range = [now - DAYS[time] * 86400, now + 60];
  }
  const f: Filters = { time: range };
  if (kind === 'fs') {
    f.sources = ['fs'];
    f.exclude_kinds = ['folder'];
  } else if (kind === 'folder') {
    f.kinds = ['folder'];
  } else if (kind === 'bookmark') {
    f.sources = ['bookmark'];
  }
  return f;
}

export interface RecentItem {
  item_id: number;
  title: string;
  uri: string;
  source: string;
  at: number;
}

export const RECENT_KEY = 'sorvanta.recent';
const RECENT_LIMIT = 8;

function isRecent(v: unknown): v is RecentItem {
  const r = v as RecentItem;
  return (
    typeof v === 'object' &&
    v !== null &&
    Number.isSafeInteger(r.item_id) &&
    typeof r.title === 'string' &&
    typeof r.uri === 'string' &&
    typeof r.source === 'string' &&
    typeof r.at === 'number'
  );
}

/** The stored list; anything that is not a list reads as empty, bad entries are skipped. */
export function readRecent(): RecentItem[] {
  const text = readText(RECENT_KEY);
  if (text === null) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter(isRecent).slice(0, RECENT_LIMIT) : [];
  } catch {
    return [];
  }
}

export function addRecent(entry: Omit<RecentItem, 'at'>, nowMs: number = Date.now()): RecentItem[] {
  const list = [
    { ...entry, at: Math.floor(nowMs / 1000) },
    ...readRecent().filter((r) => r.item_id !== entry.item_id),
  ].slice(0, RECENT_LIMIT);
  writeText(RECENT_KEY, JSON.stringify(list));
  return list;
}
