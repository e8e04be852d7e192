// Linux wording for the texts that name macOS things (⌘, ⌥, Finder, Mac, System Settings,
// Dock). Keyed like the table; an entry replaces the text of the same key and nothing else.
import type { Texts } from './texts';

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? (T[K] extends Function ? T[K] : DeepPartial<T[K]>) : T[K] };

export const LINUX_OVERLAY: Record<'zh' | 'en', DeepPartial<Texts>> = {
  zh: {
    errors: {
      claude_running:
        '请先退出 Claude Desktop（Ctrl+Q）再接入：它在运行时会把自己的旧配置写回去，覆盖这次的改动',
    },
  },
  en: {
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
