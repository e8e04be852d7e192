import { describe, expect, it } from 'vitest';
import { driveName, indexedCounts, levelCell } from './status';

describe('status page', () => {
  it.each([
    [{ done: 0, total: 0 }, null, { kind: 'done' }],
    [{ done: 5, total: 5 }, null, { kind: 'done' }],
    [{ done: 0, total: 10 }, { done: 3, total: 10 }, { kind: 'waiting' }],
    [{ done: 0, total: 10 }, { done: 10, total: 10 }, { kind: 'bar', percent: 0 }],
    [{ done: 2, total: 3 }, { done: 1, total: 10 }, { kind: 'bar', percent: 66 }],
    [undefined, undefined, { kind: 'done' }],
  ])('level %j after %j is %j', (level, before, want) => {
    expect(levelCell(level, before)).toEqual(want);
  });

  it('never counts fewer than no files', () => {
    expect(indexedCounts(100, 30, 20)).toEqual({ files: 50, folders: 20, bookmarks: 30 });
    expect(indexedCounts(10, 30, undefined)).toEqual({ files: 0, folders: undefined, bookmarks: 30 });
  });
});

describe('drive names', () => {
  it.each([
    ['/Volumes/Backup/x', 'Backup'],
    ['/media/ann/Backup', 'Backup'],
    ['/run/media/ann/USB stick/a', 'USB stick'],
    ['/mnt/disk', 'disk'],
    ['/home/ann', null],
    ['/media/ann', null],
  ])('%s → %s', (root, want) => expect(driveName(root)).toBe(want));
});
