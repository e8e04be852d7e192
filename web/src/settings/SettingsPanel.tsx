// The settings panel: five sections beside one settings state. It stands in the settings window
// or inline in the main window.
import * as Tabs from '@radix-ui/react-tabs';
import { Bot, RefreshCw, Shield, SlidersHorizontal, Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { SECTIONS, type Section } from '../app/AppContext';
import { useLang } from '../i18n/LangContext';
import { invoke } from '../shell';
import { ClaudeSection } from './Claude';
import { GeneralSection } from './General';
import { ModelSection } from './ModelSection';
import { PrivacySection } from './Privacy';
import { UpdateSection } from './Update';
import { useSettings } from './useSettings';

const ICONS = { general: SlidersHorizontal, model: Sparkles, claude: Bot, privacy: Shield, update: RefreshCw } as const;
const drag = { WebkitAppRegion: 'drag' } as React.CSSProperties;

export function SettingsPanel({ initial, standalone }: { initial: Section; standalone?: boolean }) {
  const { t, lang } = useLang();
  const [section, setSection] = useState<Section>(initial);
  const [version, setVersion] = useState<string | null>(null);
  const s = useSettings();

  useEffect(() => {
    let live = true;
    invoke<unknown>('app_version').then((v) => live && typeof v === 'string' && setVersion(v), () => {});
    const onSection = (e: Event) => {
      const name = (e as CustomEvent).detail;
      if (SECTIONS.includes(name as Section)) setSection(name as Section);
    };
    window.addEventListener('sorvanta:settings-section', onSection);
    return () => {
      live = false;
      window.removeEventListener('sorvanta:settings-section', onSection);
    };
  }, []);

  return (
    <Tabs.Root value={section} onValueChange={(v) => setSection(v as Section)} orientation="vertical" className="flex h-full" data-testid="settings" data-section={section}>
      <div className={`flex w-[200px] shrink-0 flex-col bg-muted ${standalone ? 'pt-12' : 'pt-3'}`} style={standalone ? drag : undefined}>
        <Tabs.List aria-label={t.prefs.sections} className="flex flex-col gap-0.5 px-2" style={{ WebkitAppRegion: 'no-drag' } as React.CSSProperties}>
          {SECTIONS.map((name) => {
            const Icon = ICONS[name];
            return (
              <Tabs.Trigger key={name} value={name} className="flex items-center gap-2 rounded px-2 py-1.5 text-left data-[state=active]:bg-background data-[state=active]:font-semibold">
                <Icon size={14} />
                {t.prefs.names[name]}
              </Tabs.Trigger>
            );
          })}
        </Tabs.List>
        <div className="mt-auto px-4 pb-3 text-muted-foreground" style={{ WebkitAppRegion: 'no-drag' } as React.CSSProperties}>
          {version !== null && <div>{t.prefs.version(version)}</div>}
          <button className="text-primary underline" onClick={() => invoke('open_feedback_page', { zh: lang === 'zh' }).catch(() => {})}>
            {t.prefs.feedback}
          </button>
        </div>
      </div>
      <div className="min-w-0 flex-1 overflow-auto p-6">
        <h2 className="mb-4 text-[17px] font-semibold">{t.prefs.names[section]}</h2>
        <Tabs.Content value="general"><GeneralSection s={s} /></Tabs.Content>
        <Tabs.Content value="model"><ModelSection s={s} /></Tabs.Content>
        <Tabs.Content value="claude"><ClaudeSection /></Tabs.Content>
        <Tabs.Content value="privacy"><PrivacySection s={s} /></Tabs.Content>
        <Tabs.Content value="update"><UpdateSection /></Tabs.Content>
      </div>
    </Tabs.Root>
  );
}
