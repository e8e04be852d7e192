// A whole scripted service and shell for the page tests: every command and request the pages
// use gets an answer shaped like the real one. Tests change single answers afterwards with a
// further init script (window.__fake.on) or through the options.
export const HOME = '/home/ann';

export const defaults = {
  onboarded: true,
  down: false,
  l1: { done: 1234, total: 1234 },
  embedder: { model_id: 'multilingual-e5-small@v1', available: true, configured: 'e5-small' },
  settings: { bookmark_fetch: true, sensitive: [`${HOME}/Finance`], sensitive_mode: 'outline', mode: 'balanced', model: 'e5-small' },
  roots: [HOME],
  claude: 'not_connected',
  memory: 16,
  recent: true,
};

function install(o) {
  const f = window.__fake;
  const HOME = '/home/ann';
  const now = Math.floor(Date.now() / 1000);
  const status = () => ({
    type: 'status', daemon: 'ready', pid: 42, started_at: now - 3600, http: null, full_disk_access: null, folders: 200,
    levels: { l0: { done: 1500, total: 1500 }, l1: o.l1, l2: { done: 900, total: 1234 }, l3: { done: 0, total: 0 } },
    scheduler: { mode: 'balanced', state: 'running', workers: 2 },
    embedder: o.embedder,
    bookmarks: { sources: 1, items: 300, dead_links: 2, duplicate_groups: 1, fetch: true },
  });
  const down = () => { throw { code: 'daemon_unavailable', message: '连接 daemon 失败：No such file or directory (os error 2)' }; };
  const uri = (p) => 'file://' + p.split('/').map(encodeURIComponent).join('/');
  const hit = (id, title, folder, extra) => ({
    item_id: id, title, uris: [uri(`${folder}/${title}`)], kind: title.split('.').pop(), source: 'fs',
    modified_at: now - id * 86400, snippet: `… the quarterly report covers ${title} …`, restricted: false,
    index_level: 2, partial: false, name_only: false, cloud_only: false, size: 1000, score: 1, matched: 'text', section: null, ...extra,
  });
  const hits = [
    hit(1, 'Quarterly report 2026 Q2.pdf', `${HOME}/Documents/Work/2026/Q2/Reports`, { section: 1 }),
    hit(2, 'report-template.docx', `${HOME}/Documents/Templates`, { matched: 'name', uris: [uri(`${HOME}/Documents/Templates/report-template.docx`), uri(`${HOME}/Desktop/report-template.docx`)] }),
    hit(3, 'Reporting guidelines', '', { source: 'bookmark', kind: 'html', uris: ['https://wiki.example.com/reporting'], matched: 'meaning' }),
    hit(4, 'reports', `${HOME}/Documents`, { kind: 'folder', matched: 'name' }),
    hit(5, 'draft report.md', `${HOME}/Notes`, { index_level: 0, snippet: '' }),
  ];
  let roots = o.roots.slice();
  let settings = { ...o.settings };
  const state = { down: o.down };
  window.__world = state;

  // Switches a test can flip between page loads through web storage.
  const isDown = () => state.down || localStorage.getItem('fake.down') === '1';
  f.on('onboarding_status', () => { const v = localStorage.getItem('fake.onboarding'); return v === 'no' ? false : v === 'yes' ? true : o.onboarded; });
  f.on('rpc', () => (isDown() ? down() : { type: 'ok' }));
  f.on('rpc:status', () => (isDown() ? down() : status()));
  f.on('start_daemon', () => {
    if (isDown()) throw { code: 'daemon_exited', message: 'exit status: 1' };
    return null;
  });
  f.on('rpc:warm', () => ({ type: 'ok' }));
  f.on('rpc:search', (a) => ({ type: 'search', hits: /zzz/.test(a.body.query) ? [] : hits.slice(0, a.body.limit), index_status: 'ready', ms: 12 }));
  f.on('rpc:read', (a) => {
    if (a.body.level === 'section') {
      return { type: 'read', restricted: false, item: {}, content: { level: 'section', title: 'Findings', text: '## Findings\n\nRevenue grew 12% over the quarter; the report lists late fees separately.\nCosts stayed flat.' } };
    }
    const h = hits.find((x) => x.item_id === a.body.item_id) ?? hits[0];
    if (h.kind === 'folder') {
      return { type: 'read', restricted: false, item: { ...h, tags: [] }, content: { level: 'listing', total: 3, truncated: false, entries: [
        { name: '2025', kind: 'folder', item_id: 40 }, { name: 'summary.pdf', kind: 'pdf', item_id: 41 }, { name: '.cache', kind: 'folder', item_id: null }] } };
    }
    return {
      type: 'read', restricted: false,
      item: { ...h, uri: h.uris[0], pages: 12, tags: [{ name: 'finance', facet: null, origin: 'user', confirmed: true }, { name: 'Q2', facet: null, origin: 'ai', confirmed: false }] },
      content: { level: 'outline', sections: [
        { index: 0, title: 'Summary', level: 1, first_line: 'The quarter in brief' },
        { index: 1, title: 'Findings', level: 2, first_line: 'Revenue grew' },
        { index: 2, title: 'Appendix', level: 1, first_line: 'Tables' }] },
    };
  });
  f.on('rpc:similar', () => ({ type: 'similar', hits: hits.slice(1, 3) }));
  f.on('rpc:confirm_tag', (a) => ({ type: 'tag', item_id: a.body.item_id, tags: [{ name: 'finance', facet: null, origin: 'user', confirmed: true }, { name: a.body.name, facet: null, origin: 'ai', confirmed: true }] }));
  f.on('rpc:remove_tag', (a) => ({ type: 'tag', item_id: a.body.item_id, tags: [] }));
  f.on('rpc:timeline', () => ({ type: 'timeline', entries: hits.filter((h) => h.source === 'fs').map((h, i) => ({
    item: { item_id: h.item_id, title: h.title, uri: h.uris[0], kind: h.kind, source: h.source, modified_at: h.modified_at, index_level: 2, name_only: false, cloud_only: false, size: 1, tags: [] },
    event: i % 2 ? 'modified' : 'created', at: now - i * 30000 - 600 })) }));
  f.on('rpc:sources', () => ({ type: 'sources', sources: [
    { id: 1, kind: 'fs', root: HOME, offline: false, levels: { l0: { done: 1200, total: 1200 }, l1: { done: 1000, total: 1000 }, l2: { done: 700, total: 1000 } } },
    { id: 2, kind: 'fs', root: '/media/ann/Backup', offline: true, levels: { l0: { done: 0, total: 0 }, l1: { done: 0, total: 0 }, l2: { done: 0, total: 0 } } },
    { id: 3, kind: 'bookmark', root: `${HOME}/.config/google-chrome/Default/Bookmarks`, offline: false, levels: { l0: { done: 300, total: 300 }, l1: { done: 234, total: 234 }, l2: { done: 200, total: 234 } } }] }));
  f.on('rpc:bookmark_dead_links', () => ({ type: 'dead_links', items: [
    { item_id: 70, title: 'Old team wiki', uri: 'https://old.example.com/wiki', kind: 'html', source: 'bookmark' },
    { item_id: 71, title: 'Conference 2019', uri: 'https://conf2019.example.org/', kind: 'html', source: 'bookmark' }] }));
  f.on('rpc:bookmark_duplicates', () => ({ type: 'duplicates', groups: [{ url: 'https://news.example.com/', places: [
    { item_id: 80, title: 'News', source: `${HOME}/.config/google-chrome/Default/Bookmarks`, folder: '' },
    { item_id: 81, title: 'News (daily)', source: `${HOME}/.config/google-chrome/Default/Bookmarks`, folder: 'Reading' }] }] }));
  f.on('rpc:get_roots', () => ({ type: 'roots', roots, home: HOME, editable: true, reason: null, candidates: [
    { path: `${HOME}/Documents`, name: 'Documents', count: 1200 }, { path: `${HOME}/Desktop`, name: 'Desktop', count: 88 },
    { path: `${HOME}/Downloads`, name: 'Downloads', count: 2345 }, { path: `${HOME}/Projects`, name: 'Projects' }] }));
  f.on('rpc:set_roots', (a) => { state.pendingRoots = a.body.roots; return { type: 'ok' }; });
  f.on('rpc:get_settings', () => ({ type: 'settings', settings, editable: true, reason: null }));
  f.on('rpc:set_settings', (a) => { settings = a.body.settings; return { type: 'ok' }; });
  f.on('rpc:download_model', () => ({ type: 'ok' }));
  f.on('app_version', () => '1.0.2');
  f.on('check_update', (a) => (a.dry ? { configured: true, available: null } : { configured: true, available: { version: '1.1.0', date: null, notes: 'Faster search.\nFixes for the timeline.' } }));
  f.on('system_memory_gb', () => o.memory);
  f.on('login_item_status', () => 'enabled');
  f.on('set_login_item', (a) => (a.enabled ? 'enabled' : 'not_registered'));
  f.on('claude_status', () => ({ status: o.claude, config_path: `${HOME}/.config/Claude/claude_desktop_config.json` }));
  f.on('mcp_command', () => "/opt/Sorvanta/it's/sorvanta");
  f.on('connect_claude', () => ({ backup: `${HOME}/.config/Claude/claude_desktop_config.json.bak` }));
  f.on('full_disk_access_status', () => true);
  f.on('pick_folder', () => '/media/ann/Backup');
  if (o.recent && localStorage.getItem('sorvanta.recent') === null) {
    localStorage.setItem('sorvanta.recent', JSON.stringify([
      { item_id: 1, title: 'Quarterly report 2026 Q2.pdf', uri: hits[0].uris[0], source: 'fs', at: now - 2 * 3600 },
      { item_id: 3, title: 'Reporting guidelines', uri: 'https://wiki.example.com/reporting', source: 'bookmark', at: now - 30 * 3600 },
    ]));
  }
}

/** Installs the scripted world in the page (before its own scripts run). */
export function world(page, options = {}) {
  return page.addInitScript(install, { ...defaults, ...options });
}

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
export const rpcs = (page, type) => page.evaluate((t) => window.__fake.calls.filter((x) => x.cmd === 'rpc' && x.args.body.type === t).map((x) => x.args.body), type);

// Pauses the page clock at `when`, or at the page's present time when a slow load has already
// carried the clock past it (Playwright refuses to pause in the past).
export async function pauseNoEarlierThan(page, when) {
  for (let tries = 0; ; ++tries) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(Math.max(when.getTime(), now + 100)));
      return;
    } catch (e) {
      // The clock ran on past `now + 100` before the pause reached the page: look again.
      if (tries >= 5 || !/past/.test(String(e?.message))) throw e;
    }
  }
}
