import { describe, expect, it } from 'vitest';
import { TEXTS } from '../i18n/texts';
import { chooseSection, hitFromRecent, metaLine, sectionBody } from './preview';

const sections = [
  { index: 0, title: 'Intro', level: 1, first_line: '' },
  { index: 1, title: 'Late Fees', level: 2, first_line: '' },
  { index: 2, title: 'Appendix', level: 1, first_line: '' },
];

describe('preview sections', () => {
  it.each([
    [2, 'late fees', 2],
    [9, 'late fees', 1],
    [null, 'the fees', 1],
    [null, 'nothing here', null],
    [undefined, '(', null],
  ])('hit section %j with query %j opens %j', (hitSection, query, want) => {
    expect(chooseSection(sections, hitSection, query)?.index ?? null).toBe(want);
  });

  it.each([
    ['Late Fees', '## Late Fees\n\n  body', 'body'],
    ['Late Fees', 'Late Fees\nbody', 'body'],
    ['Late Fees', '####### Late Fees\nbody', '####### Late Fees\nbody'],
    ['Late Fees', 'Other\nbody', 'Other\nbody'],
    ['Late Fees', '# Late Fees', ''],
  ])('section %j text %j reads %j', (title, text, want) => expect(sectionBody(title, text)).toBe(want));
});

describe('preview meta line and recent items', () => {
  const at = new Date(2026, 0, 5).getTime() / 1000;
  it.each([
    ['zh', { kind: 'pdf', source: 'fs', pages: 12, modified_at: at }, 'PDF · 12 页 · 2026 年 1 月 5 日修改'],
    ['en', { kind: 'pdf', source: 'fs', pages: 1, modified_at: at }, 'PDF · 1 page · Modified Jan 5, 2026'],
    ['en', { kind: 'docx', source: 'fs', pages: 3, modified_at: at }, 'Document · 3 pages · Modified Jan 5, 2026'],
    ['en', { kind: 'html', source: 'bookmark', modified_at: at }, 'Web page · Modified Jan 5, 2026'],
    ['zh', { kind: 'rtf', source: 'fs', modified_at: at }, 'RTF · 2026 年 1 月 5 日修改'],
    ['en', { kind: 'toString', source: 'fs', modified_at: at }, 'TOSTRING · Modified Jan 5, 2026'],
  ] as const)('%s %j', (lang, item, want) => expect(metaLine(item, TEXTS[lang])).toBe(want));

  it('a recent item becomes a hit with the kind from its title', () => {
    const h = hitFromRecent({ item_id: 3, title: 'a.b.pdf', uri: 'file:///x', source: 'fs', at: 5 });
    expect(h).toMatchObject({ item_id: 3, uris: ['file:///x'], kind: 'pdf', modified_at: 5, index_level: 2, matched: 'name', snippet: '' });
    expect(hitFromRecent({ item_id: 4, title: 'README', uri: '', source: 'fs', at: 0 }).kind).toBe('');
  });
});
