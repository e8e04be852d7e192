// Playwright cases of the preview pane, folders, settings and onboarding, against the scripted
// world of world.mjs.
import assert from 'node:assert/strict';
import { calls, HOME, pauseNoEarlierThan, rpcs, world } from './world.mjs';

const T0 = new Date('2026-06-10T15:00:00');

// Moves the page clock in 10 ms steps until pred holds; returns the page time spent.
async function stepUntil(page, pred, limit = 2000, step = 10) {
  const start = await page.evaluate(() => Date.now());
  for (let spent = 0; spent <= limit; spent += step) {
    if (await page.evaluate(pred)) return (await page.evaluate(() => Date.now())) - start;
    await page.clock.runFor(step);
  }
  throw new Error(`not within ${limit} ms: ${pred}`);
}

async function start(page, origin, path, options) {
  await page.clock.install({ time: T0 });
  await world(page, options);
  await page.goto(`${origin}/${path}`);
  await pauseNoEarlierThan(page, new Date(T0.getTime() + 2000));
}

export const tests = [
  {
    name: 'preview: the hit\'s own section, similar files 250 ms after a level-2 outline, tag confirmed',
    async run({ page, origin, shot }) {
      await start(page, origin, '?view=main', {});
      await page.locator('input').first().fill('report');
      await stepUntil(page, () => !!document.querySelector('[data-testid=section-text]'));
      // hit 1 names section 1 ("Findings"); no title holds the query
      const reads = await rpcs(page, 'read');
      assert.deepEqual(reads.map((r) => [r.level, r.section]), [['outline', null], ['section', 1]]);
      assert.match(await page.locator('[data-testid=section-text]').innerText(), /^Revenue grew 12%/);
      const outlineAt = await page.evaluate(() => window.__fake.calls.find((c) => c.args?.body?.level === 'outline').at);
      await stepUntil(page, () => window.__fake.calls.some((c) => c.args?.body?.type === 'similar'));
      const similarAt = await page.evaluate(() => window.__fake.calls.find((c) => c.args?.body?.type === 'similar').at);
      assert.ok(similarAt - outlineAt >= 250 && similarAt - outlineAt <= 270, `similar after ${similarAt - outlineAt} ms`);
      assert.deepEqual((await rpcs(page, 'similar'))[0], { type: 'similar', item_id: 1, limit: 6 });
      await page.locator('[data-testid=similar] button').first().waitFor();
      assert.match(await page.locator('[data-testid=preview-meta]').innerText(), /PDF · 12 页 · 2026 年 6 月 9 日修改/);
      await page.getByRole('button', { name: '确认标签「Q2」' }).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=tag] [aria-label^="确认"]').length === 0);
      assert.deepEqual((await rpcs(page, 'confirm_tag'))[0], { type: 'confirm_tag', item_id: 1, name: 'Q2' });
      await shot('search-preview-zh');
      // a waiting hit previews without any read
      const before = (await rpcs(page, 'read')).length;
      await page.locator('[data-testid=hit]').nth(4).click();
      await page.locator('[data-testid=preview-waiting]').waitFor();
      await page.clock.runFor(500);
      assert.equal((await rpcs(page, 'read')).length, before);
      // a folder previews its listing; an entry without an item id cannot be opened
      await page.locator('[data-testid=hit]').nth(3).click();
      await page.locator('[data-testid=listing]').waitFor();
      assert.match(await page.locator('[data-testid=listing]').innerText(), /3 项[\s\S]*2025[\s\S]*summary\.pdf/);
      assert.equal(await page.locator('[data-testid=listing] button').nth(2).isDisabled(), true);
    },
  },
  {
    name: 'search: recent items are picked for preview, opened with Enter and moved to the front',
    async run({ page, origin }) {
      await start(page, origin, '?view=main', {});
      await page.locator('[data-testid=recent-item]').first().waitFor();
      assert.match(await page.locator('[data-testid=recent]').innerText(), /2 小时前[\s\S]*昨天/);
      await page.locator('input').first().press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.deepEqual((await calls(page, 'open_item'))[0], { itemId: 3, reveal: false });
      const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('sorvanta.recent')).map((r) => r.item_id));
      assert.deepEqual(recent, [3, 1]);
      await page.locator('[data-testid=recent-item]').nth(1).click();
      await page.locator('[data-testid=preview-title]').waitFor();
      assert.equal(await page.locator('[data-testid=preview-title]').innerText(), 'Quarterly report 2026 Q2.pdf');
      // the shell's preview request (Quick Look here) shows that item the same way
      await page.evaluate(() => window.__fake.emit('sorvanta:preview', { itemId: 3 }));
      await page.waitForFunction(() => document.querySelector('[data-testid=preview-title]')?.textContent === 'Reporting guidelines');
    },
  },
  {
    name: 'folders: choosing selected folders counts one change, saving waits for the new roots',
    async run({ page, origin, shot }) {
      await start(page, origin, '?view=main&restore=1', {});
      await page.evaluate(() => {
        let tries = 0;
        window.__fake.on('rpc:get_roots', () => {
          const w = window.__world;
          const roots = w.pendingRoots && ++tries > 2 ? w.pendingRoots : ['/home/ann'];
          return { type: 'roots', roots, home: '/home/ann', editable: true, reason: null, candidates: [
            { path: '/home/ann/Documents', name: 'Documents', count: 1200 }, { path: '/home/ann/Desktop', name: 'Desktop' }] };
        });
      });
      await page.getByRole('tab', { name: '目录' }).click();
      await page.getByRole('radio', { name: /选定的文件夹/ }).check();
      assert.match(await page.locator('[data-testid=roots-bar]').innerText(), /有 1 项未保存的更改。/);
      await page.getByRole('checkbox', { name: 'Desktop' }).uncheck();
      assert.match(await page.locator('[data-testid=roots-bar]').innerText(), /有 2 项未保存的更改。/);
      await page.getByRole('button', { name: '添加文件夹…' }).click();
      await page.locator('[data-testid=others]').getByText('/media/ann/Backup · 连接时索引').waitFor();
      assert.match(await page.locator('[data-testid=others]').innerText(), /Backup[\s\S]*新加入[\s\S]*\/media\/ann\/Backup · 连接时索引/);
      await shot('folders-changed-zh');
      await page.getByRole('button', { name: '保存并重启服务' }).click();
      assert.deepEqual((await rpcs(page, 'set_roots'))[0].roots, [`${HOME}/Documents`, '/media/ann/Backup']);
      assert.match(await page.locator('[data-testid=roots-message]').innerText(), /已保存，正在按新目录重新整理索引/);
      await stepUntil(page, () => /已生效/.test(document.querySelector('[data-testid=roots-message]')?.textContent ?? ''), 3000);
      // 300 ms, then 500 ms per try; the third answer carries the new roots
      assert.equal((await rpcs(page, 'get_roots')).length, 4);
      await shot('folders-done-zh');
    },
  },
  {
    name: 'folders: a service that comes back with the old roots ends in the time-out',
    async run({ page, origin }) {
      await start(page, origin, '?view=main&restore=1', {});
      await page.getByRole('tab', { name: '目录' }).click();
      await page.getByRole('radio', { name: /选定的文件夹/ }).check();
      await page.getByRole('button', { name: '保存并重启服务' }).click();
      await stepUntil(page, () => /没有按时重启/.test(document.querySelector('[data-testid=roots-message]')?.textContent ?? ''), 32000, 250);
      assert.equal((await rpcs(page, 'get_roots')).length, 61);
      const ended = await page.evaluate(() => Date.now());
      assert.ok(ended - T0.getTime() >= 29800, `gave up after ${ended - T0.getTime()} ms`);
    },
  },
  {
    name: 'settings: three mode changes within 600 ms send one save; leaving the inline panel saves at once',
    async run({ page, origin, shot }) {
      await start(page, origin, '?view=settings&section=general', {});
      await page.getByRole('radio', { name: /尽快/ }).waitFor();
      for (const name of [/尽快/, /节能/, /均衡/]) {
        await page.getByRole('radio', { name }).check();
        await page.clock.runFor(100);
      }
      await page.clock.runFor(400);
      assert.equal((await rpcs(page, 'set_settings')).length, 0);
      await page.clock.runFor(200);
      const saves = await rpcs(page, 'set_settings');
      assert.equal(saves.length, 1);
      assert.deepEqual(saves[0].settings, { bookmark_fetch: true, sensitive: [`${HOME}/Finance`], sensitive_mode: 'outline', mode: 'balanced', model: 'e5-small' });
      await page.getByRole('radio', { name: /节能/ }).check();
      assert.equal((await rpcs(page, 'set_settings')).length, 1);
      await shot('settings-general-zh');
      // the inline panel in the main window: a change then another tab 100 ms later
      await page.addInitScript(() => window.__fake.on('open_settings', () => { throw { code: 'internal', message: 'no window' }; }));
      await page.goto(`${origin}/?view=main`);
      await page.getByRole('tab', { name: '时间线' }).waitFor();
      await page.keyboard.press('Control+,');
      await page.getByRole('radio', { name: /尽快/ }).check();
      await page.clock.runFor(100);
      await page.getByRole('tab', { name: '时间线' }).click();
      const inline = await rpcs(page, 'set_settings');
      assert.equal(inline.length, 1, 'saved when the panel closed');
      assert.equal(inline[0].settings.mode, 'aggressive');
    },
  },
  {
    name: 'settings: a record that may not change disables its controls and names the reason',
    async run({ page, origin }) {
      await page.clock.install({ time: T0 });
      await world(page, {});
      await page.addInitScript(() => {
        window.__fake.on('rpc:get_settings', () => ({ type: 'settings', editable: false, reason: 'TAVO_MODE 已设置', settings: { bookmark_fetch: false, sensitive: [], sensitive_mode: 'deny', mode: 'eco', model: 'e5-small' } }));
      });
      await page.goto(`${origin}/?view=settings&section=privacy`);
      await page.getByText('TAVO_MODE 已设置').waitFor();
      assert.equal(await page.getByRole('switch', { name: '抓取书签网页' }).isDisabled(), true);
      assert.equal(await page.getByRole('radio', { name: /完全不给/ }).isChecked(), true);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('sorvanta:settings-section', { detail: 'general' })));
      await page.locator('[data-testid=section-general]').waitFor();
      assert.equal(await page.getByRole('radio', { name: /节能/ }).isDisabled(), true);
      assert.equal(await page.getByRole('switch', { name: '开机时自动启动' }).isDisabled(), false);
    },
  },
  {
    name: 'settings: model download progress, low-memory advice and the switch back to standard',
    locale: 'en-US',
    async run({ page, origin, shot }) {
      await start(page, origin, '?view=settings&section=model', {
        memory: 8,
        settings: { bookmark_fetch: true, sensitive: [], sensitive_mode: 'outline', mode: 'balanced', model: 'bge-m3' },
        embedder: { model_id: null, available: false, configured: 'bge-m3', download: { state: 'downloading', done: 300 * 1048576, total: 600 * 1048576 } },
      });
      await page.locator('[data-testid=model-download]').waitFor();
      assert.match(await page.locator('[data-testid=model-download]').innerText(), /Downloading the semantic model\s*50%\s*（300 MB \/ 600 MB）/);
      assert.match(await page.locator('[data-testid=low-memory]').innerText(), /This computer has 8 GB of memory/);
      const polls = (await rpcs(page, 'status')).length;
      await page.clock.runFor(3000);
      assert.ok((await rpcs(page, 'status')).length >= polls + 3, 'polls every second while downloading');
      await shot('settings-model-en');
      await page.getByRole('radio', { name: /Standard/ }).check();
      assert.match(await page.locator('[data-testid=model-confirm]').innerText(), /Switching back to Standard/);
      await page.getByRole('radio', { name: /Enhanced/ }).check();
      assert.equal(await page.locator('[data-testid=model-confirm]').count(), 0);
      await page.getByRole('radio', { name: /Standard/ }).check();
      await page.getByRole('button', { name: 'Switch', exact: true }).click();
      await page.locator('[data-testid=model-notice]').waitFor();
      const saves = await rpcs(page, 'set_settings');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].settings.model, 'e5-small');
    },
  },
  {
    name: 'settings: Claude card for an old copy, connect refused while Claude runs; update found, install fails',
    locale: 'en-US',
    async run({ page, origin, shot }) {
      await start(page, origin, '?view=settings&section=claude', { claude: 'other' });
      await page.evaluate(() => window.__fake.on('connect_claude', () => { throw { code: 'claude_running', message: 'Claude Desktop 正在运行' }; }));
      await page.locator('[data-testid=claude-card]').waitFor();
      const card = await page.locator('[data-testid=claude-card]').innerText();
      assert.match(card, /points to another copy of Sorvanta[\s\S]*Only this line changes\./);
      assert.equal(await page.locator('[data-testid=entry-line]').innerText(), `+ "sorvanta": { "command": "/opt/Sorvanta/it's/sorvanta", "args": ["--mcp"] }`);
      assert.match(await page.locator('[data-testid=section-claude]').innerText(), /-- '\/opt\/Sorvanta\/it'\\''s\/sorvanta' --mcp/);
      assert.deepEqual(JSON.parse(await page.locator('[data-testid=mcp-config]').innerText()), { mcpServers: { sorvanta: { command: "/opt/Sorvanta/it's/sorvanta", args: ['--mcp'] } } });
      await shot('settings-claude-en');
      await page.getByRole('button', { name: 'Update Config' }).click();
      await page.getByRole('alert').waitFor();
      assert.equal(await page.getByRole('alert').innerText(), "Quit Claude Desktop (Ctrl+Q) first, then connect: while it's running it writes its old settings back and undoes this change");
      await page.getByRole('tab', { name: 'Updates' }).click();
      await page.evaluate(() => window.__fake.on('install_update', () => { throw { code: 'update_install_failed', message: 'signature mismatch' }; }));
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.locator('[data-testid=update-available]').waitFor();
      assert.match(await page.locator('[data-testid=update-available]').innerText(), /New version 1\.1\.0[\s\S]*Faster search\.\nFixes for the timeline\./);
      await page.getByRole('button', { name: 'Install and restart' }).click();
      await page.getByRole('alert').waitFor();
      assert.equal(await page.getByRole('alert').innerText(), "Couldn't install the update (signature mismatch)");
      assert.deepEqual(await calls(page, 'check_update'), [{ dry: true }, { dry: false }]);
    },
  },
  {
    name: 'onboarding: resumes at the stored step, asks for the model once, finishes into the main shell',
    async run({ page, origin, shot }) {
      await page.clock.install({ time: T0 });
      await world(page, { onboarded: false, embedder: { model_id: null, available: false, configured: 'e5-small' } });
      await page.addInitScript(() => {
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem('tavo.onboarding.step', '2');
        }
        let asked = false;
        window.__fake.on('rpc:download_model', () => { asked = true; return { type: 'ok' }; });
        const base = window.__fake;
        base.on('rpc:status', () => ({ type: 'status', daemon: 'ready', levels: { l0: { done: 10, total: 10 }, l1: { done: 0, total: 0 } }, scheduler: { state: 'running' },
          embedder: { available: false, configured: 'e5-small', download: asked ? { state: 'downloading', done: 65 * 1048576, total: 130 * 1048576 } : null } }));
      });
      await page.goto(`${origin}/?view=main`);
      await pauseNoEarlierThan(page, new Date(T0.getTime() + 2000));
      await page.locator('[data-testid=onboarding][data-step="2"]').waitFor();
      await page.clock.runFor(5000);
      assert.equal((await rpcs(page, 'download_model')).length, 1);
      await stepUntil(page, () => /65 \/ 130 MB · 50%/.test(document.querySelector('[data-testid=model-card]')?.textContent ?? ''));
      await shot('onboarding-model-zh');
      await page.getByRole('button', { name: '暂时跳过' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('tavo.onboarding.step')), '3');
      await page.getByRole('button', { name: '跳过' }).click();
      await page.getByText('索引已就绪').waitFor();
      await page.getByRole('button', { name: '开始搜索' }).click();
      await page.getByRole('tab', { name: '搜索' }).waitFor();
      assert.equal((await calls(page, 'finish_onboarding')).length, 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('tavo.onboarding.step')), null);
      // a stored step that is not 1 to 4 starts at welcome; here the disk step is passed over
      await page.evaluate(() => {
        localStorage.setItem('tavo.onboarding.step', '7');
        window.__fake.on('onboarding_status', () => false);
      });
      await page.reload();
      await page.locator('[data-testid=onboarding][data-step="0"]').waitFor();
      await page.getByRole('button', { name: '开始设置' }).click();
      await page.locator('[data-testid=onboarding][data-step="2"]').waitFor();
      assert.equal(await page.getByRole('img', { name: '第 3 步，共 5 步' }).count(), 1);
    },
  },
  {
    name: 'onboarding on macOS: the disk step waits for access, Skip moves on without it',
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    async run({ page, origin, shot }) {
      await page.clock.install({ time: T0 });
      await world(page, { onboarded: false });
      await page.addInitScript(() => {
        localStorage.setItem('tavo.onboarding.step', '1');
        window.__granted = false;
        window.__fake.on('full_disk_access_status', () => {
          if (window.__granted) return true;
          throw { code: 'internal', message: 'no answer' };
        });
      });
      await page.goto(`${origin}/?view=main`);
      await pauseNoEarlierThan(page, new Date(T0.getTime() + 2000));
      await page.locator('[data-testid=onboarding][data-step="1"]').waitFor();
      const next = page.getByRole('button', { name: '继续' });
      assert.equal(await next.isDisabled(), true);
      assert.match(await page.locator('[data-testid=onboarding]').innerText(), /系统设置 › 隐私与安全性 › 完全磁盘访问权限/);
      await shot('onboarding-disk-mac-zh');
      await page.evaluate(() => { window.__granted = true; });
      const waited = await stepUntil(page, () => !document.querySelector('[data-testid=onboarding-next]')?.disabled, 2000);
      assert.ok(waited <= 1500, `enabled after ${waited} ms`);
      assert.match(await page.locator('[data-testid=disk-state]').innerText(), /已授权/);
      await page.getByRole('button', { name: '上一步' }).click();
      await page.getByRole('button', { name: '开始设置' }).click();
      await page.getByRole('button', { name: '跳过' }).click();
      await page.locator('[data-testid=onboarding][data-step="2"]').waitFor();
    },
  },
  {
    name: 'status: a service without disk access restarts once per window when the app has it',
    async run({ page, origin }) {
      await page.clock.install({ time: T0 });
      await world(page, {});
      await page.addInitScript(() => {
        const f = window.__fake;
        f.on('rpc:status', () => ({ type: 'status', daemon: 'ready', full_disk_access: false, levels: { l0: { done: 5, total: 5 } }, scheduler: { state: 'running' } }));
      });
      await page.goto(`${origin}/?view=main&restore=1`);
      await pauseNoEarlierThan(page, new Date(T0.getTime() + 2000));
      await page.getByRole('tab', { name: '状态' }).click();
      await page.locator('[data-testid=disk-note]').waitFor();
      await page.clock.runFor(16000);
      assert.ok((await rpcs(page, 'status')).length >= 4);
      assert.equal((await calls(page, 'full_disk_access_status')).length, 1);
      assert.equal((await calls(page, 'restart_daemon')).length, 1);
      await page.locator('[data-testid=disk-note] button').click();
      assert.equal((await calls(page, 'open_full_disk_access_settings')).length, 1);
    },
  },
];
