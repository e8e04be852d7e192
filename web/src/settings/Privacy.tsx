// Privacy section: sensitive folders, what AI apps may see of them, fetching bookmarked pages.
import { Lock, Minus, Plus } from 'lucide-react';
import { useState, type KeyboardEvent } from 'react';
import { useLang } from '../i18n/LangContext';
import { abbreviateHome } from '../lib/display';
import { invoke } from '../shell';
import { Block, ErrorLine, Radio, Switch } from './Controls';
import type { SettingsState } from './useSettings';

export function PrivacySection({ s }: { s: SettingsState }) {
  const { t } = useLang();
  const [selected, setSelected] = useState<string | null>(null);
  const rec = s.record;
  if (!rec) return <div data-testid="section-privacy"><ErrorLine text={s.error} /></div>;
  const disabled = !s.editable;
  const remove = (path: string) => {
    s.update({ sensitive: rec.sensitive.filter((p) => p !== path) });
    setSelected(null);
  };
  const add = async () => {
    const path = await invoke<unknown>('pick_folder', { title: t.prefs.addSensitive }).catch(() => null);
    if (typeof path === 'string' && path !== '' && !rec.sensitive.includes(path)) s.update({ sensitive: [...rec.sensitive, path] });
  };
  const onKey = (e: KeyboardEvent) => {
    if ((e.key === 'Backspace' || e.key === 'Delete') && selected !== null && !disabled) {
      e.preventDefault();
      remove(selected);
    }
  };
  return (
    <div data-testid="section-privacy">
      <p className="mb-3 text-muted-foreground">{t.prefs.privacyIntro}</p>
      <Block title={t.prefs.sensitive}>
        <ul role="listbox" aria-label={t.prefs.sensitive} tabIndex={0} onKeyDown={onKey} className="rounded border border-border bg-field outline-none focus:border-ring" data-testid="sensitive">
          {rec.sensitive.map((p) => (
            <li
              key={p}
              role="option"
              aria-selected={selected === p}
              title={p}
              onClick={() => setSelected(p)}
              className={`flex items-center gap-2 px-2 py-1 ${selected === p ? 'bg-selected' : ''}`}
            >
              <Lock size={12} />
              {abbreviateHome(p)}
            </li>
          ))}
          {t.prefs.alwaysDirs.map((p) => (
            <li key={p} className="flex items-center gap-2 px-2 py-1 text-muted-foreground">
              <Lock size={12} />
              {p}
              <span className="ml-auto rounded bg-muted px-1 text-xs">{t.prefs.always}</span>
            </li>
          ))}
        </ul>
        <div className="mt-1 flex gap-1">
          <button aria-label={t.prefs.addSensitive} title={t.prefs.addSensitive} disabled={disabled} onClick={() => void add()} className="rounded border border-border bg-button-secondary p-1 disabled:opacity-50">
            <Plus size={12} />
          </button>
          <button aria-label={t.prefs.removeSensitive} title={t.prefs.removeSensitive} disabled={disabled || selected === null} onClick={() => selected !== null && remove(selected)} className="rounded border border-border bg-button-secondary p-1 disabled:opacity-50">
            <Minus size={12} />
          </button>
        </div>
      </Block>
      <Block title={t.prefs.visibility}>
        <Radio
          name="sensitive_mode"
          label={t.prefs.visibility}
          value={rec.sensitive_mode}
          disabled={disabled}
          options={[
            { value: 'outline', title: t.prefs.outline, hint: t.prefs.outlineHint },
            { value: 'deny', title: t.prefs.deny, hint: t.prefs.denyHint },
          ]}
          onChange={(sensitive_mode) => s.update({ sensitive_mode })}
        />
      </Block>
      <Block>
        <div className="flex items-center justify-between gap-4">
          <div>
            <div className="font-medium">{t.prefs.fetch}</div>
            <div className="text-muted-foreground">{t.prefs.fetchHint}</div>
          </div>
          <Switch checked={rec.bookmark_fetch} disabled={disabled} label={t.prefs.fetch} onChange={(bookmark_fetch) => s.update({ bookmark_fetch })} />
        </div>
      </Block>
      {s.reason && <div className="text-warn">{s.reason}</div>}
      <ErrorLine text={s.error} />
    </div>
  );
}
