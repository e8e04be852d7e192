// Linux wording for the texts that name macOS things (⌘, ⌥, Finder, Mac, macOS, System
// Settings, Dock). Keyed like the table; an entry replaces the text of the same key and nothing
// else. Lists are replaced whole.
import type { Texts } from './texts';

type DeepPartial<T> = {
  [K in keyof T]?: T[K] extends Function ? T[K] : T[K] extends readonly unknown[] ? T[K] : T[K] extends object ? DeepPartial<T[K]> : T[K];
};

export const LINUX_OVERLAY: Record<'zh' | 'en', DeepPartial<Texts>> = {
  zh: {
    errors: {
      claude_running:
        '请先退出 Claude Desktop（Ctrl+Q）再接入：它在运行时会把自己的旧配置写回去，覆盖这次的改动',
    },
    search: {
      tips: [
        { title: '描述它', body: '输入「关于逾期罚金的合同」，即使原文没有这几个字也能按意思找到。' },
        { title: '精确短语', body: '给词加上引号，如「"净 30 天"」，只匹配这个短语。' },
        { title: '缩小范围', body: 'Ctrl+Alt+1 – 4 在「全部 / 文件 / 文件夹 / 书签」之间切换。' },
        { title: '随处唤出', body: '在任何应用里按 Alt+Space 打开快速搜索。' },
      ],
      hint: { reveal: '在文件管理器中显示', quickLook: '预览' },
    },
    preview: {
      reveal: '在文件管理器中显示',
      cloudOnly: '这个文件只在云端，所以只按文件名索引。把它下载到这台电脑后，几分钟内就能搜索正文。',
    },
    settings: {
      loginHint: { unavailable: '这个系统上不能设置开机自启。' },
      openLoginItems: '打开自启动设置',
    },
    prefs: {
      loginHint: '保持索引最新，随时可以 Alt+Space。',
      loginApproval: '需要在系统的自启动设置中允许。',
      claudeIntro: '让 Claude 等 AI 应用通过 Sorvanta 搜索你的电脑。它们看到的结果与你相同，敏感目录按「隐私」设置处理。',
    },
    model: {
      lowMemory: (n: number) =>
        `这台电脑只有 ${n} GB 内存：增强模型建索引时约占 1.6 GB，可能让电脑变慢。建议改用标准模型（更小、更快，但不支持中英互搜）。`,
    },
    onboarding: {
      welcomeBody: '找到这台电脑上的任何文件和书签。',
      points: ['无需账号，不上云——索引只存在这台电脑上', '按名称、内容或意思搜索，中英文都支持', '在任何应用里按 Alt+Space'],
      diskBody: '系统需要你手动允许一次，Sorvanta 才能读取受保护的文件夹。Sorvanta 只读取，不会改动你的文件。',
      diskPath: '系统的隐私设置 › 文件访问 → 允许 Sorvanta',
      diskMock: ['通用', '外观', '辅助功能', '隐私与安全性', '桌面'],
      openSettings: '打开隐私设置',
      claudeBody: '可选。当你向 Claude 询问自己的文档时，Claude 可以通过 Sorvanta 搜索这台电脑。',
      doneBody: '在任何应用里按 Alt+Space 即可搜索。Sorvanta 会在后台继续建立索引。',
    },
    claudeSetup: {
      found: '已找到 Claude Desktop',
      otherPrivacy: 'AI 应用读到的内容会发给它的模型提供方处理；接的是本机运行的模型（比如 LM Studio）时，内容不离开这台电脑。',
    },
  },
  en: {
    errors: {
      claude_running:
        "Quit Claude Desktop (Ctrl+Q) first, then connect: while it's running it writes its old settings back and undoes this change",
    },
    shell: { localOnly: (n: string) => `On this computer only · ${n} items` },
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
      hint: { reveal: 'Show in File Manager', quickLook: 'Preview' },
    },
    preview: {
      reveal: 'Show in File Manager',
      cloudOnly:
        "This file is only in the cloud, so it's indexed by name only. Download it to this computer and its content becomes searchable within a few minutes.",
    },
    status: {
      modeHint: { balanced: 'Slows down while you use your computer; full speed when idle.' },
      reasons: { cpu_busy: 'Your computer is busy, so indexing has slowed down for now.' },
    },
    settings: {
      loginHint: { unavailable: "Open at login isn't available on this system." },
      openLoginItems: 'Open Startup Applications settings',
    },
    prefs: {
      loginHint: 'Keeps the index current so Alt+Space is always ready.',
      loginApproval: "Allow it in your system's startup applications settings.",
      modelIntro: 'Find files by meaning — like "contract about late payment fees". The model runs entirely on your computer.',
      claudeIntro:
        'Let Claude and other AI apps search your computer through Sorvanta. They see the same results you do; sensitive folders follow your Privacy settings.',
      fetchHint:
        'Downloads each bookmarked page once for full-text search and keeps it on this computer. Off: match by title and URL only.',
    },
    model: {
      lowMemory: (n: number) =>
        `This computer has ${n} GB of memory. The Enhanced model uses about 1.6 GB while indexing, which can slow your computer down. We recommend the Standard model (smaller and faster, but no cross-language search).`,
    },
    onboarding: {
      welcomeBody: 'Find any file or bookmark on this computer.',
      points: [
        'No account, no cloud — the index stays on this computer',
        'Search by name, content or meaning, in English and Chinese',
        'Press Alt+Space in any app',
      ],
      diskBody:
        'Your system needs you to allow this once so Sorvanta can read protected folders. Sorvanta only reads; it never changes your files.',
      diskRelaunch:
        'After you turn it on, your system may ask to restart Sorvanta. Do so — Sorvanta comes back to this step.',
      diskPath: 'Privacy settings › File access → allow Sorvanta',
      diskMock: ['General', 'Appearance', 'Accessibility', 'Privacy & Security', 'Desktop'],
      openSettings: 'Open Privacy Settings',
      modelBody:
        'Find files by meaning even when the words differ — like "contract about late payment fees". The model runs entirely on your computer.',
      claudeBody: 'Optional. When you ask Claude about your own documents, it can search this computer through Sorvanta.',
      doneBody: 'Press Alt+Space in any app to search. Sorvanta keeps indexing in the background.',
    },
    claudeSetup: {
      found: 'Found Claude Desktop',
      otherPrivacy:
        'What an AI app reads is sent to its model provider. With a model running on this computer (such as in LM Studio), nothing leaves your computer.',
    },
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
