// Update panel: the running version, the check and the install.
import { useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { errorText } from '../lib/errors';
import { invoke } from '../shell';
import { Button, ErrorLine } from './Controls';

interface Available {
  version: string;
  notes: string;
}

function asCheck(v: unknown): { configured: boolean; available: Available | null } {
  const r = (typeof v === 'object' && v !== null ? v : {}) as { configured?: unknown; available?: unknown };
  const a = r.available as { version?: unknown; notes?: unknown } | null | undefined;
  return {
    configured: r.configured === true,
    available: a && typeof a === 'object' && typeof a.version === 'string' ? { version: a.version, notes: typeof a.notes === 'string' ? a.notes : '' } : null,
  };
}

export function UpdateSection() {
  const { t } = useLang();
  const [version, setVersion] = useState<string | null>(null);
  const [configured, setConfigured] = useState(false);
  const [result, setResult] = useState<{ available: Available | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    invoke<unknown>('app_version').then((v) => alive.current && typeof v === 'string' && setVersion(v), () => {});
    invoke<unknown>('check_update', { dry: true }).then((v) => alive.current && setConfigured(asCheck(v).configured), () => {});
    return () => {
      alive.current = false;
    };
  }, []);
  const check = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = asCheck(await invoke('check_update', { dry: false }));
      if (alive.current) setResult({ available: r.available });
    } catch (e) {
      if (alive.current) setError(errorText(e, t));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('install_update');
      // the application restarts itself; the panel stays busy until then
    } catch (e) {
      if (alive.current) {
        setError(errorText(e, t));
        setBusy(false);
      }
    }
  };
  return (
    <div data-testid="section-update">
      {version !== null && <div className="mb-2">{t.update.current(version)}</div>}
      {configured && <Button disabled={busy} onClick={() => void check()}>{t.update.check}</Button>}
      {result && !result.available && <div className="mt-2 text-muted-foreground">{t.update.upToDate}</div>}
      {result?.available && (
        <div className="mt-2 rounded border border-border bg-field p-3" data-testid="update-available">
          <div className="font-medium">{t.update.available(result.available.version)}</div>
          <div className="mt-1 whitespace-pre-line text-muted-foreground">{result.available.notes}</div>
          <Button primary className="mt-2" disabled={busy} onClick={() => void install()}>{t.update.install}</Button>
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}
