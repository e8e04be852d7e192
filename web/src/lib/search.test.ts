import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { addRecent, buildFilters, readRecent, RECENT_KEY } from './search';

describe('search filters', () => {
  const at = (iso: string) => new Date(iso).getTime();

  it.each([
    ['all', {}],
    ['fs', { sources: ['fs'], exclude_kinds: ['folder'] }],
    ['folder', { kinds: ['folder'] }],
    ['bookmark', { sources: ['bookmark'] }],
  ] as const)('kind %s sends %j', (kind, members) => {
    expect(buildFilters(kind, 'any', 0)).toEqual({ time: null, ...members });
  });

  it.each([
    ['d7', 7],
    ['d30', 30],
    ['d90', 90],
    ['y1', 365],
  ] as const)('%s reaches back %d days of 86400 s', (time, days) => {
    const now = 1_800_000_000_500;
    expect(buildFilters('all', time, now).time).toEqual([1_800_000_000 - days * 86400, 1_800_000_060]);
  });

  it('today starts at local midnight, also on a day a clock change shortens or lengthens', () => {
    // The test runs with TZ=Europe/Berlin (see package.json): clocks go forward on
    // 2026-03-29 and back on 2026-10-25.
    expect(new Date(at('2026-03-29T12:00:00Z')).getTimezoneOffset()).toBe(-120);
    const spring = buildFilters('all', 'today', at('2026-03-29T13:00:00Z')).time!;
    expect(spring[0]).toBe(at('2026-03-28T23:00:00Z') / 1000);
    expect(spring[1]).toBe(at('2026-03-29T13:01:00Z') / 1000);
    const autumn = buildFilters('all', 'today', at('2026-10-25T14:00:00Z')).time!;
    expect(autumn[0]).toBe(at('2026-10-24T22:00:00Z') / 1000);
  });
});

describe('recent items', () => {
  const data = new Map<string, string>();
  beforeEach(() => {
    data.clear();
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    };
  });
  afterEach(() => {
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });

  const entry = (id: number) => ({ item_id: id, title: `t${id}`, uri: `file:///x/${id}`, source: 'fs' });

  it('keeps at most 8, newest first, one per item; reopening moves to the front', () => {
    for (let i = 1; i <= 10; i++) addRecent(entry(i), i * 1000);
    expect(readRecent().map((r) => r.item_id)).toEqual([10, 9, 8, 7, 6, 5, 4, 3]);
    addRecent(entry(5), 99_000);
    const list = readRecent();
    expect(list.map((r) => r.item_id)).toEqual([5, 10, 9, 8, 7, 6, 4, 3]);
    expect(list[0].at).toBe(99);
  });

  it.each(['not json', '{"a":1}', '42', 'null'])('stored %j reads as empty', (text) => {
    data.set(RECENT_KEY, text);
    expect(readRecent()).toEqual([]);
  });

  it('skips entries of the wrong shape', () => {
    data.set(RECENT_KEY, JSON.stringify([entry(1), { item_id: '2' }, null, { ...entry(3), at: 5 }]));
    expect(readRecent().map((r) => r.item_id)).toEqual([3]);
  });
});
