// Shared state of one main or settings window: the last status report, the selected page, the
// query handed over from outside, and whether the service is down.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, listen } from '../shell';
import { request, type Reply } from '../rpc';
import { errorText, isCmdError } from '../lib/errors';
import { readObject, writeText } from '../lib/storage';
import { textsFor, languageInForce } from '../i18n/language';

export type Page = 'search' | 'timeline' | 'status' | 'roots' | 'settings';
export const SECTIONS = ['general', 'model', 'claude', 'privacy', 'update'] as const;
export type Section = (typeof SECTIONS)[number];
export interface Incoming {
  q: string;
  n: number;
}

export interface AppState {
  status: Reply | null;
  page: Page;
  setPage(p: Page): void;
  settingsSection: Section;
  incoming: Incoming | null;
  lastQuery: string;
  setLastQuery(q: string): void;
  daemonDown: string | null;
  starting: boolean;
  startService(): Promise<void>;
  openSettings(section?: Section): void;
  /** An item the shell asked to preview (Quick Look here), with a count of such asks. */
  previewAsk: { itemId: number; n: number } | null;
}

const noop = () => {};
const OUTSIDE: AppState = {
  status: null,
  page: 'search',
  setPage: noop,
  settingsSection: 'general',
  incoming: null,
  lastQuery: '',
  setLastQuery: noop,
  daemonDown: null,
  starting: false,
  startService: async () => {},
  openSettings: noop,
  previewAsk: null,
};

const Ctx = createContext<AppState>(OUTSIDE);
export const useApp = () => useContext(Ctx);

export const MAIN_LAST_KEY = 'tavo.main.last';
const TAB_PAGES: Page[] = ['search', 'timeline', 'status', 'roots'];

/** Merges members into the stored "tavo.main.last" object. */
export function rememberMain(members: { page?: Page; q?: string }) {
  writeText(MAIN_LAST_KEY, JSON.stringify({ ...(readObject(MAIN_LAST_KEY) ?? {}), ...members }));
}

/** Where a rebuilt main window starts: only with restore=1 in its address. */
export function restoredStart(search: string): { page: Page; incoming: Incoming | null } {
  const params = new URLSearchParams(search);
  if (params.get('restore') !== '1') return { page: 'search', incoming: null };
  let page: unknown = 'search';
  let q: unknown = '';
  if (params.has('q')) q = params.get('q');
  else {
    const stored = readObject(MAIN_LAST_KEY) ?? {};
    page = stored.page ?? 'search';
    q = stored.q ?? '';
  }
  const p = TAB_PAGES.includes(page as Page) ? (page as Page) : 'search';
  return { page: p, incoming: typeof q === 'string' && q !== '' ? { q, n: 1 } : null };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function AppProvider({ children, initialPage = 'search', initialIncoming = null, initialSection = 'general' }: {
  children: ReactNode;
  initialPage?: Page;
  initialIncoming?: Incoming | null;
  initialSection?: Section;
}) {
  const [status, setStatus] = useState<Reply | null>(null);
  const [page, setPageState] = useState<Page>(initialPage);
  const [settingsSection, setSection] = useState<Section>(initialSection);
  const [incoming, setIncoming] = useState<Incoming | null>(initialIncoming);
  const [lastQuery, setLastQuery] = useState('');
  const [daemonDown, setDaemonDown] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [previewAsk, setPreviewAsk] = useState<{ itemId: number; n: number } | null>(null);
  const alive = useRef(true);
  const firstUnavailable = useRef(true);
  const diskChecked = useRef(false);
  const downRef = useRef<string | null>(null);
  downRef.current = daemonDown;

  const setPage = useCallback((p: Page) => {
    setPageState(p);
    if (TAB_PAGES.includes(p)) rememberMain({ page: p });
  }, []);

  const startService = useCallback(async () => {
    setStarting(true);
    try {
      try {
        await invoke('start_daemon');
      } catch (e) {
        if (alive.current) setDaemonDown(errorText(e, textsFor(languageInForce())));
        return;
      }
      for (let i = 0; i < 20 && alive.current; i++) {
        try {
          const s = await request({ type: 'status' }, 'status');
          if (!alive.current) return;
          setStatus(s);
          setDaemonDown(null);
          return;
        } catch {
          await sleep(250);
        }
      }
    } finally {
      if (alive.current) setStarting(false);
    }
  }, []);

  const openSettings = useCallback((section?: Section) => {
    invoke('open_settings', { section: section ?? null }).catch(() => {
      if (!alive.current) return;
      setSection(section ?? 'general');
      setPageState('settings');
    });
  }, []);

  useEffect(() => {
    alive.current = true;
    const poll = async () => {
      try {
        const s = await request({ type: 'status' }, 'status');
        if (!alive.current) return;
        setStatus(s);
        setDaemonDown(null);
        if (s.full_disk_access === false && !diskChecked.current) {
          diskChecked.current = true;
          invoke('full_disk_access_status')
            .then((own) => (own === true ? invoke('restart_daemon') : null))
            .catch(() => {});
        }
      } catch (e) {
        if (!alive.current || !isCmdError(e) || e.code !== 'daemon_unavailable') return;
        if (firstUnavailable.current) {
          firstUnavailable.current = false;
          void startService();
        } else if (downRef.current === null) {
          setDaemonDown(e.message);
        }
      }
    };
    void poll();
    const timer = setInterval(poll, 5000);
    const offs = [
      listen('sorvanta:query', (payload) => {
        setPageState('search');
        setIncoming((prev) => ({ q: typeof payload === 'string' ? payload : '', n: (prev?.n ?? 0) + 1 }));
      }),
      listen('sorvanta:feedback', () => {
        invoke('open_feedback_page', { zh: languageInForce() === 'zh' }).catch(() => {});
      }),
      // Linux has no Quick Look: the shell asks the main window to preview the item instead.
      listen('sorvanta:preview', (payload) => {
        const id = (payload as { itemId?: unknown } | null)?.itemId;
        if (!Number.isSafeInteger(id)) return;
        setPageState('search');
        setPreviewAsk((prev) => ({ itemId: id as number, n: (prev?.n ?? 0) + 1 }));
      }),
      listen('sorvanta:settings-inline', (payload) => {
        setSection(SECTIONS.includes(payload as Section) ? (payload as Section) : 'general');
        setPageState('settings');
      }),
    ];
    return () => {
      alive.current = false;
      clearInterval(timer);
      offs.forEach((off) => off());
    };
  }, [startService]);

  return (
    <Ctx.Provider
      value={{ status, page, setPage, settingsSection, incoming, lastQuery, setLastQuery, daemonDown, starting, startService, openSettings, previewAsk }}
    >
      {children}
    </Ctx.Provider>
  );
}
