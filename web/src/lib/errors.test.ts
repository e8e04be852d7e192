import { describe, expect, it } from 'vitest';
import { TEXTS } from '../i18n/texts';
import { errorText, unexpectedReply } from './errors';

describe('error text rule', () => {
  it.each([
    ['en', { code: 'not_found', message: 'No such file' }, "This file can't be found. It may have been moved or deleted. (No such file)"],
    ['en', { code: 'not_ready', message: 'daemon 正在启动' }, 'The indexing service is still starting. Try again in a moment.'],
    ['zh', { code: 'not_ready', message: 'whatever' }, '索引服务还在启动，请稍后再试。'],
    ['en', { code: 'daemon_unavailable', message: '连接被拒绝' }, "Can't reach the indexing service"],
    ['zh', { code: 'daemon_unavailable', message: '连接被拒绝' }, '连不上索引服务 (连接被拒绝)'],
    ['en', { code: 'no_such_code', message: 'raw text' }, 'raw text'],
    ['en', { code: 'internal', message: '' }, 'Something went wrong'],
    ['en', { code: 'toString', message: 'proto' }, 'proto'],
    ['zh', unexpectedReply('ok'), '出了点问题 (意外的响应 ok)'],
    ['en', 'plain failure', 'plain failure'],
    ['en', { code: 'internal' }, '{"code":"internal"}'],
    ['en', { code: 7, message: 'x' }, '{"code":7,"message":"x"}'],
    ['en', null, 'null'],
    ['en', undefined, 'undefined'],
    ['en', new Error('boom'), 'boom'],
  ] as const)('%s %j reads %j', (lang, err, want) => {
    expect(errorText(err, TEXTS[lang])).toBe(want);
  });

  it('survives values that cannot be serialised', () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(errorText(loop, TEXTS.en)).toBe('[object Object]');
  });
});
