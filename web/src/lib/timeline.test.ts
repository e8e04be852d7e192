import { describe, expect, it } from 'vitest';
import { groupByDay, shownEntries, timelineRequest, widerRange, type TimelineEntry } from './timeline';

const entry = (id: number, iso: string, event: 'created' | 'modified' = 'modified', title = `File ${id}`): TimelineEntry => ({
  item: { item_id: id, title, uri: `file:///x/${id}`, kind: 'txt', source: 'fs' },
  event,
  at: new Date(iso).getTime() / 1000,
});

describe('timeline', () => {
  it('filters by change and title, newest first', () => {
    const list = [
      entry(1, '2026-03-01T10:00:00', 'created', 'Budget'),
      entry(2, '2026-03-02T10:00:00', 'modified', 'budget v2'),
      entry(3, '2026-03-03T10:00:00', 'created', 'Notes'),
    ];
    expect(shownEntries(list, 'all', '  BUDGET ').map((e) => e.item.item_id)).toEqual([2, 1]);
    expect(shownEntries(list, 'created', '').map((e) => e.item.item_id)).toEqual([3, 1]);
  });

  it('groups by local day and counts days across a clock change (TZ=Europe/Berlin)', () => {
    // 2026-03-29 has 23 hours in Berlin; 2026-10-25 has 25.
    const spring = groupByDay(
      shownEntries([entry(1, '2026-03-30T09:00:00'), entry(2, '2026-03-29T23:30:00'), entry(3, '2026-03-29T00:10:00'), entry(4, '2026-03-28T12:00:00')], 'all', ''),
      new Date('2026-03-30T09:30:00'),
    );
    expect(spring.map((g) => [g.day, g.daysAgo, g.entries.length])).toEqual([
      ['2026-03-30', 0, 1],
      ['2026-03-29', 1, 2],
      ['2026-03-28', 2, 1],
    ]);
    const autumn = groupByDay([entry(1, '2026-10-25T23:59:00')], new Date('2026-10-26T00:01:00'));
    expect(autumn[0].daysAgo).toBe(1);
  });

  it.each([
    [1, 7],
    [7, 30],
    [30, 90],
    [90, null],
  ] as const)('range %d widens to %j', (r, want) => {
    expect(widerRange(r)).toBe(want);
  });

  it('requests the range back from now with the source filter', () => {
    expect(timelineRequest(7, "bookmark", 1_000_000_500)).toEqual({
      type: 'timeline', from: 1_000_000 - 7 * 86400, to: 1_000_000, filters: { sources: ['bookmark'] }, limit: 500,
    });
    expect(timelineRequest(1, 'all', 0).filters).toEqual({});
  });
});
