import { describe, expect, it } from 'vitest';
import { abbreviateHome, browserOf, clockTime, dayKey, groupNumber, level1Percent, locationText, relativeTime } from './display';
import { TEXTS } from '../i18n/texts';

const at = (n: string) => `Bookmark · ${n}`;

describe('display rules', () => {
  it.each([
    ['file:///Users/ann/a/b/c/x.txt', 'fs', '~/a/b/c'],
    ['file:///Users/ann/a/b/c/d/x.txt', 'fs', '~/…/b/c/d'],
    ['file:///home/ann/Documents/Work/2024/Q3/x.txt', 'fs', '~/…/Work/2024/Q3'],
    ['file:///root/x.txt', 'fs', '~'],
    ['file:///rootless/x.txt', 'fs', '/rootless'],
    ['file:///srv/a/b/c/d/x', 'fs', '/…/b/c/d'],
    ['https://example.com/page', 'fs', 'Bookmark · example.com'],
    ['https://example.com/page', 'bookmark', 'Bookmark · example.com'],
    ['file:///home/ann/%FF/x', 'fs', '~/\uFFFD'],
  ])('location of %j (%s) is %j', (uri, source, want) => {
    expect(locationText(uri, source, at)).toBe(want);
  });

  it.each([
    ['/home/ann/.config/google-chrome/Default/Bookmarks', 'Chrome · Default'],
    ['/home/ann/.config/microsoft-edge/Profile 1/Bookmarks', 'Edge · Profile 1'],
    ['/Users/a/Library/Application Support/Google/Chrome/Default/Bookmarks', 'Chrome · Default'],
    ['/Users/a/Library/Safari/Bookmarks.plist', 'Safari'],
    ['/tmp/other', '/tmp/other'],
  ])('browser of %j is %j', (path, want) => {
    expect(browserOf(path)).toBe(want);
  });

  it('abbreviates only a whole home folder', () => {
    expect(abbreviateHome('/home/ann')).toBe('~');
    expect(abbreviateHome('/homes/ann')).toBe('/homes/ann');
    expect(abbreviateHome('/Users/ann/x')).toBe('~/x');
  });

  it('formats numbers, clock times and day keys', () => {
    expect(groupNumber(1234)).toBe('1,234');
    expect(groupNumber(12345678)).toBe('12,345,678');
    const d = new Date(2026, 2, 5, 7, 4);
    expect(clockTime(d)).toBe('07:04');
    expect(dayKey(d)).toBe('2026-03-05');
  });

  it.each([
    [{ l0: { done: 10, total: 10 }, l1: { done: 5, total: 10 } }, 50],
    [{ l0: { done: 10, total: 10 }, l1: { done: 899, total: 1000 } }, 89],
    [{ l0: { done: 10, total: 10 }, l1: { done: 9, total: 10 } }, null],
    [{ l0: { done: 0, total: 0 }, l1: { done: 1, total: 10 } }, null],
    [{ l0: { done: 1, total: 1 }, l1: { done: 0, total: 0 } }, null],
    [undefined, null],
  ])('level-1 percentage of %j is %j', (levels, want) => {
    expect(level1Percent(levels ? { levels } : null)).toBe(want);
  });
});

describe('relative time of recent items', () => {
  const en = TEXTS.en.day;
  const s = (iso: string) => new Date(iso).getTime() / 1000;
  it.each([
    ['2026-06-10T14:30:00', '2026-06-10T15:00:00', 'Just now'],
    ['2026-06-10T10:00:00', '2026-06-10T15:00:00', '5h ago'],
    ['2026-06-09T10:00:00', '2026-06-10T15:00:00', 'Yesterday'],
    ['2026-06-09T16:00:00', '2026-06-10T15:00:00', '23h ago'],
    ['2026-06-08T23:00:00', '2026-06-10T15:00:00', 'Jun 8'],
    // 2026-03-29 is 23 hours long in Berlin (the tests run with TZ=Europe/Berlin)
    ['2026-03-29T00:30:00', '2026-03-30T00:10:00', '22h ago'],
    ['2026-03-29T00:30:00', '2026-03-30T02:00:00', 'Yesterday'],
    ['2026-06-10T16:00:00', '2026-06-10T15:00:00', 'Just now'],
  ])('opened %s, now %s: %s', (at, now, want) => {
    expect(relativeTime(s(at), new Date(now), en)).toBe(want);
  });
});
