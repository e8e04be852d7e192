// First-run onboarding: welcome, full disk access (macOS only), the semantic model, Claude
// Desktop, and a closing step with the indexing progress. The step reached is kept in web
// storage so a relaunched application resumes there.
import { Check, Cloud, Keyboard, Loader2, Search } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLang } from '../i18n/LangContext';
import { errorText } from '../lib/errors';
import { asEmbedder, downloadRuns, failedText, level1Done, megabytes, outage, percentOf, type Embedder } from '../lib/model';
import { initialStep, nextStep, prevStep, STEP_KEY, type Step } from '../lib/onboarding';
import { isMac } from '../lib/platform';
import { readText, writeText } from '../lib/storage';
import { request } from '../rpc';
import { invoke } from '../shell';
import { ClaudeCard, useClaude } from '../settings/Claude';
import { Button } from '../settings/Controls';
import { StatusDot } from '../ui/StatusDot';

/** Runs fn at once and every ms while mounted; fn gets a liveness check for its answers. */
function usePoll(fn: (alive: () => boolean) => void, ms: number) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    let live = true;
    const alive = () => live;
    ref.current(alive);
    const timer = setInterval(() => ref.current(alive), ms);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [ms]);
}

const Title = ({ children }: { children: ReactNode }) => <h1 className="mb-2 text-[22px] font-semibold">{children}</h1>;
const Body = ({ children }: { children: ReactNode }) => <p className="mb-4 max-w-[560px] text-center text-muted-foreground">{children}</p>;

function Welcome() {
  const { t } = useLang();
  const icons = [Cloud, Search, Keyboard];
  return (
    <>
      <img src="/app-icon.png" width={120} height={120} alt="" className="mb-4" />
      <Title>{t.onboarding.welcome}</Title>
      <Body>{t.onboarding.welcomeBody}</Body>
      <ul className="flex flex-col gap-2">
        {t.onboarding.points.map((p, i) => {
          const Icon = icons[i] ?? Check;
          return <li key={p} className="flex items-center gap-2"><Icon size={16} className="text-primary" />{p}</li>;
        })}
      </ul>
    </>
  );
}

function Disk({ granted, setGranted }: { granted: boolean; setGranted(v: boolean): void }) {
  const { t } = useLang();
  usePoll((alive) => {
    invoke<unknown>('full_disk_access_status').then((v) => alive() && setGranted(v === true), () => {});
  }, 1500);
  return (
    <>
      <Title>{t.onboarding.diskTitle}</Title>
      <Body>{t.onboarding.diskBody}</Body>
      <div className="mb-3 flex w-[520px] overflow-hidden rounded border border-border bg-field text-xs" aria-hidden>
        <ul className="w-[150px] bg-muted p-2">
          {t.onboarding.diskMock.map((n, i) => <li key={n} className={`rounded px-2 py-1 ${i === 3 ? 'bg-primary text-primary-foreground' : ''}`}>{n}</li>)}
        </ul>
        <div className="flex-1 p-2">
          <div className="mb-2 font-semibold">‹ {t.onboarding.diskMockTitle}</div>
          {[0, 1, 2].map((i) => (
            <div key={i} className="flex h-7 items-center gap-2 border-b border-border">
              {i === 1 ? (
                <>
                  <img src="/app-icon.png" width={16} height={16} alt="" />
                  Sorvanta
                  <span className="relative ml-auto h-4 w-7 rounded-full bg-primary"><span className="absolute right-0.5 top-0.5 h-3 w-3 rounded-full bg-field" /></span>
                </>
              ) : <span className="h-2 w-24 rounded bg-muted" />}
            </div>
          ))}
        </div>
      </div>
      <div className="mb-2 font-mono text-xs text-muted-foreground">{t.onboarding.diskPath}</div>
      {!granted && <p className="mb-2 max-w-[520px] text-center text-muted-foreground">{t.onboarding.diskRelaunch}</p>}
      <Button primary onClick={() => invoke('open_full_disk_access_settings').catch(() => {})}>{t.onboarding.openSettings}</Button>
      <div className="mt-3" data-testid="disk-state">
        {granted ? (
          <span className="flex items-center gap-1 text-success"><Check size={14} />{t.onboarding.granted}</span>
        ) : (
          <span className="flex items-center gap-1 text-warn"><Loader2 size={14} className="animate-spin" />{t.onboarding.waiting}</span>
        )}
      </div>
    </>
  );
}

function ModelStep() {
  const { t } = useLang();
  const [emb, setEmb] = useState<Embedder | null>(null);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(false);
  const count = useRef(0);
  const tRef = useRef(t);
  tRef.current = t;

  const read = useCallback(async (alive: () => boolean) => {
    try {
      const s = await request({ type: 'status' }, 'status');
      if (!alive()) return;
      count.current = 0;
      setError(null);
      const e = asEmbedder(s);
      setEmb(e);
      // The first time this visit finds no model and no download, it asks for one.
      if (e && !e.available && !downloadRuns(e) && !asked.current) {
        asked.current = true;
        await request({ type: 'download_model' }, 'ok');
        await read(alive);
      }
    } catch (err) {
      if (!alive()) return;
      const o = outage(count.current, err);
      count.current = o.count;
      if (o.show) setError(errorText(err, tRef.current));
    }
  }, []);
  usePoll((alive) => void read(alive), 1000);

  const d = emb?.download ?? null;
  const running = downloadRuns(emb);
  const p = d ? percentOf(d.done, d.total) : 0;
  return (
    <>
      <Title>{t.onboarding.modelTitle}</Title>
      <Body>{t.onboarding.modelBody}</Body>
      <div className="w-[460px] max-w-full rounded border border-border bg-field p-4" data-testid="model-card">
        <div className="flex items-center justify-between">
          <span className="font-medium">{t.onboarding.modelName}</span>
          {emb?.available ? (
            <Check size={16} className="text-success" />
          ) : running && d ? (
            <span className="text-muted-foreground">{megabytes(d.done)} / {megabytes(d.total)} MB · {p}%</span>
          ) : null}
        </div>
        {!emb?.available && running && <div className="mt-2 h-1 rounded bg-muted"><div className="h-full rounded bg-primary" style={{ width: `${Math.min(100, p)}%` }} /></div>}
        <div className="mt-2 text-muted-foreground">
          {emb?.available
            ? t.model.ready(emb.model_id ?? '')
            : d?.state === 'failed'
              ? <span className="text-error" title={d.error ?? ''}>{failedText(d, t)}</span>
              : t.onboarding.modelHint}
        </div>
      </div>
      {error !== null && <div className="mt-2 text-error" role="alert">{error}</div>}
    </>
  );
}

function ClaudeStep() {
  const { t } = useLang();
  const c = useClaude();
  return (
    <>
      <Title>{t.onboarding.claudeTitle}</Title>
      <Body>{t.onboarding.claudeBody}</Body>
      <ClaudeCard c={c} form="onboarding" />
      <p className="mt-3 text-muted-foreground">{t.onboarding.claudeCode}</p>
    </>
  );
}

function Done() {
  const { t } = useLang();
  const [p, setP] = useState<number | null>(null);
  usePoll((alive) => {
    request({ type: 'status' }, 'status').then((s) => alive() && setP(level1Done(s)), () => {});
  }, 3000);
  const cap = 'rounded border border-border-strong bg-field px-2 py-0.5 font-mono';
  return (
    <>
      <Title>{t.onboarding.doneTitle}</Title>
      <Body>{t.onboarding.doneBody}</Body>
      <div className="mb-4 flex items-center gap-2">
        <kbd className={cap}>{isMac() ? '⌥' : 'Alt'}</kbd>+<kbd className={cap}>{t.onboarding.space}</kbd>
      </div>
      {p !== null && (
        <div className="flex items-center gap-2" data-testid="done-progress">
          {p < 100 ? (
            <>
              <StatusDot kind="indexing" label={t.onboarding.indexing(p)} />
              {t.onboarding.indexing(p)}
              <span className="inline-block h-1 w-20 rounded bg-muted"><span className="block h-full rounded bg-primary" style={{ width: `${p}%` }} /></span>
            </>
          ) : (
            <>
              <StatusDot kind="ok" label={t.onboarding.indexed} />
              {t.onboarding.indexed}
            </>
          )}
        </div>
      )}
    </>
  );
}

export function Onboarding({ onDone }: { onDone(): void }) {
  const { t } = useLang();
  const disk = isMac();
  const [step, setStepState] = useState<Step>(() => initialStep(readText(STEP_KEY), disk));
  const [granted, setGranted] = useState(false);
  const go = (n: Step) => {
    setStepState(n);
    writeText(STEP_KEY, String(n));
  };
  const finish = () => {
    invoke('finish_onboarding').catch(() => {});
    writeText(STEP_KEY, null);
    onDone();
  };
  const skip = step === 1 || step === 3 ? t.onboarding.skip : step === 2 ? t.onboarding.skipForNow : null;
  const main = step === 0 ? t.onboarding.start : step === 4 ? t.onboarding.finish : t.onboarding.continue;
  return (
    <div className="flex h-full flex-col" data-testid="onboarding" data-step={step}>
      <div className="flex min-h-0 flex-1 flex-col items-center justify-center overflow-auto p-8" style={{ WebkitAppRegion: 'drag' } as React.CSSProperties}>
        <div className="flex flex-col items-center" style={{ WebkitAppRegion: 'no-drag' } as React.CSSProperties}>
          {step === 0 && <Welcome />}
          {step === 1 && <Disk granted={granted} setGranted={setGranted} />}
          {step === 2 && <ModelStep />}
          {step === 3 && <ClaudeStep />}
          {step === 4 && <Done />}
        </div>
      </div>
      <footer className="grid h-16 shrink-0 grid-cols-3 items-center border-t border-border px-6">
        <div>{step >= 1 && <Button onClick={() => go(prevStep(step, disk))}>{t.onboarding.back}</Button>}</div>
        <div className="flex items-center justify-center gap-1.5" role="img" aria-label={t.onboarding.steps(step + 1, 5)} data-testid="dots">
          {[0, 1, 2, 3, 4].map((i) => (
            <span key={i} className={`h-1.5 rounded-full ${i === step ? 'w-[18px] bg-primary' : 'w-1.5 bg-border-strong'}`} />
          ))}
        </div>
        <div className="flex justify-end gap-2">
          {skip && <Button onClick={() => go(nextStep(step, disk))}>{skip}</Button>}
          <Button primary data-testid="onboarding-next" disabled={step === 1 && !granted} onClick={() => (step === 4 ? finish() : go(nextStep(step, disk)))}>
            {main}
          </Button>
        </div>
      </footer>
    </div>
  );
}
