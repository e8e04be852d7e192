import { describe, expect, it } from 'vitest';
import { TEXTS } from './texts';
import { LINUX_OVERLAY, overlay } from './linux';
import { systemLanguage, textsFor } from './language';

import { KEYS } from './keys.fixture';

type Node = Record<string, unknown>;

/** Every leaf with its dotted key; lists count one key per element. */
function leaves(t: unknown, prefix = ''): [string, unknown][] {
  if (typeof t !== 'object' || t === null) return [[prefix, t]];
  return Object.entries(t as Node).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

const monday = new Date(2026, 0, 5);
// Arguments each formatter is called with: what the views pass.
const ARGS: Record<string, unknown[][]> = {
  'day.long': [[monday]],
  'day.short': [[monday]],
  'day.hoursAgo': [[0], [1], [5]],
  'shell.localOnly': [['1,234']],
  'shell.indexing': [[42]],
  'search.count': [[1, false], [2, false], [50, true]],
  'search.countShort': [[1, false], [50, true]],
  'search.ms': [[7]],
  'search.moreCopies': [[1], [3]],
  'search.bookmarkAt': [['example.com']],
  'search.noResults': [['report']],
  'search.noResultsBody': [['Last 7 days', '1,234'], [null, '3']],
  'search.back': [[1, false], [50, true]],
  'preview.restricted': [['sensitive folder']],
  'preview.restrictedError': [['sensitive folder']],
  'preview.listingCount': [[1], [1234]],
  'preview.listingTruncated': [[200, 1234]],
  'preview.otherCopies': [[1], [2]],
  'preview.pages': [[1], [12]],
  'preview.modified': [[monday]],
  'tags.confirm': [['work']],
  'tags.remove': [['work']],
  'timeline.range': [[1], [7]],
  'timeline.empty': [[1], [30]],
  'timeline.widen': [[7]],
  'timeline.total': [['1,234']],
  'timeline.groupCount': [[1], [2]],
  'status.since': [['08:05']],
  'status.filesAndBookmarks': [['70', '30']],
  'status.filesFoldersBookmarks': [['50', '20', '30']],
  'status.files': [['1,200']],
  'status.entries': [['300']],
  'status.external': [['Backup']],
  'status.groups': [[1], [3]],
  'status.unavailable': [[null], ['no model file']],
  'status.switching': [['增强模型', '1,000', '2,000', 50]],
  'roots.items': [[1], [1234]],
  'roots.unsaved': [[1], [2]],
  'settings.languageSystem': [['中文']],
  'prefs.version': [['1.0.2']],
  'prefs.saveFailed': [['Something went wrong']],
  'model.ready': [['multilingual-e5-small@v1']],
  'model.intro': [[130], [600]],
  'model.failed': [['timeout'], ['']],
  'model.lowMemory': [[8]],
  'update.current': [['1.0.2']],
  'update.available': [['1.1.0']],
  'onboarding.steps': [[1, 5]],
  'onboarding.indexing': [[42]],
  'claudeSetup.backup': [['~/Library/claude.json.bak']],
};

function outputs(t: unknown): [string, string][] {
  return leaves(t).flatMap(([k, v]): [string, string][] => {
    if (typeof v !== 'function') return [[k, v as string]];
    return (ARGS[k] ?? []).map((args) => [k, (v as (...a: unknown[]) => string)(...args)]);
  });
}

describe('text table', () => {
  const zh = leaves(TEXTS.zh);
  const en = leaves(TEXTS.en);
  const expected = Object.entries(KEYS).flatMap(([group, keys]) => keys.split(' ').map((k) => `${group}.${k}`));

  it('both columns hold exactly the keys the views use, with the same kinds of entry', () => {
    expect(new Set(expected).size).toBe(expected.length);
    expect(zh.map(([k]) => k).sort()).toEqual([...expected].sort());
    expect(en.map(([k]) => k).sort()).toEqual([...expected].sort());
    const enKinds = new Map(en.map(([k, v]) => [k, typeof v]));
    for (const [k, v] of zh) expect(typeof v, k).toBe(enKinds.get(k));
  });

  it('every formatter runs in both languages and gives finished text', () => {
    for (const col of [zh, en]) {
      for (const [k, v] of col) {
        if (typeof v === 'function') expect(ARGS[k], `arguments for ${k}`).toBeDefined();
        else expect(typeof v, k).toBe('string');
      }
    }
    for (const lang of ['zh', 'en'] as const) {
      for (const [k, text] of outputs(TEXTS[lang])) {
        expect(typeof text, k).toBe('string');
        expect(text, k).not.toMatch(/undefined|NaN|\[object|\{n\}/);
      }
    }
  });

  it.each([
    ['zh', 0, '刚刚'],
    ['zh', 3, '3 小时前'],
    ['en', 0.5, 'Just now'],
    ['en', 5, '5h ago'],
  ] as const)('%s day.hoursAgo(%d) is %j', (lang, n, want) => {
    expect(TEXTS[lang].day.hoursAgo(n)).toBe(want);
  });

  it('formats days in both languages', () => {
    const monday = new Date(2026, 0, 5);
    expect(TEXTS.zh.day.long(monday)).toBe('1月5日 星期一');
    expect(TEXTS.zh.day.short(monday)).toBe('1月5日');
    expect(TEXTS.en.day.long(monday)).toBe('Monday, Jan 5');
    expect(TEXTS.en.day.short(monday)).toBe('Jan 5');
    expect(TEXTS.zh.day.long(new Date(2026, 0, 4))).toBe('1月4日 星期日');
  });

  it('the Linux overlay replaces only keys the table has, with the same kind of entry', () => {
    for (const lang of ['zh', 'en'] as const) {
      const kinds = new Map(leaves(TEXTS[lang]).map(([k, v]) => [k, typeof v]));
      for (const [k, v] of leaves(LINUX_OVERLAY[lang])) {
        expect(kinds.has(k), k).toBe(true);
        expect(typeof v, k).toBe(kinds.get(k));
      }
    }
    const merged = overlay({ a: 'x', b: { c: 'y' } }, { a: 'z', b: { d: 'w' }, e: 'v' });
    expect(merged).toEqual({ a: 'z', b: { c: 'y' } });
  });

  it('no text the Linux build shows names macOS things; the Mac build keeps its own', () => {
    for (const lang of ['zh', 'en'] as const) {
      for (const [k, text] of outputs(textsFor(lang, false))) {
        expect(text, `${lang} ${k}`).not.toMatch(/⌘|⌥|Finder|\bMac\b|macOS|System Settings|系统设置|Dock|程序坞/);
      }
    }
    expect(textsFor('en', true).preview.reveal).toBe('Show in Finder');
    expect(textsFor('zh', false).preview.reveal).toBe('在文件管理器中显示');
  });

  it.each([
    [['zh-Hant-TW', 'en'], undefined, 'zh'],
    [['en-GB', 'zh-CN'], undefined, 'en'],
    [[], 'zh-CN', 'zh'],
    [undefined, 'fr', 'en'],
    [['ZH-cn'], undefined, 'en'],
  ] as const)('system languages %j / %j give %s', (langs, single, want) => {
    expect(systemLanguage(langs as readonly string[] | undefined, single)).toBe(want);
  });
});

describe('counts and plurals', () => {
  it.each([
    ['zh', 1, false, '1 条结果'],
    ['zh', 50, true, '50+ 条结果'],
    ['en', 1, false, '1 result'],
    ['en', 2, false, '2 results'],
    ['en', 0, false, '0 results'],
    ['en', 50, true, '50+ results'],
  ] as const)('%s search.count(%d, full %s) is %j', (lang, n, full, want) => {
    expect(TEXTS[lang].search.count(n, full)).toBe(want);
  });

  it('no-results body names the range only when one is set', () => {
    expect(TEXTS.en.search.noResultsBody('Last 7 days', '1,234')).toBe(
      'Searched 1,234 items changed in the last 7 days. Try any time, fewer words, or describe what the file is about.',
    );
    expect(TEXTS.zh.search.noResultsBody(null, '3')).toBe('已在 3 项中查找。可以减少关键词，或描述文件讲的内容。');
  });
});
