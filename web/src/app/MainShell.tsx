// The main window: header with the page tabs, the status pill and the settings button; the
// body shows the stopped screen while the service is down, else the selected page.
import * as Tabs from '@radix-ui/react-tabs';
import { AlertCircle, Loader2, Settings } from 'lucide-react';
import { useEffect } from 'react';
import { useLang } from '../i18n/LangContext';
import { groupNumber, level1Percent } from '../lib/display';
import { commandHeld, keyCap } from '../lib/keys';
import { request } from '../rpc';
import { invoke } from '../shell';
import { SearchPage } from '../pages/SearchPage';
import { TimelinePage } from '../pages/TimelinePage';
import { StatusPage } from '../pages/StatusPage';
import { FoldersPage } from '../pages/FoldersPage';
import { SettingsPanel } from '../settings/SettingsPanel';
import { useWide } from '../ui/hooks';
import { useApp, type Page } from './AppContext';
import { StatusDot, type Dot } from '../ui/StatusDot';

function StatusPill() {
  const { t } = useLang();
  const { status, daemonDown, setPage } = useApp();
  const wide = useWide();
  if (!wide) return null;
  let dot: Dot;
  let text: string;
  if (daemonDown !== null) {
    dot = 'stopped';
    text = t.stopped.pill;
  } else if (!status) {
    return null;
  } else {
    const p = level1Percent(status as Parameters<typeof level1Percent>[0]);
    const scheduler = (status.scheduler as { state?: string } | undefined)?.state;
    if (p !== null) {
      dot = 'indexing';
      text = t.shell.indexing(p);
    } else if (scheduler === 'paused' || status.daemon === 'paused') {
      dot = 'paused';
      text = t.shell.paused;
    } else {
      dot = 'ok';
      const l0 = (status.levels as { l0?: { total?: number } } | undefined)?.l0?.total ?? 0;
      text = t.shell.localOnly(groupNumber(l0));
    }
  }
  return (
    <button className={`flex items-center gap-1.5 ${dot === 'stopped' ? 'text-error' : 'text-muted-foreground'}`} onClick={() => setPage('status')} data-testid="pill">
      <StatusDot kind={dot} label={text} />
      {text}
    </button>
  );
}

function Stopped() {
  const { t } = useLang();
  const { daemonDown, starting, startService } = useApp();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" data-testid="stopped">
      <AlertCircle size={40} className="text-error" />
      <div className="text-[15px] font-semibold">{t.stopped.title}</div>
      <div className="text-muted-foreground">{t.stopped.body}</div>
      <div className="flex gap-2">
        <button className="flex items-center gap-1 rounded bg-primary px-3 py-1 text-primary-foreground" disabled={starting} onClick={() => void startService()}>
          {starting && <Loader2 size={14} className="animate-spin" />}
          {t.gate.start}
        </button>
        <button className="rounded border border-border bg-button-secondary px-3 py-1" onClick={() => invoke('open_logs').catch(() => {})}>
          {t.stopped.logs}
        </button>
      </div>
      <div className="text-muted-foreground">{t.stopped.hint}</div>
      <div className="text-xs text-faint-foreground">{daemonDown}</div>
      <div className="mt-6 text-faint-foreground">{keyCap('⌘,')} {t.search.hint.settings}</div>
    </div>
  );
}

const TAB_PAGES: Page[] = ['search', 'timeline', 'status', 'roots'];

export function MainShell() {
  const { t } = useLang();
  const app = useApp();

  useEffect(() => {
    const warm = () => void request({ type: 'warm' }, 'ok').catch(() => {});
    warm();
    window.addEventListener('focus', warm);
    const onKey = (e: KeyboardEvent) => {
      if (commandHeld(e) && e.key === ',') {
        e.preventDefault();
        app.openSettings();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('focus', warm);
      window.removeEventListener('keydown', onKey);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div className="flex h-full flex-col">
      <header className="flex h-12 items-center justify-between border-b border-border px-3" style={{ WebkitAppRegion: 'drag' } as React.CSSProperties}>
        <Tabs.Root value={app.page === 'settings' ? '' : app.page} onValueChange={(v) => app.setPage(v as Page)}>
          <Tabs.List aria-label={t.shell.nav} className="flex gap-1">
            {TAB_PAGES.map((p) => (
              <Tabs.Trigger key={p} value={p} className="rounded px-3 py-1 data-[state=active]:bg-muted data-[state=active]:font-semibold">
                {t.tabs[p]}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
        </Tabs.Root>
        <div className="flex items-center gap-3">
          <StatusPill />
          <button title={`Settings ${keyCap('⌘,')}`} aria-label={t.tabs.settings} onClick={() => app.openSettings()}>
            <Settings size={16} />
          </button>
        </div>
      </header>
      <main className="min-h-0 flex-1">
        {app.daemonDown !== null ? (
          <Stopped />
        ) : app.page === 'search' ? (
          <SearchPage />
        ) : app.page === 'timeline' ? (
          <TimelinePage />
        ) : app.page === 'status' ? (
          <StatusPage />
        ) : app.page === 'roots' ? (
          <FoldersPage />
        ) : (
          <SettingsPanel key={app.settingsSection} initial={app.settingsSection} />
        )}
      </main>
    </div>
  );
}
