// Display rules shared by the pages: numbers, clock and day keys, locations, browsers, the
// level-1 percentage.
import { uriFolder } from './uri';

const grouped = new Intl.NumberFormat('en-US');

/** 12,345 in both languages. */
export function groupNumber(n: number): string {
  return grouped.format(n);
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local HH:MM, 24-hour. */
export function clockTime(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Local YYYY-MM-DD. */
export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** The home folder as "~": /Users/{name} (macOS), /home/{name} and /root (Linux). */
export function abbreviateHome(path: string): string {
  const m = /^(\/Users\/[^/]+|\/home\/[^/]+|\/root)(\/|$)/.exec(path);
  return m ? '~' + path.slice(m[1].length) : path;
}

/**
 * Where a hit lives: the bookmark form for bookmarks and web addresses, else the folder with
 * the home abbreviated and long paths cut to the first part and the last three.
 */
export function locationText(
  uri: string,
  source: string,
  bookmarkAt: (where: string) => string,
): string {
  const folder = uriFolder(uri);
  if (source === 'bookmark' || !folder.startsWith('/')) return bookmarkAt(folder);
  const short = abbreviateHome(folder);
  const parts = short.split('/');
  if (parts.length <= 4) return short;
  return `${parts[0]}/…/${parts.slice(-3).join('/')}`;
}

/** The browser and profile of a bookmark source path. */
export function browserOf(sourcePath: string): string {
  const parts = sourcePath.split('/');
  const after = (name: string) => {
    const i = parts.indexOf(name);
    return i >= 0 ? parts[i + 1] ?? '' : null;
  };
  for (const [dir, label] of [
    ['Chrome', 'Chrome'],
    ['google-chrome', 'Chrome'],
    ['Microsoft Edge', 'Edge'],
    ['microsoft-edge', 'Edge'],
  ] as const) {
    const profile = after(dir);
    if (profile !== null) return `${label} · ${profile}`;
  }
  if (parts.includes('Safari')) return 'Safari';
  return sourcePath;
}

interface LevelCounts {
  total?: number;
  done?: number;
}

/** The indexing percentage of a status report, or null when there is none to show. */
export function level1Percent(status: {
  levels?: { l0?: LevelCounts; l1?: LevelCounts } | null;
} | null): number | null {
  const l0 = status?.levels?.l0?.total ?? 0;
  const l1 = status?.levels?.l1;
  const total = l1?.total ?? 0;
  if (!(l0 > 0 && total > 0)) return null;
  const ratio = (l1?.done ?? 0) / total;
  return ratio < 0.9 ? Math.floor(ratio * 100) : null;
}

/**
 * When a recent item was opened: whole hours under a day, "yesterday" for the previous local
 * calendar date, else the short date. Yesterday is found from the calendar, not now − 24 h, so
 * a 23- or 25-hour day around a clock change still reads right.
 */
export function relativeTime(
  atSeconds: number,
  now: Date,
  day: { hoursAgo(n: number): string; yesterday: string; short(d: Date): string },
): string {
  const at = new Date(atSeconds * 1000);
  const hours = Math.floor((now.getTime() - at.getTime()) / 3_600_000);
  if (hours < 24) return day.hoursAgo(Math.max(0, hours));
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(at) === dayKey(y)) return day.yesterday;
  return day.short(at);
}
