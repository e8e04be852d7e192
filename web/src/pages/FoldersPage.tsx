// The folders page: whole home or selected top-level folders, plus other locations. Saving hands
// the list to the service, which restarts with it; the page waits for the new roots to show.
import { AlertCircle, Check, Folder, HardDrive, Loader2, Plus } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { abbreviateHome, groupNumber } from '../lib/display';
import { errorText } from '../lib/errors';
import {
  addFolder, asRootsReply, changeCount, chooseSelected, initialChoice, isCloud, isDrive, isNew,
  lastComponent, removeOther, rootsChanged, selection, toggle, type Choice, type RootsReply,
} from '../lib/roots';
import { request } from '../rpc';
import { invoke } from '../shell';

type Message = { kind: 'saving' | 'done' | 'error'; text: string };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function getRoots(): Promise<RootsReply> {
  const r = asRootsReply(await request({ type: 'get_roots' }, 'roots'));
  if (!r) throw { code: 'internal', message: '意外的响应 roots' };
  return r;
}

function Badge({ text }: { text: string }) {
  return <span className="ml-1.5 rounded bg-selected px-1 text-xs text-primary">{text}</span>;
}

export function FoldersPage() {
  const { t } = useLang();
  const [reply, setReply] = useState<RootsReply | null>(null);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const load = useCallback((r: RootsReply) => {
    setReply(r);
    setChoice(initialChoice(r));
  }, []);

  useEffect(() => {
    alive.current = true;
    getRoots().then(
      (r) => alive.current && load(r),
      (e) => alive.current && setLoadError(errorText(e, tRef.current)),
    );
    return () => {
      alive.current = false;
    };
  }, [load]);

  if (!reply || !choice) {
    return (
      <div className="p-6 text-muted-foreground" data-testid="folders-loading">
        {loadError ?? t.common.loading}
      </div>
    );
  }

  const saving = message?.kind === 'saving';
  const disabled = !reply.editable || saving;
  const sel = selection(reply, choice);
  const changes = changeCount(reply, choice);
  const tickedOthers = choice.others.filter((p) => choice.ticked.includes(p));

  const pick = async () => {
    const path = await invoke<unknown>('pick_folder', { title: t.roots.pickTitle }).catch(() => null);
    if (typeof path === 'string' && path !== '' && alive.current) setChoice((c) => c && addFolder(reply, c, path));
  };

  const save = async () => {
    const before = reply.roots;
    setMessage({ kind: 'saving', text: t.roots.saving });
    try {
      await request({ type: 'set_roots', roots: sel }, 'ok');
    } catch (e) {
      if (alive.current) setMessage({ kind: 'error', text: errorText(e, tRef.current) });
      return;
    }
    // The service restarts with the new list; its roots change once it is back.
    for (let i = 0; i < 60; i++) {
      await sleep(i === 0 ? 300 : 500);
      if (!alive.current) return;
      let r: RootsReply;
      try {
        r = await getRoots();
      } catch {
        continue;
      }
      if (rootsChanged(before, r.roots)) {
        if (!alive.current) return;
        load(r);
        setMessage({ kind: 'done', text: tRef.current.roots.done });
        return;
      }
    }
    if (alive.current) setMessage({ kind: 'error', text: tRef.current.roots.timeout });
  };

  const radio = (whole: boolean, title: string, hint: string) => (
    <label className="flex items-start gap-2 py-1.5">
      <input
        type="radio"
        name="scope"
        checked={choice.wholeHome === whole}
        disabled={disabled}
        onChange={() => setChoice((c) => c && (whole ? { ...c, wholeHome: true } : chooseSelected(reply, c)))}
        className="mt-1"
      />
      <span>
        <span className="font-medium">{title}</span>
        <span className="block text-muted-foreground">{hint}</span>
      </span>
    </label>
  );

  return (
    <div className="flex h-full flex-col" data-testid="folders-page">
      <div className="flex min-h-0 flex-1 gap-6 overflow-auto p-4">
        <section className="min-w-0 flex-1">
          <h2 className="mb-2 font-semibold">{t.roots.scope}</h2>
          {!reply.editable && reply.reason && (
            <div className="mb-2 rounded bg-muted px-3 py-2 text-muted-foreground" data-testid="roots-reason">{reply.reason}</div>
          )}
          <div role="radiogroup" aria-label={t.roots.scope}>
            {radio(true, t.roots.wholeHome, t.roots.wholeHomeHint)}
            {radio(false, t.roots.selected, t.roots.selectedHint)}
          </div>
          <ul className="ml-6" data-testid="candidates">
            {reply.candidates.map((c) => (
              <li key={c.path} className="flex h-[31px] items-center gap-2">
                <input
                  type="checkbox"
                  aria-label={c.name}
                  checked={choice.wholeHome || choice.ticked.includes(c.path)}
                  disabled={disabled || choice.wholeHome}
                  onChange={() => setChoice((x) => x && toggle(x, c.path))}
                />
                <Folder size={14} className="text-muted-foreground" />
                <span title={c.path} className="truncate">{c.name}</span>
                {!choice.wholeHome && isNew(reply, choice, c.path) && <Badge text={t.roots.newBadge} />}
                <span className="ml-auto text-muted-foreground">{c.count === undefined ? '—' : t.roots.items(c.count)}</span>
              </li>
            ))}
          </ul>
        </section>
        <section className="w-[300px] shrink-0">
          <h2 className="mb-2 font-semibold">{t.roots.other}</h2>
          <ul data-testid="others">
            {tickedOthers.map((p) => (
              <li key={p} className="flex items-start gap-2 py-1.5">
                {isDrive(p) ? <HardDrive size={14} className="mt-0.5" /> : <Folder size={14} className="mt-0.5" />}
                <div className="min-w-0 flex-1">
                  <div className="truncate">
                    {lastComponent(p)}
                    {isNew(reply, choice, p) && <Badge text={t.roots.newBadge} />}
                  </div>
                  <div className="truncate text-muted-foreground" title={p}>
                    {isDrive(p) ? `${p} · ${t.roots.connected}` : abbreviateHome(p)}
                  </div>
                  {isCloud(p) && <div className="text-muted-foreground">{t.roots.cloudNote}</div>}
                </div>
                {reply.editable && (
                  <button className="text-muted-foreground underline" disabled={disabled} onClick={() => setChoice((c) => c && removeOther(c, p))}>
                    {t.roots.remove}
                  </button>
                )}
              </li>
            ))}
            {reply.editable && (
              <li>
                <button className="flex items-center gap-1 py-1.5 text-primary" disabled={disabled} onClick={() => void pick()}>
                  <Plus size={14} />
                  {t.roots.addFolder}
                </button>
              </li>
            )}
          </ul>
          <h3 className="mt-4 mb-1 font-semibold">{t.roots.skipped}</h3>
          <ul className="list-disc pl-5 text-muted-foreground">
            {t.roots.skippedList.map((s) => <li key={s}>{s}</li>)}
          </ul>
          <p className="mt-3 text-muted-foreground">{t.roots.sensitiveNote}</p>
        </section>
      </div>
      {reply.editable && (changes > 0 || message) && (
        <div className="flex h-[46px] shrink-0 items-center gap-2 border-t border-border px-4" data-testid="roots-bar">
          {saving ? <Loader2 size={14} className="animate-spin" /> : message?.kind === 'done' ? <Check size={14} className="text-success" /> : <AlertCircle size={14} className="text-warn" />}
          <div className="min-w-0 flex-1 truncate" data-testid="roots-message">
            {sel.length === 0 ? (
              <span className="text-warn">{t.roots.needOne}</span>
            ) : message ? (
              <span className={message.kind === 'error' ? 'text-warn' : ''}>{message.text}</span>
            ) : (
              <>
                <b>{t.roots.unsaved(changes)}</b> <span className="text-muted-foreground">{t.roots.unsavedHint}</span>
              </>
            )}
          </div>
          {changes > 0 && (
            <>
              <button className="rounded border border-border bg-button-secondary px-2 py-0.5" disabled={saving} onClick={() => { setChoice(initialChoice(reply)); setMessage(null); }}>
                {t.roots.revert}
              </button>
              <button className="rounded bg-primary px-2 py-0.5 text-primary-foreground disabled:opacity-50" disabled={saving || sel.length === 0} onClick={() => void save()}>
                {t.roots.saveRestart}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
