// One page, three roots, chosen by the address's "view" parameter.
import { useEffect, useMemo, useState } from 'react';
import { AppProvider, restoredStart, SECTIONS, type Section } from './app/AppContext';
import { ServiceGate } from './app/ServiceGate';
import { MainShell } from './app/MainShell';
import { LangProvider } from './i18n/LangContext';
import { QuickSearch } from './pages/QuickSearch';
import { SettingsPanel } from './settings/SettingsPanel';
import { Onboarding } from './onboarding/Onboarding';
import { invoke } from './shell';

function MainRoot() {
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const start = useMemo(() => restoredStart(window.location.search), []);
  useEffect(() => {
    invoke('onboarding_status').then(
      (v) => setOnboarded(v !== false),
      () => setOnboarded(true),
    );
  }, []);
  if (onboarded === null) return null;
  if (!onboarded) {
    return (
      <ServiceGate>
        <Onboarding onDone={() => setOnboarded(true)} />
      </ServiceGate>
    );
  }
  return (
    <AppProvider initialPage={start.page} initialIncoming={start.incoming}>
      <MainShell />
    </AppProvider>
  );
}

function SettingsRoot() {
  const section = new URLSearchParams(window.location.search).get('section');
  const first = SECTIONS.includes(section as Section) ? (section as Section) : 'general';
  return (
    <ServiceGate>
      <AppProvider initialPage="settings" initialSection={first}>
        <SettingsPanel initial={first} standalone />
      </AppProvider>
    </ServiceGate>
  );
}

export function App() {
  const view = useMemo(() => new URLSearchParams(window.location.search).get('view'), []);
  const root = view === 'settings' ? 'settings' : view === 'quick' ? 'quick' : 'main';
  return (
    <LangProvider>
      <div data-root={root} className="h-full bg-background text-foreground">
        {root === 'quick' ? <QuickSearch /> : root === 'main' ? <MainRoot /> : <SettingsRoot />}
      </div>
    </LangProvider>
  );
}
