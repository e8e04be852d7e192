// The search page: query field with kind and time filters, the ranked list, the preview pane,
// and with an empty query the recent items and the ways to search.
import { Command } from 'cmdk';
import { ArrowLeft, Bookmark, Check, FileText, Folder, Loader2, Sparkles, Type } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useApp, rememberMain } from '../app/AppContext';
import { useLang } from '../i18n/LangContext';
import { errorText } from '../lib/errors';
import { groupNumber, level1Percent, locationText } from '../lib/display';
import { commandHeld, keyCap } from '../lib/keys';
import { addRecent, buildFilters, KINDS, readRecent, TIMES, type Kind, type RecentItem, type TimeRange } from '../lib/search';
import { openItem, quickLook, request } from '../rpc';
import { isMac } from '../lib/platform';
import { hideWindow } from '../shell';
import { Highlight } from '../ui/Highlight';
import { Searching } from '../ui/Searching';
import { useDebounced, useWide } from '../ui/hooks';
import { asHits, type Hit } from '../ui/types';
import { Preview } from './Preview';
import { SearchEmpty, type RecentHandle } from './SearchEmpty';

interface Results {
  query: string;
  hits: Hit[];
  ms: number;
}

export function openHit(hit: Hit, reveal: boolean) {
  if (!reveal) addRecent({ item_id: hit.item_id, title: hit.title, uri: hit.uris[0] ?? '', source: hit.source });
  openItem(hit.item_id, reveal).catch(() => {});
}

const MATCH_ICONS = { text: FileText, name: Type, meaning: Sparkles } as const;
const noFocus = (e: React.MouseEvent) => e.preventDefault();

function Keys({ children }: { children: ReactNode }) {
  return <span className="flex items-center gap-3">{children}</span>;
}
function K({ cap, label }: { cap: string; label: string }) {
  return (
    <span>
      <kbd className="font-sans">{cap}</kbd> {label}
    </span>
  );
}

export function SearchPage() {
  const { t } = useLang();
  const app = useApp();
  const wide = useWide();
  const [query, setQuery] = useState(app.lastQuery);
  const [kind, setKind] = useState<Kind>('all');
  const [time, setTime] = useState<TimeRange>('any');
  const [results, setResults] = useState<Results | null>(null);
  const [selection, setSelection] = useState('');
  const [spinner, setSpinner] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [recent, setRecent] = useState<RecentItem[]>(readRecent);
  const [picked, setPicked] = useState<RecentItem | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const recentRef = useRef<RecentHandle>(null);
  const consumed = useRef(0);
  const asked = useRef(0);
  const debounced = useDebounced(query.trim(), 150);

  const changeQuery = (q: string) => {
    setQuery(q);
    app.setLastQuery(q);
    rememberMain({ q });
  };

  useEffect(() => {
    const inc = app.incoming;
    if (inc && inc.n !== consumed.current) {
      consumed.current = inc.n;
      changeQuery(inc.q);
      field.current?.focus();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app.incoming]);

  useEffect(() => {
    const ask = app.previewAsk;
    if (!ask || ask.n === asked.current) return;
    asked.current = ask.n;
    const list = readRecent();
    setRecent(list);
    changeQuery('');
    setPicked(list.find((r) => r.item_id === ask.itemId) ?? { item_id: ask.itemId, title: '', uri: '', source: 'fs', at: Math.floor(Date.now() / 1000) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app.previewAsk]);

  useEffect(() => {
    if (debounced !== '') setPicked(null);
  }, [debounced]);

  useEffect(() => {
    if (debounced === '') {
      setResults(null);
      setSelection('');
      setPreviewOpen(false);
      setSpinner(false);
      return;
    }
    let live = true;
    const started = performance.now();
    const timer = setTimeout(() => live && setSpinner(true), 200);
    request({ type: 'search', query: debounced, filters: buildFilters(kind, time, Date.now()), limit: 50 }, 'search')
      .then((r) => {
        if (!live) return;
        const hits = asHits(r.hits);
        setError(null);
        setResults({ query: debounced, hits, ms: Math.round(typeof r.ms === 'number' ? r.ms : performance.now() - started) });
        setSelection(hits.length ? String(hits[0].item_id) : '');
      })
      .catch((e) => live && setError(errorText(e, t)))
      .finally(() => {
        clearTimeout(timer);
        if (live) setSpinner(false);
      });
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // the language only changes how a failure reads, not what is searched
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debounced, kind, time]);

  const hits = results?.hits ?? [];
  const selectedIndex = hits.findIndex((h) => String(h.item_id) === selection);
  const selected = selectedIndex >= 0 ? hits[selectedIndex] : null;
  const full = hits.length >= 50;
  const state = debounced === '' ? 'empty' : results && hits.length === 0 ? 'none' : 'results';
  const narrowPreview = !wide && previewOpen && state === 'results';
  const percent = level1Percent(app.status as Parameters<typeof level1Percent>[0]);

  // Opening the narrow preview hands it the focus, so its keys (← and Esc) work at once.
  useEffect(() => {
    if (narrowPreview) document.querySelector<HTMLElement>('[data-testid=preview]')?.focus();
  }, [narrowPreview]);

  const open = (hit: Hit, reveal: boolean) => {
    openHit(hit, reveal);
    if (!reveal) setRecent(readRecent());
  };
  const openRecent = (r: RecentItem) => {
    setRecent(addRecent({ item_id: r.item_id, title: r.title, uri: r.uri, source: r.source }));
    openItem(r.item_id, false).catch(() => {});
  };
  const focusPreview = () => document.querySelector<HTMLElement>('[data-testid=preview]')?.focus();
  const closePreview = () => {
    setPreviewOpen(false);
    field.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const cmd = commandHeld(e);
    const inField = e.target === field.current;
    if (cmd && e.altKey && /^(Digit|Numpad)[1-4]$/.test(e.code)) {
      setKind(KINDS[Number(e.code.slice(-1)) - 1]);
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing && (inField || (e.target as HTMLElement).closest?.('[cmdk-item]'))) {
      if (selected) open(selected, cmd);
    } else if (cmd && e.key.toLowerCase() === 'y' && selected) {
      // Linux has no Quick Look: in the wide page the preview pane is the preview.
      if (!wide) setPreviewOpen((o) => !o);
      else if (isMac()) quickLook(selected.item_id).catch(() => {});
      else focusPreview();
    } else if (narrowPreview && (e.key === 'ArrowLeft' || e.key === 'Escape')) {
      closePreview();
    } else if (narrowPreview && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      const i = Math.max(0, Math.min(hits.length - 1, selectedIndex + (e.key === 'ArrowDown' ? 1 : -1)));
      setSelection(String(hits[i].item_id));
    } else if (wide && e.key === 'ArrowLeft' && !inField) {
      field.current?.focus();
    } else if (e.key === 'ArrowRight' && inField && selected && field.current!.selectionStart === query.length && field.current!.selectionEnd === query.length) {
      if (!wide) setPreviewOpen(true);
      else focusPreview();
    } else if (e.key === 'Escape') {
      if (query !== '') changeQuery('');
      else hideWindow();
    } else if (e.key === 'ArrowDown' && inField && query.trim() === '') {
      if (!recentRef.current?.focusFirst()) return;
    } else return;
    e.preventDefault();
  };

  const count = results && hits.length > 0
    ? !wide
      ? t.search.countShort(hits.length, full)
      : `${t.search.count(hits.length, full)} · ${percent !== null && hits.every((h) => h.index_level === 0) ? t.search.nameOnlyYet : t.search.ms(results.ms)}`
    : '';

  const footer = (() => {
    const settings = <K cap={keyCap('⌘,')} label={t.search.hint.settings} />;
    if (!wide && state === 'results') {
      return (
        <>
          <div role="toolbar" aria-label={t.search.actions} className="flex gap-2">
            {selected && (
              <>
                <button onMouseDown={noFocus} onClick={() => open(selected, false)}>↵ {t.search.hint.open}</button>
                {selected.source !== 'bookmark' && <button onMouseDown={noFocus} onClick={() => open(selected, true)}>{keyCap('⌘↵')} {t.search.hint.reveal}</button>}
                {!previewOpen && <button onMouseDown={noFocus} onClick={() => setPreviewOpen(true)}>{keyCap('⌘Y')} {t.search.hint.preview}</button>}
              </>
            )}
          </div>
          <Keys>{previewOpen ? <><K cap="↑↓" label={t.search.hint.prevNext} /><K cap="←" label={t.search.hint.back} /></> : <><K cap="↑↓" label={t.search.hint.select} />{settings}</>}</Keys>
        </>
      );
    }
    const left =
      state === 'empty' ? (
        <Keys>
          {recent.length > 0 && <K cap="↓" label={t.search.hint.recent} />}
          <K cap={keyCap('⌥Space')} label={t.search.hint.quickSearch} />
        </Keys>
      ) : state === 'none' ? (
        <Keys><K cap="Esc" label={t.search.hint.clear} /><K cap={keyCap('⌘⌥1–4')} label={t.search.hint.kind} /></Keys>
      ) : (
        <Keys>
          <K cap="↑↓" label={t.search.hint.select} />
          <K cap="↵" label={t.search.hint.open} />
          <K cap={keyCap('⌘↵')} label={t.search.hint.reveal} />
          <K cap={keyCap('⌘Y')} label={wide ? t.search.hint.quickLook : t.search.hint.preview} />
        </Keys>
      );
    return <>{left}{settings}</>;
  })();

  return (
    <Command shouldFilter={false} loop={false} disablePointerSelection value={selection} onValueChange={setSelection} onKeyDown={onKeyDown} className="flex h-full flex-col" label={t.search.label}>
      {narrowPreview ? (
        <div className="flex items-center gap-2 border-b border-border px-3 py-2" data-testid="back-bar">
          <button className="flex items-center gap-1" onMouseDown={noFocus} onClick={closePreview}>
            <ArrowLeft size={14} />
            {t.search.back(hits.length, full)}
          </button>
          <span className="truncate text-muted-foreground">「{results?.query}」· {t.search.kind[kind]} · {t.search.time[time]}</span>
          <span className="ml-auto shrink-0 text-faint-foreground">← Esc</span>
        </div>
      ) : (
        <>
          <div className="flex items-center gap-2 border-b border-border px-3 py-2">
            <input
              ref={field}
              autoFocus
              aria-label={t.search.label}
              placeholder={t.search.placeholder}
              value={query}
              onChange={(e) => changeQuery(e.target.value)}
              className="min-w-0 flex-1 rounded border border-border bg-field px-2 py-1.5 outline-none focus:border-ring"
            />
            {spinner && <Searching label={t.search.searching} />}
            {count && <span className="shrink-0 text-muted-foreground" data-testid="count">{count}</span>}
          </div>
          <div className="flex gap-3 px-3 py-1.5" role="group">
            <label className="flex items-center gap-1">
              {t.search.kind.label}
              <select value={kind} onChange={(e) => setKind(e.target.value as Kind)} data-testid="kind">
                {KINDS.map((k) => <option key={k} value={k}>{t.search.kind[k]}</option>)}
              </select>
            </label>
            <label className="flex items-center gap-1">
              {t.search.time.label}
              <select value={time} onChange={(e) => setTime(e.target.value as TimeRange)} data-testid="time">
                {TIMES.map((k) => <option key={k} value={k}>{t.search.time[k]}</option>)}
              </select>
            </label>
          </div>
          {percent !== null && (
            <div role="status" aria-label={t.search.firstIndex} className="flex items-center gap-3 border-y border-border bg-warn-bg px-3 py-1 text-foreground-2" data-testid="first-index">
              <span className="font-medium">{t.search.firstIndex}</span>
              <span className="flex items-center gap-1"><Check size={12} className="text-success" />{t.search.levelName}</span>
              <span className="flex items-center gap-1">
                <Loader2 size={12} className="animate-spin" />
                {t.search.levelText}
                <span className="inline-block h-1 w-12 rounded bg-muted"><span className="block h-full rounded bg-primary" style={{ width: `${percent}%` }} /></span>
                {percent}%
              </span>
              <span className="text-muted-foreground">{t.search.levelMeaning}</span>
              {wide && <span className="ml-auto text-muted-foreground">{t.search.firstIndexHint}</span>}
            </div>
          )}
          {error !== null && <div className="px-3 py-1 text-error" role="alert">{error}</div>}
        </>
      )}
      <div className="flex min-h-0 flex-1">
        {state === 'empty' && (
          <SearchEmpty ref={recentRef} recent={recent} picked={picked} wide={wide} onPick={setPicked} onOpen={openRecent} onLeaveUp={() => field.current?.focus()} />
        )}
        {state === 'none' && <NoResults query={debounced} time={time} onAnyTime={() => setTime('any')} onClear={() => { changeQuery(''); field.current?.focus(); }} />}
        {state === 'results' && !narrowPreview && (
          <Command.List className={`overflow-auto ${wide ? 'w-[360px] shrink-0 border-r border-border' : 'flex-1'} ${spinner ? 'opacity-60' : ''}`}>
            {hits.map((h) => (
              <Command.Item
                key={h.item_id}
                value={String(h.item_id)}
                // Enter is the page's own key; a click selects and a double click opens.
                onSelect={() => {
                  setSelection(String(h.item_id));
                  if (!wide) setPreviewOpen(true);
                }}
                onDoubleClick={() => open(h, false)}
                className="cursor-default border-l-2 border-transparent px-3 py-1.5 data-[selected=true]:border-primary data-[selected=true]:bg-selected"
                data-testid="hit"
              >
                <HitRow hit={h} query={results!.query} selected={String(h.item_id) === selection} />
              </Command.Item>
            ))}
          </Command.List>
        )}
        {state === 'results' && (wide || previewOpen) && (
          <div className="min-w-0 flex-1"><Preview hit={selected} query={results?.query ?? ''} wide={wide} /></div>
        )}
      </div>
      <div className="flex items-center justify-between gap-3 border-t border-border px-3 py-1 text-faint-foreground" data-testid="footer">
        {footer}
      </div>
    </Command>
  );
}

function HitRow({ hit: h, query, selected }: { hit: Hit; query: string; selected: boolean }) {
  const { t } = useLang();
  const waiting = h.index_level === 0 && !h.name_only;
  const reason = (h.matched && h.matched in MATCH_ICONS ? h.matched : 'name') as keyof typeof MATCH_ICONS;
  const Icon = MATCH_ICONS[reason];
  return (
    <>
      <div className="flex justify-between gap-2">
        <span className="truncate"><Highlight text={h.title} query={query} strong={selected} /></span>
        <span className="shrink-0 whitespace-nowrap text-faint-foreground">{t.day.short(new Date(h.modified_at * 1000))}</span>
      </div>
      <div className="flex items-center gap-1 text-muted-foreground">
        {h.source === 'bookmark' && <Bookmark size={12} className="shrink-0" />}
        {h.kind === 'folder' && <Folder size={12} className="shrink-0" />}
        <span className="truncate" title={h.uris[0]}>{locationText(h.uris[0] ?? '', h.source, t.search.bookmarkAt)}</span>
        {h.uris.length > 1 && <span className="shrink-0" title={h.uris.slice(1).join('\n')}>{t.search.moreCopies(h.uris.length - 1)}</span>}
        {waiting && <span className="flex shrink-0 items-center gap-0.5"><Loader2 size={10} className="animate-spin" />{t.search.bodyIndexing} · </span>}
        <span className="flex shrink-0 items-center gap-0.5"><Icon size={10} />{t.search.matched[reason]}</span>
      </div>
      <div className="truncate text-foreground-2">
        {waiting ? t.search.bodyIndexingHint : h.snippet && <Highlight text={h.snippet} query={query} />}
      </div>
    </>
  );
}

function NoResults({ query, time, onAnyTime, onClear }: { query: string; time: TimeRange; onAnyTime(): void; onClear(): void }) {
  const { t } = useLang();
  const { status, setPage } = useApp();
  const l0 = (status?.levels as { l0?: { total?: number } } | undefined)?.l0?.total;
  const total = typeof l0 === 'number' ? groupNumber(l0) : '';
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center" data-testid="none">
      <div className="text-[15px] font-semibold">{t.search.noResults(query)}</div>
      <div className="text-muted-foreground">{t.search.noResultsBody(time === 'any' ? null : t.search.time[time], total)}</div>
      <div className="flex gap-2">
        {time !== 'any' && <button className="rounded border border-border px-2 py-1" onMouseDown={noFocus} onClick={onAnyTime}>{t.search.widenTime}</button>}
        <button className="rounded border border-border px-2 py-1" onMouseDown={noFocus} onClick={onClear}>{t.search.clear} <kbd className="font-sans text-xs opacity-70">Esc</kbd></button>
      </div>
      <button className="text-primary underline" onClick={() => setPage('roots')}>{t.search.missingPlace}</button>
    </div>
  );
}
