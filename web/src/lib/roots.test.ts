import { describe, expect, it } from 'vitest';
import {
  addFolder, asRootsReply, changeCount, chooseSelected, initialChoice, isCloud, isDrive, isNew,
  lastComponent, removeOther, rootsChanged, selection, toggle, type RootsReply,
} from './roots';

const HOME = '/home/ann';
const reply = (roots: string[]): RootsReply => ({
  roots,
  home: HOME,
  candidates: [
    { path: `${HOME}/Documents`, name: 'Documents', count: 1200 },
    { path: `${HOME}/Desktop`, name: 'Desktop' },
  ],
  editable: true,
  reason: null,
});

describe('folder change counts', () => {
  it('whole home → selected ticks every candidate and counts one change; unticking adds one', () => {
    const r = reply([HOME]);
    let c = initialChoice(r);
    expect(changeCount(r, c)).toBe(0);
    c = chooseSelected(r, c);
    expect(c.ticked).toEqual([`${HOME}/Documents`, `${HOME}/Desktop`]);
    expect(changeCount(r, c)).toBe(1);
    c = toggle(c, `${HOME}/Desktop`);
    expect(changeCount(r, c)).toBe(2);
    expect(selection(r, c)).toEqual([`${HOME}/Documents`]);
    expect(changeCount(r, initialChoice(r))).toBe(0);
  });

  it.each([
    ['adding a drive to whole home', [HOME], (r: RootsReply, c: ReturnType<typeof initialChoice>) => addFolder(r, c, '/media/ann/Backup'), 1, [HOME, '/media/ann/Backup']],
    ['removing a stored other location', [HOME, '/srv/data'], (_r: RootsReply, c: ReturnType<typeof initialChoice>) => removeOther(c, '/srv/data'), 1, [HOME]],
    ['selected → whole home keeps the other location', [`${HOME}/Documents`, '/srv/data'], (_r: RootsReply, c: ReturnType<typeof initialChoice>) => ({ ...c, wholeHome: true }), 1, [HOME, '/srv/data']],
    ['ticking a second candidate', [`${HOME}/Documents`], (_r: RootsReply, c: ReturnType<typeof initialChoice>) => toggle(c, `${HOME}/Desktop`), 1, [`${HOME}/Documents`, `${HOME}/Desktop`]],
    ['choosing a candidate through the picker ticks it without listing it', [`${HOME}/Desktop`], (r: RootsReply, c: ReturnType<typeof initialChoice>) => addFolder(r, c, `${HOME}/Documents`), 1, [`${HOME}/Documents`, `${HOME}/Desktop`]],
  ])('%s', (_name, roots, change, count, saved) => {
    const r = reply(roots);
    const c = change(r, initialChoice(r));
    expect(changeCount(r, c)).toBe(count);
    expect(selection(r, c)).toEqual(saved);
  });

  it('selected with nothing ticked saves nothing (the page refuses to save it)', () => {
    const r = reply([`${HOME}/Desktop`]);
    const c = toggle(initialChoice(r), `${HOME}/Desktop`);
    expect(selection(r, c)).toEqual([]);
    expect(changeCount(r, c)).toBe(1);
  });
});

describe('folder rows', () => {
  it('marks as new only ticked paths the stored home does not already cover', () => {
    const r = reply([HOME]);
    const c = addFolder(r, initialChoice(r), '/media/ann/Backup');
    expect(isNew(r, c, '/media/ann/Backup')).toBe(true);
    const sel = chooseSelected(r, initialChoice(r));
    expect(isNew(r, sel, `${HOME}/Documents`)).toBe(false);
    const r2 = reply([`${HOME}/Desktop`]);
    expect(isNew(r2, toggle(initialChoice(r2), `${HOME}/Documents`), `${HOME}/Documents`)).toBe(true);
    expect(isNew(r2, initialChoice(r2), `${HOME}/Desktop`)).toBe(false);
  });

  it.each([
    ['/Volumes/Backup/photos', true],
    ['/media/ann/Backup', true],
    ['/run/media/ann/USB', true],
    ['/mnt/disk', true],
    ['/home/ann/media', false],
    ['/media', false],
  ])('drive %s: %s', (p, want) => expect(isDrive(p)).toBe(want));

  it.each([
    ['/Users/ann/Library/CloudStorage/Dropbox', true],
    ['/Users/ann/Library/Mobile Documents/com~apple~CloudDocs', true],
    ['/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/x', true],
    ['/Users/ann/Library/Mobile Documents/com~apple~CloudDocsX', false],
    ['/home/ann/Cloud', false],
  ])('cloud %s: %s', (p, want) => expect(isCloud(p)).toBe(want));

  it.each([
    ['/srv/data/', 'data'],
    ['/srv/data', 'data'],
    ['/', '/'],
  ])('last component of %s is %s', (p, want) => expect(lastComponent(p)).toBe(want));
});

describe('restart detection and bad replies', () => {
  it.each([
    [[HOME], [HOME], false],
    [[HOME], [], false],
    [[HOME], [`${HOME}/Documents`], true],
    [[HOME, '/a'], ['/a', HOME], false],
    [[HOME], [HOME, '/a'], true],
  ])('%j → %j changed: %s', (a, b, want) => expect(rootsChanged(a, b)).toBe(want));

  it('reads members of the wrong type as empty and refuses a reply without home', () => {
    expect(asRootsReply({ type: 'roots' })).toBeNull();
    expect(asRootsReply('x')).toBeNull();
    const r = asRootsReply({ home: HOME, roots: 'x', candidates: [null, { path: 1 }, { path: '/a' }], editable: 'no' })!;
    expect(r.roots).toEqual([]);
    expect(r.candidates).toEqual([{ path: '/a', name: '/a', count: undefined }]);
    expect(r.editable).toBe(true);
  });
});
