// The text table: two complete columns with the same keys. Entries are texts, lists, or
// formatters that carry their language's plural and date rules (English uses the singular noun
// for exactly 1; Chinese has no plural forms).
import { en } from './en';
import { zh, type Texts } from './zh';

export type Lang = 'zh' | 'en';
export type { Texts };

export const TEXTS: Record<Lang, Texts> = { zh, en };
