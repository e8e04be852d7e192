// The text table: two complete columns with the same keys. Entries are texts, lists, or
// formatters that carry their language's plural and date rules (English uses the singular noun
// for exactly 1; Chinese has no plural forms).
//
// This holds the groups the shell itself shows; the pages' groups join it as the pages land.

export type Lang = 'zh' | 'en';

const WEEKDAY_ZH = '日一二三四五六';
const enLong = new Intl.DateTimeFormat('en-US', { weekday: 'long', month: 'short', day: 'numeric' });
const enShort = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });

const zh = {
  tabs: { search: '搜索', timeline: '时间线', status: '状态', roots: '目录', settings: '设置' },
  common: { cancel: '取消', loading: '加载中…' },
  level: { l0: '文件名', l1: '全文', l2: '语义' },
  daemonState: {
    starting: '启动中',
    reconciling: '对账中',
    ready: '就绪',
    paused: '暂停',
    shutting_down: '退出中',
  },
  day: {
    long: (d: Date) => `${d.getMonth() + 1}月${d.getDate()}日 星期${WEEKDAY_ZH[d.getDay()]}`,
    short: (d: Date) => `${d.getMonth() + 1}月${d.getDate()}日`,
    hoursAgo: (n: number) => (n < 1 ? '刚刚' : `${n} 小时前`),
    yesterday: '昨天',
  },
  errors: {
    daemon_unavailable: '连不上索引服务',
    daemon_exited: '索引服务启动后立即退出了，多半是配置文件 config.toml 写错了，详见日志',
    not_ready: '索引服务还在启动，请稍后再试。',
    not_found: '找不到这个文件，它可能已被移动或删除。',
    access_denied: '不能打开这个位置',
    embedder_unavailable: '语义模型不可用，请在设置里下载。',
    internal: '出了点问题',
    claude_config_invalid: 'Claude Desktop 的配置文件格式不对，没有修改。请检查后再试',
    claude_config_io: '读写 Claude Desktop 的配置文件失败',
    claude_running:
      '请先退出 Claude Desktop（⌘Q）再接入：它在运行时会把自己的旧配置写回去，覆盖这次的改动',
    update_check_failed: '检查更新失败',
    update_install_failed: '安装更新失败',
    updater_not_configured: '这个版本没有配置更新源。',
    login_item_failed: '设置开机自启失败',
  } as Record<string, string>,
  gate: { connecting: '连接中', down: '索引服务没有运行', start: '启动服务' },
  stopped: {
    title: '后台索引服务没有运行',
    body: '搜索和建立索引都需要它。索引数据完好，没有丢失任何内容。',
    logs: '查看日志',
    hint: '如果反复停止，日志能帮我们找到原因。',
    pill: '索引服务未运行',
  },
  shell: {
    localOnly: (n: string) => `仅存于本机 · ${n} 项`,
    indexing: (n: number) => `正在索引 · ${n}%`,
    paused: '索引已暂停',
    nav: '页面',
  },
  search: {
    label: '搜索',
    placeholder: '搜索文件和书签——按名称、内容或意思',
    count: (n: number, full: boolean) => `${n}${full ? '+' : ''} 条结果`,
    countShort: (n: number, full: boolean) => `${n}${full ? '+' : ''} 条`,
    ms: (n: number) => `${n} 毫秒`,
    nameOnlyYet: '暂时只有文件名',
    kind: { label: '类型', all: '全部', fs: '文件', folder: '文件夹', bookmark: '书签' },
    time: {
      label: '时间',
      any: '任何时间',
      today: '今天',
      d7: '最近 7 天',
      d30: '最近 30 天',
      d90: '最近 90 天',
      y1: '最近一年',
    },
    matched: { text: '正文匹配', name: '文件名匹配', meaning: '按意思匹配' },
    bodyIndexing: '正文索引中',
    searching: '搜索中…',
    moreCopies: (n: number) => `另有 ${n} 处`,
    bodyIndexingHint: '正文索引完成后即可搜索内容',
    bookmarkAt: (n: string) => `书签 · ${n}`,
    recent: '最近打开',
    tipsTitle: '搜索方法',
    tips: [
      { title: '描述它', body: '输入「关于逾期罚金的合同」，即使原文没有这几个字也能按意思找到。' },
      { title: '精确短语', body: '给词加上引号，如「"净 30 天"」，只匹配这个短语。' },
      { title: '缩小范围', body: '⌘⌥1 – 4 在「全部 / 文件 / 文件夹 / 书签」之间切换。' },
      { title: '随处唤出', body: '在任何 App 里按 ⌥Space 打开快速搜索。' },
    ],
    noResults: (q: string) => `没有找到「${q}」`,
    noResultsBody: (range: string | null, total: string) =>
      range
        ? `已在${range}修改过的 ${total} 项中查找。可以放宽到任何时间、减少关键词，或描述文件讲的内容。`
        : `已在 ${total} 项中查找。可以减少关键词，或描述文件讲的内容。`,
    widenTime: '在任何时间中搜索',
    clear: '清空搜索',
    missingPlace: '少了某个位置？到「目录」里查看索引范围。',
  },
  preview: {
    pick: '选中一个结果查看内容',
    open: '打开',
    reveal: '在 Finder 中显示',
    toc: '目录',
    noSections: '没有章节结构',
    fullText: '正文',
  },
  quick: {
    label: '快速搜索',
    placeholder: '搜索文件和书签',
    fullWindow: '完整窗口',
    continue: '在窗口中继续',
  },
  timeline: {
    rangeLabel: '时间范围',
    range: (n: number) => (n === 1 ? '今天' : `${n} 天`),
    empty: (n: number) => (n === 1 ? '今天还没有新建或修改的文件' : `最近 ${n} 天没有新建或修改的文件`),
    emptyBody: '在已索引目录里新建或修改的文件，会随时出现在这里。',
    widen: (n: number) => `查看最近 ${n} 天`,
    created: '新建',
    modified: '修改',
    change: { label: '变化', all: '新建和修改', created: '只看新建', modified: '只看修改' },
    total: (n: string) => `${n} 项变化`,
    groupCount: (n: number) => `${n} 项`,
    today: '今天',
    yesterday: '昨天',
    filter: '在时间线中搜索',
  },
};

export type Texts = typeof zh;

const en: Texts = {
  tabs: { search: 'Search', timeline: 'Timeline', status: 'Status', roots: 'Folders', settings: 'Settings' },
  common: { cancel: 'Cancel', loading: 'Loading…' },
  level: { l0: 'Name', l1: 'Text', l2: 'Semantic' },
  daemonState: {
    starting: 'Starting',
    reconciling: 'Scanning',
    ready: 'Ready',
    paused: 'Paused',
    shutting_down: 'Stopping',
  },
  day: {
    long: (d: Date) => enLong.format(d),
    short: (d: Date) => enShort.format(d),
    hoursAgo: (n: number) => (n < 1 ? 'Just now' : `${n}h ago`),
    yesterday: 'Yesterday',
  },
  errors: {
    daemon_unavailable: "Can't reach the indexing service",
    daemon_exited:
      'The indexing service quit right after starting — usually a mistake in config.toml. See the logs',
    not_ready: 'The indexing service is still starting. Try again in a moment.',
    not_found: "This file can't be found. It may have been moved or deleted.",
    access_denied: "Sorvanta can't open this location",
    embedder_unavailable: "The semantic model isn't available. Download it in Settings.",
    internal: 'Something went wrong',
    claude_config_invalid:
      "Claude Desktop's config file isn't valid JSON, so it wasn't changed. Check it and try again",
    claude_config_io: "Couldn't read or write Claude Desktop's config file",
    claude_running:
      "Quit Claude Desktop (⌘Q) first, then connect: while it's running it writes its old settings back and undoes this change",
    update_check_failed: "Couldn't check for updates",
    update_install_failed: "Couldn't install the update",
    updater_not_configured: 'This build has no update source configured.',
    login_item_failed: "Couldn't change Open at login",
  },
  gate: { connecting: 'Connecting', down: "The indexing service isn't running", start: 'Start Service' },
  stopped: {
    title: "The background indexing service isn't running",
    body: 'Search and indexing both need it. Your index is intact — nothing was lost.',
    logs: 'View Logs',
    hint: 'If it keeps stopping, the logs help us find out why.',
    pill: 'Indexing service not running',
  },
  shell: {
    localOnly: (n: string) => `On this Mac only · ${n} items`,
    indexing: (n: number) => `Indexing · ${n}%`,
    paused: 'Indexing paused',
    nav: 'Pages',
  },
  search: {
    label: 'Search',
    placeholder: 'Search files and bookmarks — by name, content or meaning',
    count: (n: number, full: boolean) => `${n}${full ? '+' : ''} result${n === 1 && !full ? '' : 's'}`,
    countShort: (n: number, full: boolean) => `${n}${full ? '+' : ''}`,
    ms: (n: number) => `${n} ms`,
    nameOnlyYet: 'file names only for now',
    kind: { label: 'Type', all: 'All', fs: 'Files', folder: 'Folders', bookmark: 'Bookmarks' },
    time: {
      label: 'Time',
      any: 'Any time',
      today: 'Today',
      d7: 'Last 7 days',
      d30: 'Last 30 days',
      d90: 'Last 90 days',
      y1: 'Last year',
    },
    matched: { text: 'In content', name: 'In file name', meaning: 'By meaning' },
    bodyIndexing: 'Indexing content',
    searching: 'Searching…',
    moreCopies: (n: number) => `+${n} more`,
    bodyIndexingHint: "Content becomes searchable once it's indexed",
    bookmarkAt: (n: string) => `Bookmark · ${n}`,
    recent: 'Recently opened',
    tipsTitle: 'Ways to search',
    tips: [
      {
        title: 'Describe it',
        body: 'Type "contract about late payment fees" — it finds matches by meaning, even without those exact words.',
      },
      { title: 'Exact phrase', body: 'Put words in quotes, like "net 30 days", to match only that phrase.' },
      { title: 'Narrow it down', body: '⌘⌥1 – 4 switches between All, Files, Folders and Bookmarks.' },
      { title: 'From anywhere', body: 'Press ⌥Space in any app for quick search.' },
    ],
    noResults: (q: string) => `No results for "${q}"`,
    noResultsBody: (range: string | null, total: string) =>
      range
        ? `Searched ${total} items changed in the ${range.toLowerCase()}. Try any time, fewer words, or describe what the file is about.`
        : `Searched ${total} items. Try fewer words, or describe what the file is about.`,
    widenTime: 'Search any time',
    clear: 'Clear search',
    missingPlace: "Missing a place? Check what's indexed in Folders.",
  },
  preview: {
    pick: 'Select a result to preview it',
    open: 'Open',
    reveal: 'Show in Finder',
    toc: 'Contents',
    noSections: 'No sections',
    fullText: 'Full text',
  },
  quick: {
    label: 'Quick search',
    placeholder: 'Search files and bookmarks',
    fullWindow: 'Full window',
    continue: 'Continue in window',
  },
  timeline: {
    rangeLabel: 'Time range',
    range: (n: number) => (n === 1 ? 'Today' : `${n} days`),
    empty: (n: number) => (n === 1 ? 'No files created or changed today yet' : `No files created or changed in the last ${n} days`),
    emptyBody: 'Files created or changed in indexed folders show up here as it happens.',
    widen: (n: number) => `Show last ${n} days`,
    created: 'Created',
    modified: 'Modified',
    change: { label: 'Changes', all: 'Created and modified', created: 'Created only', modified: 'Modified only' },
    total: (n: string) => `${n} changes`,
    groupCount: (n: number) => `${n} item${n === 1 ? '' : 's'}`,
    today: 'Today',
    yesterday: 'Yesterday',
    filter: 'Search the timeline',
  },
};

export const TEXTS: Record<Lang, Texts> = { zh, en };
