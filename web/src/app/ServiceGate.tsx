// Stands in front of onboarding and the settings window until the service answers; starts the
// service once by itself, later only from its button. It never goes back from "up".
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLang } from '../i18n/LangContext';
import { errorText, isCmdError } from '../lib/errors';
import { request } from '../rpc';
import { invoke } from '../shell';

type GateState = { kind: 'checking' | 'up' | 'starting' } | { kind: 'down'; message: string };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function ServiceGate({ children }: { children: ReactNode }) {
  const { t } = useLang();
  const [state, setState] = useState<GateState>({ kind: 'checking' });
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const check = useCallback(async (): Promise<boolean> => {
    try {
      await request({ type: 'status' }, 'status');
    } catch (e) {
      // Any command error but daemon_unavailable means the service answered.
      if (!isCmdError(e) || e.code === 'daemon_unavailable') {
        if (alive.current) setState((s) => (s.kind === 'up' ? s : { kind: 'down', message: errorText(e, tRef.current) }));
        return false;
      }
    }
    if (alive.current) setState({ kind: 'up' });
    return true;
  }, []);

  const start = useCallback(async () => {
    setState({ kind: 'starting' });
    try {
      await invoke('start_daemon');
    } catch (e) {
      if (alive.current) setState({ kind: 'down', message: errorText(e, tRef.current) });
      return;
    }
    for (let i = 0; i < 20 && alive.current; i++) {
      if (await check()) return;
      await sleep(250);
    }
  }, [check]);

  useEffect(() => {
    alive.current = true;
    void check().then((up) => {
      if (!up && alive.current) void start();
    });
    return () => {
      alive.current = false;
    };
  }, [check, start]);

  if (state.kind === 'up') return <>{children}</>;
  if (state.kind === 'down') {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" data-testid="gate-down">
        <div className="text-[15px] font-semibold">{t.gate.down}</div>
        <div className="text-xs text-muted-foreground">{state.message}</div>
        <button className="rounded bg-primary px-3 py-1 text-primary-foreground" onClick={() => void start()}>
          {t.gate.start}
        </button>
      </div>
    );
  }
  return (
    <div className="flex h-full items-center justify-center gap-2 text-muted-foreground" data-testid="gate-connecting">
      <Loader2 size={16} className="animate-spin" />
      {t.gate.connecting}
    </div>
  );
}
