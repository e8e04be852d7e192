// The Playwright cases. Each gets a fresh context with the fake shell (bridge.js) installed.
import assert from 'node:assert/strict';
import { pauseNoEarlierThan } from './world.mjs';

const STATUS = {
  type: 'status', daemon: 'ready', pid: 1,
  levels: { l0: { done: 1234, total: 1234 }, l1: { done: 1234, total: 1234 }, l2: { done: 0, total: 0 }, l3: { done: 0, total: 0 } },
  scheduler: { state: 'running' }, embedder: {},
};

const hit = (id, title, extra = {}) => ({
  item_id: id, title, uris: [`file:///home/ann/Documents/Work/2024/Q3/${encodeURIComponent(title)}`],
  kind: 'pdf', source: 'fs', modified_at: 1_780_000_000, snippet: `the ${title} snippet about report`,
  restricted: false, index_level: 2, partial: false, name_only: false, cloud_only: false, size: 1,
  score: 1, matched: 'text', ...extra,
});

// Scripted shell: onboarded, a healthy service, searches answered from `hits`.
async function script(page, { hits = [], searchDelay = 0 } = {}) {
  await page.addInitScript(({ hits, searchDelay, STATUS }) => {
    const f = window.__fake;
    f.on('onboarding_status', () => true);
    f.on('rpc:status', () => STATUS);
    f.on('rpc:warm', () => ({ type: 'ok' }));
    f.on('rpc:search', (args) => {
      const reply = { type: 'search', hits: hits.slice(0, args.body.limit), ms: 7 };
      return searchDelay ? { delay: searchDelay, value: reply } : reply;
    });
    f.on('rpc:read', (args) => args.body.level === 'outline'
      ? { type: 'read', item: { index_level: 2 }, content: { level: 'outline', sections: [
          { index: 0, title: 'Intro', level: 1, first_line: 'x' },
          { index: 1, title: 'Report findings', level: 2, first_line: 'y' }] }, restricted: false }
      : { type: 'read', content: { level: 'section', title: 'Report findings', text: '# Report findings\n\n<b>not bold</b> the report body' } });
    f.on('rpc:similar', () => ({ type: 'similar', hits: [] }));
  }, { hits, searchDelay, STATUS });
}

async function open(page, origin, query = '', opts = {}) {
  await page.clock.install({ time: new Date('2026-06-10T15:00:00') });
  // The answers must be scripted before the page's first call: they go in as an init script.
  await script(page, opts);
  await page.goto(`${origin}/${query}`);
  // From here on the page's time moves only when a case runs the clock.
  await pauseNoEarlierThan(page, new Date('2026-06-10T15:00:02'));
}

// Moves the page's clock in 10 ms steps until pred holds in the page; returns the page time
// spent. Steps (rather than one long jump) let React run the effects that start the timers.
async function stepUntil(page, pred, limit = 1000) {
  const start = await page.evaluate(() => Date.now());
  for (let spent = 0; spent <= limit; spent += 10) {
    if (await page.evaluate(pred)) return (await page.evaluate(() => Date.now())) - start;
    await page.clock.runFor(10);
  }
  throw new Error(`not within ${limit} ms: ${pred}`);
}
const searchSent = () => window.__fake.calls.some((c) => c.cmd === 'rpc' && c.args.body.type === 'search');

const searches = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'rpc' && c.args.body.type === 'search').map((c) => c.args.body));

export const tests = [
  {
    name: 'each view builds its root offline',
    async run({ page, origin }) {
      for (const view of ['main', 'quick', 'settings']) {
        await page.goto(`${origin}/?view=${view}`);
        assert.equal(await page.locator('[data-root]').getAttribute('data-root'), view);
      }
    },
  },
  {
    name: 'search: one request 150 ms after typing, service text never becomes markup',
    async run({ page, origin, shot }) {
      const evil = '<img src=x onerror="window.__pwned=1">report';
      await open(page, origin, '?view=main', { hits: [hit(1, evil), hit(2, 'Quarterly report.pdf')] });
      await page.clock.runFor(50);
      await shot('search-empty-zh');
      const field = page.getByRole('combobox').or(page.locator('input[aria-label="搜索"]')).first();
      await field.focus();
      for (const ch of 'repor') {
        await page.keyboard.type(ch);
        await page.clock.runFor(40);
      }
      await page.keyboard.type('t');
      const waited = await stepUntil(page, searchSent);
      assert.ok(waited >= 150 && waited <= 160, `sent after ${waited} ms`);
      await page.clock.runFor(500);
      const sent = await searches(page);
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0], { type: 'search', query: 'report', filters: { time: null }, limit: 50 });
      await page.locator('[data-testid=hit]').first().waitFor();
      assert.equal(await page.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.match(await page.locator('[data-testid=hit]').first().innerText(), /<img src=x/);
      assert.equal(await page.locator('[data-testid=count]').innerText(), '2 条结果 · 7 毫秒');
      // the preview loads the outline and at once the section whose title holds the query
      await page.locator('[data-testid=section-text]').waitFor();
      assert.equal(await page.locator('[data-testid=section-text]').innerText(), '<b>not bold</b> the report body');
      assert.equal(await page.locator('[data-testid=preview] b').count(), 0);
      await shot('search-results-zh');
    },
  },
  {
    name: 'search: exact filters, spinner only after 200 ms, no results view',
    async run({ page, origin, shot }) {
      await open(page, origin, '?view=main', { hits: [], searchDelay: 400 });
      await page.locator('[data-testid=kind]').selectOption('fs');
      await page.locator('[data-testid=time]').selectOption('today');
      await page.locator('input').first().fill('budget');
      await stepUntil(page, searchSent);
      const [body] = await searches(page);
      const midnight = new Date('2026-06-10T00:00:00').getTime() / 1000;
      const now = new Date('2026-06-10T15:00:02').getTime() / 1000;
      assert.deepEqual(body.filters.sources, ['fs']);
      assert.deepEqual(body.filters.exclude_kinds, ['folder']);
      assert.equal(body.filters.time[0], midnight);
      assert.ok(body.filters.time[1] >= now + 60 && body.filters.time[1] <= now + 61);
      await stepUntil(page, () => !!document.querySelector('[data-testid=spinner]'));
      const spun = await page.evaluate(() => Date.now() - window.__fake.calls.find((c) => c.args?.body?.type === 'search').at);
      assert.ok(spun >= 200 && spun <= 210, `spinner after ${spun} ms`);
      await page.clock.runFor(300);
      await page.locator('[data-testid=none]').waitFor();
      assert.equal(await page.locator('[data-testid=spinner]').count(), 0);
      await shot('search-none-zh');
    },
  },
  {
    name: 'quick window: limit 12 after 120 ms, Enter opens then hides, Tab continues',
    viewport: { width: 680, height: 336 },
    async run({ page, origin, shot }) {
      const many = Array.from({ length: 20 }, (_, i) => hit(i + 1, `report ${i + 1}.pdf`));
      await open(page, origin, '?view=quick', { hits: many });
      await page.locator('input').fill('report');
      const waited = await stepUntil(page, searchSent);
      assert.ok(waited >= 120 && waited <= 130, `sent after ${waited} ms`);
      const [body] = await searches(page);
      assert.deepEqual(body, { type: 'search', query: 'report', filters: {}, limit: 12 });
      await page.locator('[data-testid=hit]').nth(11).waitFor();
      assert.equal(await page.locator('[data-testid=hit]').count(), 12);
      await shot('quick-en');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quick_hide'));
      const cmds = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd).filter((c) => c !== 'rpc'));
      assert.deepEqual(cmds.slice(-2), ['open_item', 'quick_hide']);
      const opened = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'open_item').args);
      assert.deepEqual(opened, { itemId: 2, reveal: false });
      const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('sorvanta.recent')));
      assert.equal(recent[0].item_id, 2);
      await page.keyboard.press('Tab');
      const cont = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'continue_in_window')?.args);
      assert.deepEqual(cont, { query: 'report' });
    },
    locale: 'en-US',
  },
  {
    name: 'restore=1 brings the query back; without it the stored state is ignored',
    async run({ page, origin }) {
      await open(page, origin, '?view=main&restore=1&q=report', { hits: [hit(1, 'report.pdf')] });
      assert.equal(await page.locator('input').first().inputValue(), 'report');
      await page.evaluate(() => localStorage.setItem('tavo.main.last', JSON.stringify({ page: 'search', q: 'stored' })));
      await page.goto(`${origin}/?view=main`);
      assert.equal(await page.locator('input').first().inputValue(), '');
      await page.goto(`${origin}/?view=main&restore=1`);
      assert.equal(await page.locator('input').first().inputValue(), 'stored');
    },
  },
  {
    name: 'stopped screen after the start fails',
    async run({ page, origin, shot }) {
      await page.clock.install({ time: new Date('2026-06-10T15:00:00') });
      await page.addInitScript(() => {
        const f = window.__fake;
        f.on('onboarding_status', () => true);
        f.on('rpc:status', () => { throw { code: 'daemon_unavailable', message: 'connect: 没有那个文件' }; });
        f.on('rpc', () => { throw { code: 'daemon_unavailable', message: 'down' }; });
        f.on('start_daemon', () => { throw { code: 'daemon_exited', message: 'exit 1' }; });
      });
      await page.goto(`${origin}/?view=main`);
      await page.locator('[data-testid=stopped]').waitFor();
      assert.match(await page.locator('[data-testid=stopped]').innerText(), /索引服务启动后立即退出了.*\(exit 1\)/s);
      assert.match(await page.locator('[data-testid=pill]').innerText(), /索引服务未运行/);
      await shot('stopped-zh');
    },
  },
  {
    name: 'a language chosen in one window reaches the other without a reload',
    async run({ page, origin, shot }) {
      await open(page, origin, '?view=main', { hits: [hit(1, 'Quarterly report.pdf')] });
      const other = await page.context().newPage();
      await other.goto(`${origin}/?view=quick`);
      await page.getByRole('tab', { name: '搜索' }).waitFor();
      await other.evaluate(() => localStorage.setItem('tavo.locale', 'en'));
      await page.getByRole('tab', { name: 'Search' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      await page.locator('input').first().fill('report');
      await stepUntil(page, () => document.querySelectorAll('[data-testid=hit]').length > 0);
      assert.equal(await page.locator('[data-testid=count]').innerText(), '1 result · 7 ms');
      await shot('search-results-en');
      await page.setViewportSize({ width: 640, height: 600 });
      await stepUntil(page, () => !document.querySelector('[data-testid=preview]'));
      assert.equal(await page.locator('[data-testid=count]').innerText(), '1');
      assert.equal(await page.locator('[data-testid=pill]').count(), 0);
      await shot('search-narrow-en');
      await page.locator('[data-testid=hit]').first().click();
      await page.locator('[data-testid=preview]').waitFor();
      assert.match(await page.locator('[data-testid=back-bar]').innerText(), /Results \(1\)[\s\S]*「report」· All · Any time/);
      await shot('search-narrow-preview-en');
      // the opened preview has the focus: Escape closes it and the field takes the focus back
      await page.waitForFunction(() => document.activeElement?.dataset?.testid === 'preview');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT');
      assert.equal(await page.locator('[data-testid=preview]').count(), 0);
      assert.equal(await page.locator('input').first().inputValue(), 'report');
      await other.close();
    },
  },
  {
    name: 'service gate: starts once, shows the start failure, its button starts again',
    async run({ page, origin, shot }) {
      await page.addInitScript(() => {
        const f = window.__fake;
        let up = false;
        let starts = 0;
        f.on('rpc:status', () => {
          if (up) return { type: 'status', daemon: 'ready', levels: {} };
          throw { code: 'daemon_unavailable', message: 'connect failed' };
        });
        f.on('start_daemon', () => {
          starts += 1;
          if (starts === 1) throw { code: 'daemon_exited', message: 'exit status 1' };
          up = true;
          return null;
        });
      });
      await page.goto(`${origin}/?view=settings&section=privacy`);
      await page.locator('[data-testid=gate-down]').waitFor();
      assert.match(await page.locator('[data-testid=gate-down]').innerText(), /索引服务没有运行[\s\S]*配置文件 config.toml[\s\S]*\(exit status 1\)/);
      const starts = () => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'start_daemon').length);
      assert.equal(await starts(), 1);
      await shot('gate-down-zh');
      await page.getByRole('button', { name: '启动服务' }).click();
      await page.locator('[data-testid=settings]').waitFor({ state: 'attached' });
      assert.equal(await page.locator('[data-testid=settings]').getAttribute('data-section'), 'privacy');
      assert.equal(await starts(), 2);
    },
  },
  {
    name: 'service gate: a not_ready answer counts as up',
    async run({ page, origin }) {
      await page.addInitScript(() => {
        window.__fake.on('rpc:status', () => { throw { code: 'not_ready', message: 'daemon 正在启动' }; });
      });
      await page.goto(`${origin}/?view=settings&section=bogus`);
      await page.locator('[data-testid=settings]').waitFor({ state: 'attached' });
      assert.equal(await page.locator('[data-testid=settings]').getAttribute('data-section'), 'general');
      assert.equal(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === 'start_daemon')), false);
    },
  },
  {
    name: 'timeline: request for the range, groups by day, Enter opens and remembers',
    async run({ page, origin, shot }) {
      const at = (iso) => new Date(iso).getTime() / 1000;
      const item = (id, title) => ({ item_id: id, title, uri: `file:///home/ann/Notes/${title}`, kind: 'md', source: 'fs', modified_at: 0, index_level: 2, name_only: false, cloud_only: false, size: 1, tags: [] });
      await page.addInitScript(({ entries }) => {
        const f = window.__fake;
        f.on('onboarding_status', () => true);
        f.on('rpc:status', () => ({ type: 'status', daemon: 'ready', levels: { l0: { done: 3, total: 3 }, l1: { done: 3, total: 3 } }, scheduler: { state: 'running' } }));
        f.on('rpc:warm', () => ({ type: 'ok' }));
        f.on('rpc:timeline', () => ({ type: 'timeline', entries }));
        localStorage.setItem('tavo.locale', 'en');
      }, { entries: [
        { item: item(1, 'plan.md'), event: 'created', at: at('2026-06-10T09:15:00') },
        { item: item(2, '<script>x</script>.md'), event: 'modified', at: at('2026-06-09T18:00:00') },
        { item: item(3, 'old.md'), event: 'modified', at: at('2026-06-05T08:00:00') },
      ] });
      await page.clock.install({ time: new Date('2026-06-10T15:00:00') });
      await page.goto(`${origin}/?view=main&restore=1`);
      await page.getByRole('tab', { name: 'Timeline' }).click();
      await page.locator('[data-testid=entry]').first().waitFor();
      const req = await page.evaluate(() => window.__fake.calls.find((c) => c.args?.body?.type === 'timeline').args.body);
      assert.equal(req.to - req.from, 7 * 86400);
      assert.deepEqual(req.filters, {});
      assert.equal(req.limit, 500);
      const text = await page.locator('[cmdk-list]').innerText();
      assert.match(text, /Today · Wednesday, Jun 10[\s\S]*1 item[\s\S]*Yesterday · Tuesday, Jun 9[\s\S]*<script>x<\/script>\.md[\s\S]*Friday, Jun 5/);
      assert.equal(await page.locator('[data-testid=total]').innerText(), '3 changes');
      await shot('timeline-en');
      await page.locator('[cmdk-list]').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'open_item'));
      const opened = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'open_item').args);
      assert.deepEqual(opened, { itemId: 2, reveal: false });
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('sorvanta.recent'))[0].item_id), 2);
      await page.getByRole('button', { name: 'Today' }).click();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.args?.body?.type === 'timeline').length === 2);
      const second = await page.evaluate(() => window.__fake.calls.filter((c) => c.args?.body?.type === 'timeline')[1].args.body);
      assert.equal(second.to - second.from, 86400);
    },
  },
  {
    name: 'status: summary, progress per source, pause then refresh',
    async run({ page, origin, shot }) {
      await page.addInitScript(() => {
        const f = window.__fake;
        let paused = false;
        f.on('onboarding_status', () => true);
        f.on('rpc:warm', () => ({ type: 'ok' }));
        f.on('rpc:status', () => ({
          type: 'status', daemon: 'ready', pid: 7, started_at: Math.floor(new Date('2026-06-10T08:05:00').getTime() / 1000),
          levels: { l0: { done: 1500, total: 1500 }, l1: { done: 600, total: 1000 }, l2: { done: 0, total: 1000 }, l3: { done: 0, total: 0 } },
          scheduler: paused ? { state: 'paused', reason: 'user' } : { state: 'running', reason: null },
          bookmarks: { items: 300 }, folders: 200, full_disk_access: null,
        }));
        f.on('rpc:sources', () => ({ type: 'sources', sources: [
          { id: 1, kind: 'fs', root: '/home/ann', offline: false, levels: { l0: { done: 1200, total: 1200 }, l1: { done: 600, total: 1000 }, l2: { done: 0, total: 1000 } } },
          { id: 2, kind: 'fs', root: '/media/ann/Backup', offline: true, levels: { l0: { done: 0, total: 0 }, l1: { done: 0, total: 0 }, l2: { done: 0, total: 0 } } },
          { id: 3, kind: 'bookmark', root: '/home/ann/.config/google-chrome/Default/Bookmarks', offline: false, levels: { l0: { done: 300, total: 300 }, l1: { done: 0, total: 300 }, l2: { done: 0, total: 300 } } },
        ] }));
        f.on('rpc:pause', () => { paused = true; return { type: 'ok' }; });
      });
      await page.goto(`${origin}/?view=main&restore=1`);
      await page.getByRole('tab', { name: '状态' }).click();
      await page.locator('[data-testid=sources]').waitFor();
      const summary = await page.locator('[data-testid=status-page]').innerText();
      assert.match(summary, /运行中[\s\S]*08:05 起 · 正在索引/);
      assert.match(await page.locator('[data-testid=indexed]').innerText(), /1,500[\s\S]*1,000 个文件 · 200 个文件夹 · 300 条书签/);
      const rows = await page.locator('[data-testid=sources] tbody tr').allInnerTexts();
      assert.match(rows[0], /~[\s\S]*1,200 个文件[\s\S]*60%[\s\S]*等待中/);
      assert.match(rows[1], /Backup（外接硬盘）[\s\S]*离线/);
      assert.match(rows[2], /Chrome · Default[\s\S]*300 条/);
      assert.match(await page.locator('header').innerText(), /正在索引 · 60%/);
      await shot('status-zh');
      await page.getByRole('button', { name: '暂停' }).click();
      await page.locator('[data-testid=reason]').waitFor();
      assert.match(await page.locator('[data-testid=status-page]').innerText(), /已暂停[\s\S]*你手动暂停了索引[\s\S]*立即继续/);
      const types = await page.evaluate(() => window.__fake.rpcTypes());
      const at = types.indexOf('pause');
      assert.ok(at >= 0 && types.slice(at + 1).includes('status'));
    },
  },
];
