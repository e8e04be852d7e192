import { afterEach, describe, expect, it } from 'vitest';
import { readObject, readText, writeText } from './storage';
import { readPreference } from '../i18n/language';

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

const g = globalThis as { localStorage?: unknown };
afterEach(() => {
  delete g.localStorage;
});

describe('guarded web storage', () => {
  it.each([
    ['not json', null],
    ['[1,2]', null],
    ['42', null],
    ['null', null],
    ['{"page":"timeline"}', { page: 'timeline' }],
    ['{"q":"' + 'x'.repeat(1_000_000) + '"}', { q: 'x'.repeat(1_000_000) }],
  ])('stored %j reads as %j', (text, want) => {
    const s = new MemoryStorage();
    s.setItem('k', text);
    g.localStorage = s;
    expect(readObject('k')).toEqual(want);
  });

  it('a storage that throws behaves as empty', () => {
    g.localStorage = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('full');
      },
      removeItem() {
        throw new Error('denied');
      },
    };
    expect(readText('tavo.locale')).toBeNull();
    expect(() => writeText('tavo.locale', 'en')).not.toThrow();
    expect(readPreference()).toBe('system');
  });

  it.each([
    ['zh', 'zh'],
    ['en', 'en'],
    ['EN', 'system'],
    ['"en"', 'system'],
  ])('locale %j is preference %j', (v, want) => {
    const s = new MemoryStorage();
    s.setItem('tavo.locale', v);
    g.localStorage = s;
    expect(readPreference()).toBe(want);
  });
});
