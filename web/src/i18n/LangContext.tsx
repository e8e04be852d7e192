import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { languageInForce, LOCALE_KEY, readPreference, textsFor, writePreference, type Preference } from './language';
import type { Lang, Texts } from './texts';

interface LangValue {
  lang: Lang;
  t: Texts;
  preference: Preference;
  setPreference(p: Preference): void;
}

const LangContext = createContext<LangValue | null>(null);

/** Holds the language in force; a choice made in another window arrives by the storage event. */
export function LangProvider({ children }: { children: ReactNode }) {
  const [preference, setPref] = useState<Preference>(readPreference);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === LOCALE_KEY) setPref(readPreference());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  const setPreference = useCallback((p: Preference) => {
    writePreference(p);
    setPref(p);
  }, []);
  const lang = languageInForce(preference);
  useEffect(() => {
    document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  }, [lang]);
  const value = useMemo(() => ({ lang, t: textsFor(lang), preference, setPreference }), [lang, preference, setPreference]);
  return <LangContext.Provider value={value}>{children}</LangContext.Provider>;
}

export function useLang(): LangValue {
  const v = useContext(LangContext);
  if (!v) throw new Error('useLang outside LangProvider');
  return v;
}
