// Playwright tests of the built page against the fake shell (bridge.js), in Debian's chromium.
// Usage: node e2e/run.mjs <dist folder> <screenshot folder>
// Prints one line per test and "N passed, N failed"; exits non-zero on any failure.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serve } from './server.mjs';
import { tests as searchTests } from './cases.mjs';
import { tests as pageTests } from './pages.mjs';
import { tests as tourTests } from './tour.mjs';

const tests = [...searchTests, ...pageTests, ...tourTests];

const [dist, shots] = process.argv.slice(2);
if (!dist || !shots) {
  console.error('usage: run.mjs <dist> <screenshots>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const bridge = readFileSync(new URL('./bridge.js', import.meta.url), 'utf8');
const server = await serve(dist);
// launch() gives chromium a new empty profile of its own; each test gets its own context.
const browser = await chromium.launch({
  executablePath: process.env.TAVO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
}).catch((e) => {
  console.error(`cannot start chromium: ${e.message}`);
  process.exit(1);
});

let passed = 0;
let failed = 0;
const only = process.env.TAVO_E2E_ONLY;
for (const t of tests) {
  if (only && !t.name.includes(only)) continue;
  // The main and settings windows open at 880 × 580, the quick-search window at 680 × 336.
  const context = await browser.newContext({
    viewport: t.viewport ?? { width: 880, height: 580 },
    locale: t.locale ?? 'zh-CN',
    ...(t.userAgent ? { userAgent: t.userAgent } : {}),
  });
  const page = await context.newPage();
  const foreign = [];
  const problems = [];
  await page.addInitScript(bridge);
  // Any request outside the page's own assets fails, and is a test failure.
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + '/')) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  const started = Date.now();
  try {
    await t.run({ page, origin: server.origin, shot: (name) => page.screenshot({ path: join(shots, `${name}.png`) }) });
    if (foreign.length) throw new Error(`requests outside the page: ${foreign.join(', ')}`);
    const real = problems.filter((p) => !p.includes('Failed to load resource'));
    if (real.length) throw new Error(real.join('\n'));
    passed++;
    console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${t.name}: ${e.stack ?? e}`);
  } finally {
    await page.close();
    await context.close();
  }
}
await browser.close();
await server.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
