// Model section: the choice between the standard and the enhanced model, and the model panel
// with the download, the rebuild after a switch and the low-memory advice.
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { groupNumber } from '../lib/display';
import { errorText } from '../lib/errors';
import {
  adviseStandard, asEmbedder, downloadPercent, downloadRuns, failedText, megabytes, modelName, outage, switchPercent, type Embedder,
} from '../lib/model';
import { request } from '../rpc';
import { invoke } from '../shell';
import { Block, Button, ErrorLine, Radio } from './Controls';
import { asSettings, type Settings, type SettingsState } from './useSettings';

/** The rebuild line and bar of a model switch; used by the status page too. */
export function SwitchProgress({ e }: { e: Embedder }) {
  const { t } = useLang();
  if (!e.switch) return null;
  const p = switchPercent(e.switch);
  return (
    <div className="mt-1" data-testid="switching">
      <div className="text-muted-foreground">
        {t.status.switching(modelName(e.switch.to, t), groupNumber(e.switch.done), groupNumber(e.switch.total), p)}
      </div>
      <div className="mt-1 h-1 rounded bg-muted"><div className="h-full rounded bg-primary" style={{ width: `${p}%` }} /></div>
    </div>
  );
}

export function ModelPanel() {
  const { t } = useLang();
  const [emb, setEmb] = useState<Embedder | null>(null);
  const [gib, setGib] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [switched, setSwitched] = useState(false);
  const count = useRef(0);
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const read = useCallback(async () => {
    try {
      const s = await request({ type: 'status' }, 'status');
      if (!alive.current) return;
      count.current = 0;
      setError(null);
      setEmb(asEmbedder(s));
    } catch (e) {
      if (!alive.current) return;
      const o = outage(count.current, e);
      count.current = o.count;
      if (o.show) setError(errorText(e, tRef.current));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    invoke<unknown>('system_memory_gb').then(
      (v) => alive.current && setGib(typeof v === 'number' && v > 0 ? v : 0),
      () => {},
    );
    void read();
    return () => {
      alive.current = false;
    };
  }, [read]);

  const polling = downloadRuns(emb) || emb?.switch != null;
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => void read(), 1000);
    return () => clearInterval(timer);
  }, [polling, read]);

  const useStandard = async () => {
    try {
      const r = await request({ type: 'get_settings' }, 'settings');
      const s = asSettings(r.settings);
      if (!s) throw { code: 'internal', message: '意外的响应 settings' };
      await request({ type: 'set_settings', settings: { ...s, model: 'e5-small' } satisfies Settings }, 'ok');
      if (alive.current) setSwitched(true);
    } catch (e) {
      if (alive.current) setError(errorText(e, tRef.current));
    }
  };

  const download = async () => {
    setError(null);
    try {
      await request({ type: 'download_model' }, 'ok');
      await read();
    } catch (e) {
      if (alive.current) setError(errorText(e, tRef.current));
    }
  };

  const d = emb?.download ?? null;
  const failed = d?.state === 'failed';
  return (
    <div data-testid="model-panel">
      {switched && <div className="mb-2 text-success">{t.model.switched}</div>}
      {emb && !switched && adviseStandard(gib, emb.configured) && (
        <div className="mb-2 rounded bg-warn-bg px-3 py-2 text-warn" data-testid="low-memory">
          <div>{t.model.lowMemory(gib)}</div>
          <Button className="mt-2" onClick={() => void useStandard()}>{t.model.useStandard}</Button>
        </div>
      )}
      {emb && <SwitchProgress e={emb} />}
      {emb &&
        (emb.available ? (
          <div className="mt-1 text-success">{t.model.ready(emb.model_id ?? '')}</div>
        ) : d && downloadRuns(emb) ? (
          <div className="mt-1" data-testid="model-download">
            <div className="flex items-center gap-2">
              <Loader2 size={14} className="animate-spin" />
              <span>{d.state === 'done' ? t.model.enabling : t.model.downloading}</span>
              <span>{downloadPercent(d)}%</span>
              <span className="text-muted-foreground">（{megabytes(d.done)} MB / {megabytes(d.total)} MB）</span>
            </div>
            <div className="mt-1 h-1 rounded bg-muted"><div className="h-full rounded bg-primary" style={{ width: `${Math.min(100, downloadPercent(d))}%` }} /></div>
          </div>
        ) : (
          <div className="mt-1">
            <div className="text-muted-foreground">{t.model.intro(emb.configured === 'e5-small' ? 130 : 600)}</div>
            {failed && <div className="mt-1 text-error" title={d?.error ?? ''}>{failedText(d!, t)}</div>}
            <Button primary className="mt-2" onClick={() => void download()}>{failed ? t.model.retry : t.model.download}</Button>
          </div>
        ))}
      <ErrorLine text={error} />
    </div>
  );
}

export function ModelSection({ s }: { s: SettingsState }) {
  const { t } = useLang();
  const [pending, setPending] = useState<Settings['model'] | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [gib, setGib] = useState(0);
  useEffect(() => {
    invoke<unknown>('system_memory_gb').then((v) => setGib(typeof v === 'number' && v > 0 ? v : 0), () => {});
  }, []);
  const choose = (m: Settings['model']) => {
    setNotice(null);
    setPending(m === s.record?.model ? null : m);
  };
  const confirm = async () => {
    if (!pending) return;
    const m = pending;
    if (await s.saveNow({ model: m })) {
      setPending(null);
      setNotice(m === 'bge-m3' ? t.index.enhancedStarted : t.index.saved);
    }
  };
  return (
    <div data-testid="section-model">
      <p className="mb-3 text-muted-foreground">{t.prefs.modelIntro}</p>
      <Block title={t.index.model}>
        <Radio
          name="model"
          label={t.index.model}
          value={pending ?? s.record?.model ?? null}
          disabled={!s.record || !s.editable}
          options={[
            { value: 'e5-small', title: t.prefs.modelStandard, hint: t.prefs.modelStandardHint },
            { value: 'bge-m3', title: t.prefs.modelEnhanced, hint: t.prefs.modelEnhancedHint },
          ]}
          onChange={choose}
        />
        {pending && (
          <div className="mt-2 rounded border border-border bg-field p-3" data-testid="model-confirm">
            <p>{pending === 'bge-m3' ? t.index.enhancedConfirm : t.index.standardConfirm}</p>
            {pending === 'bge-m3' && gib > 0 && gib <= 8 && <p className="mt-1 text-warn">{t.model.lowMemory(gib)}</p>}
            <div className="mt-2 flex gap-2">
              <Button onClick={() => setPending(null)}>{t.common.cancel}</Button>
              <Button primary onClick={() => void confirm()}>{pending === 'bge-m3' ? t.index.downloadAndSwitch : t.index.switchModel}</Button>
            </div>
          </div>
        )}
        {notice && <div className="mt-2 text-success" data-testid="model-notice">{notice}</div>}
        {s.reason && <div className="mt-1 text-warn">{s.reason}</div>}
      </Block>
      <Block title={t.prefs.modelState}>
        <ModelPanel />
      </Block>
      <ErrorLine text={s.error} />
    </div>
  );
}
