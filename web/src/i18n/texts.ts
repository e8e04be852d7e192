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
};

export const TEXTS: Record<Lang, Texts> = { zh, en };
