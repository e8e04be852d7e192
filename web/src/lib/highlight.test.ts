import { describe, expect, it } from 'vitest';
import { highlight, markingTerms, queryTerms } from './highlight';

const marked = (text: string, q: string) =>
  highlight(text, q)
    .filter((s) => s.mark)
    .map((s) => s.text);

describe('query highlighter', () => {
  it.each([
    ['the report', 'The annual report', ['report']],
    ['the', 'the cat and the hat', ['the', 'the']],
    ['late fees', 'Late  fees due', ['Late  fees']],
    ['「净 30 天」', '付款条件：净 30 天', ['净 30 天']],
    ['q3 budget', 'Budget for Q3 only', ['Budget', 'Q3']],
    ['"net 30" terms', 'terms: net 30', ['terms', 'net 30']],
  ])('query %j in %j marks %j', (q, text, want) => {
    expect(marked(text, q)).toEqual(want);
  });

  it('splits words first, then phrases', () => {
    expect(queryTerms('a “b c” d 「e」')).toEqual(['a', 'd', 'b c', 'e']);
    expect(markingTerms('of the')).toEqual(['of', 'the']);
  });

  it('keeps the text whole: segments join back to it', () => {
    const text = 'Report (final) [v2] \\ report';
    expect(highlight(text, 'report').map((s) => s.text).join('')).toBe(text);
  });

  it.each([
    ['(', 'a (b) c', ['(']],
    ['[', 'x [y', ['[']],
    ['\\', 'a\\b', ['\\']],
    ['a.b', 'axb a.b', ['a.b']],
    ['.*', 'abc', []],
    ['"', 'say "hi"', ['"', '"']],
    ['「', 'x 「 y', ['「']],
    ['(a+)+$', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', []],
  ])('hostile query %j never throws and matches literally', (q, text, want) => {
    expect(marked(text, q)).toEqual(want);
  });

  it('bounds long queries and many terms', () => {
    const q = 'x'.repeat(10_000);
    expect(() => highlight('xxxx', q)).not.toThrow();
    const many = Array.from({ length: 500 }, (_, i) => `w${i}`).join(' ');
    const start = performance.now();
    highlight('w1 '.repeat(20_000), many);
    expect(performance.now() - start).toBeLessThan(2000);
    expect(highlight('', 'x')).toEqual([]);
    expect(highlight('abc', '')).toEqual([{ text: 'abc', mark: false }]);
  });
});
