// One settings state per settings panel: the service's settings record, whether it may be
// changed, and the save that follows a change. Changes within 600 ms go out as one save of the
// whole record; a save still pending when the panel closes is sent at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { errorText, unexpectedReply } from '../lib/errors';
import { request } from '../rpc';

export interface Settings {
  bookmark_fetch: boolean;
  sensitive: string[];
  sensitive_mode: 'outline' | 'deny';
  mode: 'aggressive' | 'balanced' | 'eco';
  model: 'e5-small' | 'bge-m3';
}

/** The record of a settings reply, or null when any member is missing or of another type. */
export function asSettings(v: unknown): Settings | null {
  const s = v as Record<string, unknown>;
  if (typeof v !== 'object' || v === null) return null;
  const ok =
    typeof s.bookmark_fetch === 'boolean' &&
    Array.isArray(s.sensitive) &&
    s.sensitive.every((x) => typeof x === 'string') &&
    (s.sensitive_mode === 'outline' || s.sensitive_mode === 'deny') &&
    (s.mode === 'aggressive' || s.mode === 'balanced' || s.mode === 'eco') &&
    (s.model === 'e5-small' || s.model === 'bge-m3');
  return ok ? (s as unknown as Settings) : null;
}

export interface SettingsState {
  record: Settings | null;
  editable: boolean;
  reason: string | null;
  error: string | null;
  update(patch: Partial<Settings>): void;
  saveNow(patch: Partial<Settings>): Promise<boolean>;
}

export function useSettings(): SettingsState {
  const { t } = useLang();
  const [record, setRecord] = useState<Settings | null>(null);
  const [editable, setEditable] = useState(true);
  const [reason, setReason] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const current = useRef<Settings | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const save = useCallback(async (): Promise<boolean> => {
    const settings = current.current;
    if (!settings) return false;
    try {
      await request({ type: 'set_settings', settings }, 'ok');
      if (alive.current) setError(null);
      return true;
    } catch (e) {
      if (alive.current) setError(tRef.current.prefs.saveFailed(errorText(e, tRef.current)));
      return false;
    }
  }, []);

  const merge = (patch: Partial<Settings>): boolean => {
    if (!current.current) return false;
    current.current = { ...current.current, ...patch };
    setRecord(current.current);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    return true;
  };

  const update = useCallback((patch: Partial<Settings>) => {
    if (!merge(patch)) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      void save();
    }, 600);
  }, [save]);

  const saveNow = useCallback(async (patch: Partial<Settings>) => (merge(patch) ? save() : false), [save]);

  useEffect(() => {
    alive.current = true;
    request({ type: 'get_settings' }, 'settings').then(
      (r) => {
        if (!alive.current) return;
        const s = asSettings(r.settings);
        if (!s) {
          setError(errorText(unexpectedReply('settings'), tRef.current));
          return;
        }
        current.current = s;
        setRecord(s);
        setEditable(r.editable !== false);
        setReason(typeof r.reason === 'string' ? r.reason : null);
      },
      (e) => alive.current && setError(errorText(e, tRef.current)),
    );
    return () => {
      alive.current = false;
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
        void save();
      }
    };
  }, [save]);

  return { record, editable, reason, error, update, saveNow };
}
