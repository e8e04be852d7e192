// General section: launch at login, interface language, resource mode.
import { useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { systemLanguage, type Preference } from '../i18n/language';
import { errorText } from '../lib/errors';
import { invoke } from '../shell';
import { Block, Button, ErrorLine, Radio, Switch } from './Controls';
import type { SettingsState } from './useSettings';

const MODES = ['aggressive', 'balanced', 'eco'] as const;

function LoginItem() {
  const { t } = useLang();
  const [state, setState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    invoke<unknown>('login_item_status').then(
      (s) => alive.current && setState(typeof s === 'string' ? s : null),
      (e) => alive.current && setError(errorText(e, t)),
    );
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const on = state === 'enabled' || state === 'requires_approval';
  const broken = state === 'unavailable' || state === 'not_found';
  const set = (enabled: boolean) => {
    setError(null);
    invoke<unknown>('set_login_item', { enabled }).then(
      (s) => alive.current && typeof s === 'string' && setState(s),
      (e) => alive.current && setError(errorText(e, t)),
    );
  };
  return (
    <Block>
      <div className="flex items-center justify-between gap-4">
        <div>
          <div className="font-medium">{t.settings.login}</div>
          <div className="text-muted-foreground">{broken ? t.settings.loginHint[state as 'unavailable' | 'not_found'] : t.prefs.loginHint}</div>
        </div>
        <Switch checked={on} disabled={state === null || broken} label={t.settings.login} onChange={set} testId="login-switch" />
      </div>
      {state === 'requires_approval' && (
        <div className="mt-2 flex items-center justify-between gap-2 rounded bg-warn-bg px-3 py-2 text-warn">
          <span>{t.prefs.loginApproval}</span>
          <Button onClick={() => invoke('open_login_items_settings').catch(() => {})}>{t.settings.openLoginItems}</Button>
        </div>
      )}
      <ErrorLine text={error} />
    </Block>
  );
}

export function LanguageChoice() {
  const { t, preference, setPreference } = useLang();
  const sys = systemLanguage(navigator.languages, navigator.language);
  return (
    <Block>
      <label className="flex items-center justify-between gap-4">
        <span className="font-medium">{t.settings.language}</span>
        <select value={preference} onChange={(e) => setPreference(e.target.value as Preference)} data-testid="language" className="rounded border border-border bg-field px-2 py-1">
          <option value="system">{t.settings.languageSystem(t.settings.languageNames[sys])}</option>
          <option value="zh">{t.settings.languageNames.zh}</option>
          <option value="en">{t.settings.languageNames.en}</option>
        </select>
      </label>
    </Block>
  );
}

export function GeneralSection({ s }: { s: SettingsState }) {
  const { t } = useLang();
  return (
    <div data-testid="section-general">
      <LoginItem />
      <LanguageChoice />
      <Block title={t.prefs.resources}>
        <Radio
          name="mode"
          label={t.prefs.resources}
          value={s.record?.mode ?? null}
          disabled={!s.record || !s.editable}
          options={MODES.map((m) => ({ value: m, title: t.status.modeName[m], hint: t.status.modeHint[m] }))}
          onChange={(mode) => s.update({ mode })}
        />
        {s.reason && <div className="mt-1 text-warn">{s.reason}</div>}
      </Block>
      <ErrorLine text={s.error} />
    </div>
  );
}
