import { describe, expect, it } from 'vitest';
import { percentDecode, uriFolder, uriPath } from './uri';

describe('file URI decoding', () => {
  it.each([
    ['file:///home/ann/a%20b.txt', '/home/ann/a b.txt'],
    ['file:///home/ann/%E6%8A%A5%E5%91%8A.pdf', '/home/ann/报告.pdf'],
    ['file:///home/ann/%ZZ.txt', '/home/ann/%ZZ.txt'],
    ['file:///home/ann/%FF.txt', '/home/ann/\uFFFD.txt'],
    ['file:///home/ann/x%E6%8A', '/home/ann/x\uFFFD'],
    ['file:///home/ann/50%', '/home/ann/50%'],
    ['https://example.com/a%20b', 'https://example.com/a%20b'],
    ['not a url', 'not a url'],
  ])('path of %j is %j', (uri, want) => {
    expect(uriPath(uri)).toBe(want);
  });

  it.each([
    ['file:///home/ann/a/b.txt', '/home/ann/a'],
    ['file:///b.txt', '/'],
    ['https://example.com:8080/x/y', 'example.com:8080'],
    ['::bad', '::bad'],
  ])('folder of %j is %j', (uri, want) => {
    expect(uriFolder(uri)).toBe(want);
  });

  it('keeps non-escapes as UTF-8', () => {
    expect(percentDecode('报%20告')).toBe('报 告');
  });
});
