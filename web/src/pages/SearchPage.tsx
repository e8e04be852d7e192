// The search page: query field with kind and time filters, the ranked list, the preview pane,
// and with an empty query the recent items and the ways to search.
import { Command } from 'cmdk';
import { Bookmark, Folder } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useApp, rememberMain } from '../app/AppContext';
import { useLang } from '../i18n/LangContext';
import { errorText } from '../lib/errors';
import { locationText, groupNumber } from '../lib/display';
import { commandHeld, keyCap } from '../lib/keys';
import { addRecent, buildFilters, KINDS, readRecent, TIMES, type Kind, type TimeRange } from '../lib/search';
import { openItem, quickLook, request } from '../rpc';
import { isMac } from '../lib/platform';
import { hideWindow } from '../shell';
import { Highlight } from '../ui/Highlight';
import { Searching } from '../ui/Searching';
import { useDebounced, useWide } from '../ui/hooks';
import { asHits, type Hit } from '../ui/types';
import { Preview } from './Preview';

interface Results {
  query: string;
  hits: Hit[];
  ms: number;
}

export function openHit(hit: Hit, reveal: boolean) {
  if (!reveal) addRecent({ item_id: hit.item_id, title: hit.title, uri: hit.uris[0] ?? '', source: hit.source });
  openItem(hit.item_id, reveal).catch(() => {});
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
  const field = useRef<HTMLInputElement>(null);
  const consumed = useRef(0);
  const debounced = useDebounced(query.trim(), 150);

  useEffect(() => {
    const inc = app.incoming;
    if (inc && inc.n !== consumed.current) {
      consumed.current = inc.n;
      setQuery(inc.q);
      field.current?.focus();
    }
  }, [app.incoming]);

  const changeQuery = (q: string) => {
    setQuery(q);
    app.setLastQuery(q);
    rememberMain({ q });
  };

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
  const selected = hits.find((h) => String(h.item_id) === selection) ?? null;
  const full = hits.length >= 50;
  const state = debounced === '' ? 'empty' : results && hits.length === 0 ? 'none' : 'results';

  const onKeyDown = (e: KeyboardEvent) => {
    const cmd = commandHeld(e);
    if (cmd && e.altKey && /^Digit[1-4]$/.test(e.code)) {
      setKind(KINDS[Number(e.code.slice(5)) - 1]);
      e.preventDefault();
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (selected) openHit(selected, cmd);
    } else if (cmd && e.key.toLowerCase() === 'y' && selected) {
      e.preventDefault();
      // Linux has no Quick Look: in the wide page the preview pane is the preview.
      if (!wide) setPreviewOpen((o) => !o);
      else if (isMac()) quickLook(selected.item_id).catch(() => {});
      else document.querySelector<HTMLElement>('[data-testid=preview]')?.focus();
    } else if (!wide && previewOpen && (e.key === 'ArrowLeft' || e.key === 'Escape')) {
      e.preventDefault();
      setPreviewOpen(false);
      field.current?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (query !== '') changeQuery('');
      else hideWindow();
    }
  };

  const count = results && hits.length > 0
    ? wide
      ? `${t.search.count(hits.length, full)} · ${t.search.ms(results.ms)}`
      : t.search.countShort(hits.length, full)
    : '';

  return (
    <Command shouldFilter={false} loop={false} disablePointerSelection value={selection} onValueChange={setSelection} onKeyDown={onKeyDown} className="flex h-full flex-col" label={t.search.label}>
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <input
          ref={field}
          autoFocus
          aria-label={t.search.label}
          placeholder={t.search.placeholder}
          value={query}
          onChange={(e) => changeQuery(e.target.value)}
          className="flex-1 rounded border border-border bg-field px-2 py-1.5 outline-none focus:border-ring"
        />
        {spinner && <Searching label={t.search.searching} />}
        {count && <span className="text-muted-foreground" data-testid="count">{count}</span>}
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
      {error !== null && <div className="px-3 py-1 text-error" role="alert">{error}</div>}
      <div className="flex min-h-0 flex-1">
        {state === 'empty' && <EmptyState />}
        {state === 'none' && <NoResults query={debounced} time={time} onAnyTime={() => setTime('any')} onClear={() => { changeQuery(''); field.current?.focus(); }} />}
        {state === 'results' && (!previewOpen || wide) && (
          <Command.List className={`overflow-auto ${wide ? 'w-[360px] border-r border-border' : 'flex-1'} ${spinner ? 'opacity-60' : ''}`}>
            {hits.map((h) => (
              <Command.Item
                key={h.item_id}
                value={String(h.item_id)}
                // Enter is the page's own key; a click selects and a double click opens.
                onSelect={() => {
                  setSelection(String(h.item_id));
                  if (!wide) setPreviewOpen(true);
                }}
                onDoubleClick={() => openHit(h, false)}
                className="cursor-default border-l-2 border-transparent px-3 py-1.5 data-[selected=true]:border-primary data-[selected=true]:bg-selected"
                data-testid="hit"
              >
                <div className="flex justify-between gap-2">
                  <span className="truncate"><Highlight text={h.title} query={results!.query} strong={String(h.item_id) === selection} /></span>
                  <span className="shrink-0 whitespace-nowrap text-faint-foreground">{t.day.short(new Date(h.modified_at * 1000))}</span>
                </div>
                <div className="flex items-center gap-1 text-muted-foreground">
                  {h.source === 'bookmark' && <Bookmark size={12} />}
                  {h.kind === 'folder' && <Folder size={12} />}
                  <span className="truncate" title={h.uris[0]}>{locationText(h.uris[0] ?? '', h.source, t.search.bookmarkAt)}</span>
                  {h.uris.length > 1 && <span title={h.uris.slice(1).join('\n')}>{t.search.moreCopies(h.uris.length - 1)}</span>}
                  {h.index_level === 0 && !h.name_only && <span>{t.search.bodyIndexing} · </span>}
                  <span>{t.search.matched[(h.matched ?? 'name') as 'name'] ?? t.search.matched.name}</span>
                </div>
                <div className="truncate text-foreground-2">
                  {h.index_level === 0 && !h.name_only ? t.search.bodyIndexingHint : h.snippet && <Highlight text={h.snippet} query={results!.query} />}
                </div>
              </Command.Item>
            ))}
          </Command.List>
        )}
        {state === 'results' && (wide || previewOpen) && (
          <div className="min-w-0 flex-1"><Preview hit={selected} query={results?.query ?? ''} /></div>
        )}
      </div>
      <div className="flex justify-between border-t border-border px-3 py-1 text-faint-foreground">
        <span>{state === 'results' ? `↑↓ · ↵ ${t.preview.open} · ${keyCap('⌘↵')} ${t.preview.reveal}` : ''}</span>
        <span>{keyCap('⌘,')} {t.tabs.settings}</span>
      </div>
    </Command>
  );
}

function EmptyState() {
  const { t } = useLang();
  const recent = readRecent();
  return (
    <div className="flex flex-1 gap-4 overflow-auto p-4" data-testid="empty">
      {recent.length > 0 && (
        <div className="w-[360px]">
          <div className="mb-2 text-muted-foreground">{t.search.recent}</div>
          {recent.map((r) => (
            <button
              key={r.item_id}
              className="block w-full truncate px-2 py-1 text-left"
              onDoubleClick={() => { addRecent({ item_id: r.item_id, title: r.title, uri: r.uri, source: r.source }); openItem(r.item_id, false).catch(() => {}); }}
            >
              {r.title}
            </button>
          ))}
        </div>
      )}
      <div className="flex-1">
        <div className="mb-2 font-semibold">{t.search.tipsTitle}</div>
        {t.search.tips.map((tip) => (
          <div key={tip.title} className="mb-2">
            <div className="font-medium">{tip.title}</div>
            <div className="text-muted-foreground">{tip.body}</div>
          </div>
        ))}
      </div>
    </div>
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
        {time !== 'any' && <button className="rounded border border-border px-2 py-1" onClick={onAnyTime}>{t.search.widenTime}</button>}
        <button className="rounded border border-border px-2 py-1" onClick={onClear}>{t.search.clear} Esc</button>
      </div>
      <button className="text-primary underline" onClick={() => setPage('roots')}>{t.search.missingPlace}</button>
    </div>
  );
}
