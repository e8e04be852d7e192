import { describe, expect, it } from 'vitest';
import { TEXTS } from '../i18n/texts';
import { adviseStandard, asEmbedder, downloadPercent, failedText, isEnhanced, level1Done, megabytes, modelName, outage, percentOf, switchPercent } from './model';

describe('model figures', () => {
  it.each([
    [0, 0],
    [524287, 0],
    [524288, 1],
    [130 * 1048576, 130],
  ])('%d bytes are %d MB', (b, mb) => expect(megabytes(b)).toBe(mb));

  it('percentages never divide by zero and a switch stops at 100', () => {
    expect(downloadPercent({ state: 'downloading', done: 5, total: 0 })).toBe(500);
    expect(downloadPercent({ state: 'downloading', done: 1, total: 3 })).toBe(33);
    expect(percentOf(5, 0)).toBe(0);
    expect(percentOf(999, 1000)).toBe(99);
    expect(switchPercent({ from: 'a', to: 'b', done: 12, total: 10 })).toBe(100);
    expect(switchPercent({ from: 'a', to: 'b', done: 0, total: 0 })).toBe(0);
  });

  it.each([
    [8, 'bge-m3', true],
    [16, 'bge-m3', false],
    [0, 'bge-m3', false],
    [4, 'e5-small', false],
  ])('%d GiB with %s: advise the standard model %s', (gib, model, want) => expect(adviseStandard(gib, model)).toBe(want));

  it('a failed download reads by its kind, else by its message', () => {
    expect(failedText({ state: 'failed', done: 0, total: 0, error_kind: 'checksum' }, TEXTS.en)).toBe(
      'The downloaded file failed verification and was removed. Please try again.',
    );
    expect(failedText({ state: 'failed', done: 0, total: 0, error: 'timeout', error_kind: 'toString' }, TEXTS.zh)).toBe('下载失败：timeout');
    expect(failedText({ state: 'failed', done: 0, total: 0 }, TEXTS.zh)).toBe('下载失败：');
  });

  it('names the switch target, or shows an unknown id itself', () => {
    expect(modelName('bge-m3@v1', TEXTS.zh)).toBe('增强模型');
    expect(modelName('multilingual-e5-small@v1', TEXTS.en)).toBe('Standard model');
    expect(modelName('other@v9', TEXTS.en)).toBe('other@v9');
  });
});

describe('embedder record', () => {
  it('reads members of the wrong type as absent', () => {
    expect(asEmbedder({})).toBeNull();
    expect(asEmbedder(null)).toBeNull();
    const e = asEmbedder({ embedder: { available: 'yes', configured: 3, download: { state: 'downloading', done: -1, total: 'x' }, switch: { to: 7 } } })!;
    expect(e.available).toBe(false);
    expect(e.configured).toBe('');
    expect(e.download).toEqual({ state: 'downloading', done: 0, total: 0, error: null, error_kind: null });
    expect(e.switch).toBeNull();
  });
});

describe('outage counter and level-1 completion', () => {
  it('shows daemon_unavailable only from the fifth in a row, others at once', () => {
    let count = 0;
    const shown: boolean[] = [];
    for (let i = 0; i < 5; i++) {
      const r = outage(count, { code: 'daemon_unavailable', message: 'x' });
      count = r.count;
      shown.push(r.show);
    }
    expect(shown).toEqual([false, false, false, false, true]);
    expect(outage(0, { code: 'internal', message: 'x' }).show).toBe(true);
    expect(outage(0, 'not an object').show).toBe(true);
  });

  it.each([
    [{ levels: { l1: { done: 0, total: 0 } } }, 100],
    [{ levels: { l1: { done: 50, total: 200 } } }, 25],
    [{}, 100],
    [{ levels: { l1: { done: 'x', total: 10 } } }, 0],
  ])('%j is %d%% indexed', (s, p) => expect(level1Done(s)).toBe(p));
});

describe('model tier of the status page', () => {
  it.each([
    [{ embedder: { configured: 'bge-m3', model_id: 'multilingual-e5-small@v1' } }, true],
    [{ embedder: { configured: 'e5-small', model_id: 'bge-m3@v1' } }, false],
    [{ embedder: { model_id: 'bge-m3@v1' } }, true],
    [{ embedder: {} }, false],
    [{}, false],
  ])('%j enhanced: %s', (status, want) => expect(isEnhanced(asEmbedder(status))).toBe(want));
});
