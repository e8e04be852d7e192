// The quick-search page in Debian's chromium, its shell channel relayed to the bench program:
// every command goes out on standard output ("call <id> <cmd> <args>") and its answer comes
// back on standard input ({"id", "ok", "value"}). Per query: the last key event to the search
// leaving the page (the debounce), to its answer arriving, and to the frame after the list
// committed its hits. Prints "result <json>" at the end.
// Usage: node quick_bench.mjs <web folder> <dist folder> <queries.json>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [web, dist, queriesFile] = process.argv.slice(2);
const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');
const { serve } = await import(pathToFileURL(join(web, 'e2e', 'server.mjs')).href);
const queries = JSON.parse(readFileSync(queriesFile, 'utf8'));

const pending = new Map();
let next = 1;
createInterface({ input: process.stdin }).on('line', (line) => {
  const a = JSON.parse(line);
  pending.get(a.id)?.({ ok: a.ok, value: a.value });
  pending.delete(a.id);
});

const server = await serve(dist);
const browser = await chromium.launch({
  executablePath: process.env.TAVO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const context = await browser.newContext({ viewport: { width: 680, height: 336 }, locale: 'en-US' });
const page = await context.newPage();
await page.exposeFunction('__bridge', (cmd, args) =>
  new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    process.stdout.write(`call ${id} ${cmd} ${args}\n`);
  }));
await page.addInitScript(() => {
  window.__t = { sent: new Map(), replied: new Map(), key: 0 };
  window.addEventListener('keydown', (e) => { window.__t.key = e.timeStamp; }, true);
  window.webkit = {
    messageHandlers: {
      sorvanta: {
        postMessage(text) {
          const m = JSON.parse(text);
          if (m.kind !== 'invoke') return;
          const search = m.cmd === 'rpc' && m.args?.body?.type === 'search';
          if (search) window.__t.sent.set(m.args.body.query, performance.now());
          window.__bridge(m.cmd, JSON.stringify(m.args ?? {})).then((r) => {
            if (search) window.__t.replied.set(m.args.body.query, performance.now());
            window.__sorvantaShell.reply(m.id, r.ok, r.value);
          });
        },
      },
    },
  };
});
await page.goto(`${server.origin}/index.html?view=quick`);
const field = page.locator('input').first();
await field.waitFor();
await field.focus();

const samples = [];
let missed = 0;
for (const q of queries) {
  await page.evaluate((query) => {
    window.__measure = new Promise((resolve) => {
      const give = () => {
        const sent = window.__t.sent.get(query);
        const replied = window.__t.replied.get(query);
        const key = window.__t.key;
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const painted = performance.now();
            resolve({ total: painted - key, debounce: sent - key, bridge: replied - sent, render: painted - replied });
          }));
      };
      const obs = new MutationObserver(() => {
        if (!window.__t.replied.has(query) || !document.querySelector('[data-testid=hit]')) return;
        obs.disconnect();
        give();
      });
      obs.observe(document.body, { childList: true, subtree: true, characterData: true });
      setTimeout(() => { obs.disconnect(); resolve(null); }, 5000);
    });
  }, q);
  await page.keyboard.type(q);
  const s = await page.evaluate(() => window.__measure);
  if (s) samples.push(s);
  else missed++;
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('[data-testid=hit]') && document.querySelector('input').value === '');
}
await browser.close();
await server.close();
process.stdout.write(`result ${JSON.stringify({ samples, missed })}\n`);
process.exit(0);
