// Linux wording for the texts that name macOS things (⌘, ⌥, Finder, Mac, System Settings,
// Dock). Keyed like the table; an entry replaces the text of the same key and nothing else.
import type { Texts } from './texts';

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? (T[K] extends Function ? T[K] : DeepPartial<T[K]>) : T[K] };

export const LINUX_OVERLAY: Record<'zh' | 'en', DeepPartial<Texts>> = {
  zh: {
    search: {
      tips: [
        { title: '描述它', body: '输入「关于逾期罚金的合同」，即使原文没有这几个字也能按意思找到。' },
        { title: '精确短语', body: '给词加上引号，如「"净 30 天"」，只匹配这个短语。' },
        { title: '缩小范围', body: 'Ctrl+Alt+1 – 4 在「全部 / 文件 / 文件夹 / 书签」之间切换。' },
        { title: '随处唤出', body: '在任何应用里按 Alt+Space 打开快速搜索。' },
      ],
    },
    preview: { reveal: '在文件管理器中显示' },
    errors: {
      claude_running:
        '请先退出 Claude Desktop（Ctrl+Q）再接入：它在运行时会把自己的旧配置写回去，覆盖这次的改动',
    },
  },
  en: {
    search: {
      tips: [
        {
          title: 'Describe it',
          body: 'Type "contract about late payment fees" — it finds matches by meaning, even without those exact words.',
        },
        { title: 'Exact phrase', body: 'Put words in quotes, like "net 30 days", to match only that phrase.' },
        { title: 'Narrow it down', body: 'Ctrl+Alt+1 – 4 switches between All, Files, Folders and Bookmarks.' },
        { title: 'From anywhere', body: 'Press Alt+Space in any app for quick search.' },
      ],
    },
    preview: { reveal: 'Show in File Manager' },
    status: { reasons: { cpu_busy: 'Your computer is busy, so indexing has slowed down for now.' } },
    errors: {
      claude_running:
        "Quit Claude Desktop (Ctrl+Q) first, then connect: while it's running it writes its old settings back and undoes this change",
    },
    shell: { localOnly: (n: string) => `On this computer only · ${n} items` },
  },
};

function isPlain(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The table with the overlay laid over it; keys the table lacks are ignored. */
export function overlay<T>(base: T, over: unknown): T {
  if (!isPlain(base) || !isPlain(over)) return base;
  const out: Record<string, unknown> = { ...base };
  for (const [k, v] of Object.entries(over)) {
    if (!(k in base)) continue;
    const b = (base as Record<string, unknown>)[k];
    out[k] = isPlain(b) && isPlain(v) ? overlay(b, v) : v;
  }
  return out as T;
}
