import { describe, expect, it } from 'vitest';
import { TEXTS } from './texts';
import { LINUX_OVERLAY, overlay } from './linux';
import { systemLanguage, textsFor } from './language';

type Node = Record<string, unknown>;

function leaves(t: unknown, prefix = ''): [string, unknown][] {
  if (typeof t !== 'object' || t === null || Array.isArray(t)) return [[prefix, t]];
  return Object.entries(t as Node).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

function sample(fn: Function): unknown[] {
  // Formatters take numbers, a date or a text; each is called with what its name suggests.
  const samples: unknown[][] = [[0], [1], [2], [1234], [new Date(2026, 0, 5)], ['1,234']];
  return samples.map((args) => {
    try {
      return fn(...args);
    } catch (e) {
      return e;
    }
  });
}

describe('text table', () => {
  const zh = leaves(TEXTS.zh);
  const en = leaves(TEXTS.en);

  it('both columns hold the same keys and the same kinds of entry', () => {
    expect(zh.map(([k]) => k)).toEqual(en.map(([k]) => k));
    for (const [[k, a], [, b]] of zh.map((e, i) => [e, en[i]] as const)) {
      expect(typeof a, k).toBe(typeof b);
    }
  });

  it('every formatter returns text in both languages', () => {
    for (const col of [zh, en]) {
      for (const [k, v] of col) {
        if (typeof v !== 'function') continue;
        const out = sample(v).filter((r) => typeof r === 'string');
        expect(out.length, k).toBeGreaterThan(0);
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

  it('the Linux overlay replaces only keys the table has', () => {
    for (const lang of ['zh', 'en'] as const) {
      const keys = new Set(leaves(TEXTS[lang]).map(([k]) => k));
      for (const [k] of leaves(LINUX_OVERLAY[lang])) expect(keys.has(k), k).toBe(true);
    }
    const merged = overlay({ a: 'x', b: { c: 'y' } }, { a: 'z', b: { d: 'w' }, e: 'v' });
    expect(merged).toEqual({ a: 'z', b: { c: 'y' } });
  });

  it('no text the Linux build shows names macOS things', () => {
    for (const lang of ['zh', 'en'] as const) {
      for (const [k, v] of leaves(textsFor(lang, false))) {
        const texts = typeof v === 'function' ? sample(v) : [v].flat();
        for (const text of texts.filter((x) => typeof x === 'string') as string[]) {
          expect(text, `${lang} ${k}`).not.toMatch(/⌘|⌥|Finder|\bMac\b|macOS|System Settings|系统设置|Dock/);
        }
      }
    }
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
