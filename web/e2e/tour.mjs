// Screenshots of every page and state in both languages, at the windows' own sizes (main and
// settings 880 × 580, quick search 680 × 336, the narrow main window at its 640 × 420 minimum).
import { world } from './world.mjs';

const T0 = new Date('2026-06-10T15:00:00');
const MAIN = { width: 880, height: 580 };

async function tour(page, origin, shot, lang) {
  await page.clock.setFixedTime(T0);
  await world(page, {});
  await page.addInitScript((l) => localStorage.setItem('tavo.locale', l), lang);
  const go = async (path, wait) => {
    await page.goto(`${origin}/${path}`);
    await page.locator(wait).first().waitFor();
  };
  const type = async (text, wait) => {
    await page.locator('input').first().fill(text);
    await page.locator(wait).first().waitFor();
  };

  await go('?view=main', '[data-testid=recent-item]');
  await shot(`search-empty-${lang}`);
  await page.locator('[data-testid=recent-item]').first().click();
  await page.locator('[data-testid=tags]').waitFor();
  await shot(`search-recent-preview-${lang}`);
  await type('report', '[data-testid=similar]');
  await shot(`search-results-${lang}`);
  await page.locator('[data-testid=hit]').nth(1).click();
  await page.locator('[data-testid=other-copies]').waitFor();
  await shot(`search-preview-copies-${lang}`);
  await type('zzz', '[data-testid=none]');
  await shot(`search-none-${lang}`);
  await page.setViewportSize({ width: 640, height: 420 });
  await type('report', '[data-testid=hit]');
  await shot(`search-narrow-${lang}`);
  await page.locator('[data-testid=hit]').first().click();
  await page.locator('[data-testid=section-text]').waitFor();
  await shot(`search-narrow-preview-${lang}`);
  await page.setViewportSize(MAIN);

  await go('?view=main', '[role=tab]');
  await page.getByRole('tab').nth(1).click();
  await page.locator('[data-testid=entry]').first().waitFor();
  await shot(`timeline-${lang}`);
  await page.getByRole('tab').nth(2).click();
  await page.locator('[data-testid=sources]').waitFor();
  await page.locator('[data-testid=bookmarks-dead]').click();
  await page.locator('[data-testid=list-dead] button').first().waitFor();
  await shot(`status-${lang}`);
  await page.locator('[data-testid=bookmarks-dups]').click();
  await page.locator('[data-testid=list-dups] button').first().waitFor();
  await page.locator('[data-testid=bookmark-box]').scrollIntoViewIfNeeded();
  await shot(`status-duplicates-${lang}`);
  await page.getByRole('tab').nth(3).click();
  await page.locator('[data-testid=candidates]').waitFor();
  await shot(`folders-${lang}`);

  for (const section of ['general', 'model', 'claude', 'privacy', 'update']) {
    await go(`?view=settings&section=${section}`, `[data-testid=section-${section}]`);
    if (section === 'model') await page.locator('[data-testid=model-panel] .text-success').waitFor();
    if (section === 'claude') await page.locator('[data-testid=mcp-config]').waitFor();
    if (section === 'update') await page.getByRole('button').last().waitFor();
    await shot(`settings-${section}-${lang}`);
  }

  await page.setViewportSize({ width: 680, height: 336 });
  await go('?view=quick', 'input');
  await type('report', '[data-testid=hit]');
  await shot(`quick-${lang}`);
  await page.setViewportSize(MAIN);

  await page.evaluate(() => localStorage.setItem('fake.onboarding', 'no'));
  for (const [step, wait] of [['0', 'img'], ['2', '[data-testid=model-card]'], ['3', '[data-testid=claude-card]'], ['4', '[data-testid=done-progress]']]) {
    await page.evaluate((s) => localStorage.setItem('tavo.onboarding.step', s), step);
    await go('?view=main', `[data-testid=onboarding][data-step="${step}"]`);
    await page.locator(wait).first().waitFor();
    await shot(`onboarding-${['welcome', 'disk', 'model', 'claude', 'done'][Number(step)]}-${lang}`);
  }
  await page.evaluate(() => {
    localStorage.removeItem('fake.onboarding');
    localStorage.setItem('fake.down', '1');
  });
  await go('?view=settings', '[data-testid=gate-down]');
  await shot(`gate-${lang}`);
  await go('?view=main', '[data-testid=stopped]');
  await shot(`stopped-${lang}`);
}

export const tests = [
  { name: 'screenshots of every page: zh', locale: 'zh-CN', run: ({ page, origin, shot }) => tour(page, origin, shot, 'zh') },
  { name: 'screenshots of every page: en', locale: 'en-US', run: ({ page, origin, shot }) => tour(page, origin, shot, 'en') },
];

// The disk-access step exists only on macOS: its pictures come from a page that believes it
// runs there, which also shows the macOS wording (⌘, ⌥, Finder) the Linux build replaces.
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';
for (const lang of ['zh', 'en']) {
  tests.push({
    name: `screenshots of the macOS-only disk step: ${lang}`,
    userAgent: MAC,
    async run({ page, origin, shot }) {
      await page.clock.setFixedTime(T0);
      await world(page, { onboarded: false });
      await page.addInitScript((l) => {
        localStorage.setItem('tavo.locale', l);
        localStorage.setItem('tavo.onboarding.step', '1');
        window.__fake.on('full_disk_access_status', () => false);
      }, lang);
      await page.goto(`${origin}/?view=main`);
      await page.locator('[data-testid=onboarding][data-step="1"]').waitFor();
      await shot(`onboarding-disk-${lang}`);
      await page.evaluate(() => localStorage.setItem('fake.onboarding', 'yes'));
      await page.goto(`${origin}/?view=main`);
      await page.locator('[data-testid=tips]').waitFor();
      const tips = await page.locator('[data-testid=tips]').innerText();
      if (!tips.includes('⌘⌥1 – 4') || !tips.includes('⌥Space')) throw new Error(`macOS tips: ${tips}`);
    },
  });
}
