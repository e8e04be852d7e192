// The Playwright cases. Each gets a fresh page with the fake shell installed.
import assert from 'node:assert/strict';

export const tests = [
  {
    name: 'each view builds its root offline',
    async run({ page, origin, shot }) {
      for (const view of ['main', 'quick', 'settings']) {
        await page.goto(`${origin}/?view=${view}`);
        const root = await page.locator('[data-root]').getAttribute('data-root');
        assert.equal(root, view);
      }
      await shot('boot');
    },
  },
];
