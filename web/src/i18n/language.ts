// Language choice: the stored preference ("zh", "en", or absent for the system language) and
// the table in force, with the Linux wording when the page does not run on macOS.
import { readText, writeText } from '../lib/storage';
import { isMac } from '../lib/platform';
import { LINUX_OVERLAY, overlay } from './linux';
import { TEXTS, type Lang, type Texts } from './texts';

export type Preference = 'system' | Lang;
export const LOCALE_KEY = 'tavo.locale';

export function readPreference(): Preference {
  const v = readText(LOCALE_KEY);
  return v === 'zh' || v === 'en' ? v : 'system';
}

export function writePreference(p: Preference): void {
  writeText(LOCALE_KEY, p === 'system' ? null : p);
}

/** "zh" when the first preferred language starts with "zh" (lower case), else "en". */
export function systemLanguage(languages: readonly string[] | undefined, language?: string): Lang {
  const first = languages && languages.length > 0 ? languages[0] : language;
  return first?.startsWith('zh') ? 'zh' : 'en';
}

export function languageInForce(p: Preference = readPreference()): Lang {
  if (p !== 'system') return p;
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  return systemLanguage(nav?.languages, nav?.language);
}

const cache = new Map<string, Texts>();

/** The table of a language, with the Linux overlay unless mac is true. */
export function textsFor(lang: Lang, mac: boolean = isMac()): Texts {
  const key = `${lang}:${mac}`;
  let t = cache.get(key);
  if (!t) {
    t = mac ? TEXTS[lang] : overlay(TEXTS[lang], LINUX_OVERLAY[lang]);
    cache.set(key, t);
  }
  return t;
}
