// The timeline page: files and bookmarks created or changed in the last 1, 7, 30 or 90 days,
// grouped by local day.
import { Command } from 'cmdk';
import { Archive, Bookmark, Code, File, FilePen, FilePlus, FileText, Image, Music, Table, Video } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useLang } from '../i18n/LangContext';
import { clockTime, groupNumber, locationText } from '../lib/display';
import { errorText } from '../lib/errors';
import { commandHeld, keyCap } from '../lib/keys';
import { addRecent } from '../lib/search';
import { entryKey, groupByDay, RANGES, shownEntries, timelineRequest, widerRange, type Range, type TimelineEntry } from '../lib/timeline';
import { openItem, quickLook, request } from '../rpc';

type Source = 'all' | 'fs' | 'bookmark';

function KindIcon({ kind, source }: { kind: string; source: string }) {
  const Icon =
    source === 'bookmark' ? Bookmark
    : ['pdf', 'docx', 'md', 'txt', 'html', 'mail', 'pptx'].includes(kind) ? FileText
    : ['xlsx', 'csv'].includes(kind) ? Table
    : kind === 'code' || kind === 'data' ? Code
    : kind === 'image' ? Image
    : kind === 'video' ? Video
    : kind === 'audio' ? Music
    : kind === 'archive' ? Archive
    : File;
  return <Icon size={14} className="shrink-0 text-muted-foreground" />;
}
type Change = 'all' | 'created' | 'modified';

function isEntry(v: unknown): v is TimelineEntry {
  const e = v as TimelineEntry;
  return typeof v === 'object' && v !== null && typeof e.at === 'number' && typeof e.item === 'object' && e.item !== null &&
    Number.isSafeInteger(e.item.item_id) && typeof e.item.title === 'string';
}

export function TimelinePage() {
  const { t } = useLang();
  const [range, setRange] = useState<Range>(7);
  const [source, setSource] = useState<Source>('all');
  const [change, setChange] = useState<Change>('all');
  const [filter, setFilter] = useState('');
  const [filterShown, setFilterShown] = useState(false);
  const [entries, setEntries] = useState<TimelineEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selection, setSelection] = useState('');
  const list = useRef<HTMLDivElement>(null);
  const filterField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setEntries(null);
    let live = true;
    request(timelineRequest(range, source, Date.now()), 'timeline')
      .then((r) => {
        if (!live) return;
        setEntries(Array.isArray(r.entries) ? r.entries.filter(isEntry) : []);
        setError(null);
      })
      .catch((e) => {
        if (!live) return;
        setEntries([]);
        setError(errorText(e, t));
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [range, source]);

  useEffect(() => list.current?.focus(), []);
  const shown = useMemo(() => shownEntries(entries ?? [], change, filter), [entries, change, filter]);
  const groups = useMemo(() => groupByDay(shown, new Date()), [shown]);
  const selected = shown.find((e) => entryKey(e) === selection) ?? shown[0] ?? null;
  const selectedKey = selected ? entryKey(selected) : '';

  const open = (e: TimelineEntry, reveal: boolean) => {
    if (!reveal) addRecent({ item_id: e.item.item_id, title: e.item.title, uri: e.item.uri, source: e.item.source });
    openItem(e.item.item_id, reveal).catch(() => {});
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const cmd = commandHeld(e);
    if (cmd && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      setFilterShown(true);
      setTimeout(() => filterField.current?.focus());
    } else if (cmd && e.altKey && /^Digit[1-3]$/.test(e.code)) {
      e.preventDefault();
      setSource((['all', 'fs', 'bookmark'] as const)[Number(e.code.slice(5)) - 1]);
    } else if (cmd && e.key.toLowerCase() === 'y' && selected) {
      e.preventDefault();
      quickLook(selected.item.item_id).catch(() => {});
    } else if (e.key === 'Enter' && !(e.target instanceof HTMLButtonElement)) {
      e.preventDefault();
      if (selected) open(selected, cmd);
    } else if (e.key === 'Escape' && e.target === filterField.current) {
      e.preventDefault();
      setFilterShown(false);
      list.current?.focus();
    }
  };

  const wider = widerRange(range);
  return (
    <Command shouldFilter={false} loop={false} disablePointerSelection value={selectedKey} onValueChange={setSelection} onKeyDown={onKeyDown} className="flex h-full flex-col" label={t.tabs.timeline}>
      <div className="flex flex-wrap items-center gap-3 border-b border-border px-3 py-2">
        <div role="group" aria-label={t.timeline.rangeLabel} className="flex rounded bg-segmented p-0.5">
          {RANGES.map((r) => (
            <button key={r} aria-pressed={r === range} onMouseDown={(e) => e.preventDefault()} onClick={() => setRange(r)} className={`rounded px-2 ${r === range ? 'bg-segmented-selected' : ''}`}>
              {t.timeline.range(r)}
            </button>
          ))}
        </div>
        <div role="group" aria-label={t.search.kind.label} className="flex rounded bg-segmented p-0.5">
          {(['all', 'fs', 'bookmark'] as const).map((s) => (
            <button key={s} aria-pressed={s === source} onMouseDown={(e) => e.preventDefault()} onClick={() => setSource(s)} className={`rounded px-2 ${s === source ? 'bg-segmented-selected' : ''}`}>
              {t.search.kind[s]}
            </button>
          ))}
        </div>
        <label className="flex items-center gap-1">
          {t.timeline.change.label}
          <select value={change} onChange={(e) => setChange(e.target.value as Change)} data-testid="change">
            {(['all', 'created', 'modified'] as const).map((c) => <option key={c} value={c}>{t.timeline.change[c]}</option>)}
          </select>
        </label>
        {filterShown && (
          <input ref={filterField} aria-label={t.timeline.filter} placeholder={t.timeline.filter} value={filter} onChange={(e) => setFilter(e.target.value)} className="rounded border border-border bg-field px-2 py-0.5" />
        )}
        {shown.length > 0 && <span className="ml-auto text-muted-foreground" data-testid="total">{t.timeline.total(groupNumber(shown.length))}</span>}
      </div>
      {error !== null && <div className="px-3 py-1 text-error" role="alert">{error}</div>}
      {entries === null ? (
        <div className="p-4 text-muted-foreground">{t.common.loading}</div>
      ) : shown.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center" data-testid="timeline-empty">
          <div className="font-semibold">{t.timeline.empty(range)}</div>
          <div className="text-muted-foreground">{t.timeline.emptyBody}</div>
          {wider !== null && <button className="rounded border border-border px-2 py-1" onClick={() => setRange(wider)}>{t.timeline.widen(wider)}</button>}
        </div>
      ) : (
        <Command.List ref={list} tabIndex={0} className="flex-1 overflow-auto outline-none">
          {groups.map((g) => (
            <Command.Group
              key={g.day}
              heading={
                <div className="flex justify-between px-3 pt-2 text-muted-foreground">
                  <span>{g.daysAgo === 0 ? `${t.timeline.today} · ${t.day.long(g.date)}` : g.daysAgo === 1 ? `${t.timeline.yesterday} · ${t.day.long(g.date)}` : t.day.long(g.date)}</span>
                  <span>{t.timeline.groupCount(g.entries.length)}</span>
                </div>
              }
            >
              {g.entries.map((e) => (
                <Command.Item key={entryKey(e)} value={entryKey(e)} onSelect={() => setSelection(entryKey(e))} onDoubleClick={() => open(e, false)} data-testid="entry"
                  className="flex h-[34px] cursor-default items-center gap-3 border-l-2 border-transparent px-3 data-[selected=true]:border-primary data-[selected=true]:bg-selected">
                  <span className="font-mono text-faint-foreground">{clockTime(new Date(e.at * 1000))}</span>
                  <KindIcon kind={e.item.kind} source={e.item.source} />
                  <span className={`max-w-[420px] truncate ${entryKey(e) === selectedKey ? 'font-semibold' : ''}`}>{e.item.title}</span>
                  <span className="truncate text-muted-foreground">{locationText(e.item.uri, e.item.source, t.search.bookmarkAt)}</span>
                  <span className="ml-auto flex shrink-0 items-center gap-1 text-muted-foreground">
                    {e.event === 'created' ? <FilePlus size={12} /> : <FilePen size={12} />}
                    {e.event === 'created' ? t.timeline.created : t.timeline.modified}
                  </span>
                </Command.Item>
              ))}
            </Command.Group>
          ))}
        </Command.List>
      )}
      <div className="flex items-center justify-between gap-3 border-t border-border px-3 py-1 text-faint-foreground" data-testid="timeline-footer">
        {shown.length === 0 ? (
          <>
            <span>{keyCap('⌘⌥1–3')} {t.search.hint.kind}</span>
            <span>{keyCap('⌘,')} {t.search.hint.settings}</span>
          </>
        ) : (
          <>
            <div role="toolbar" aria-label={t.search.actions} className="flex gap-3">
              {selected && (
                <>
                  <button onMouseDown={(e) => e.preventDefault()} onClick={() => open(selected, false)}>↵ {t.search.hint.open}</button>
                  {selected.item.source !== 'bookmark' && <button onMouseDown={(e) => e.preventDefault()} onClick={() => open(selected, true)}>{keyCap('⌘↵')} {t.search.hint.reveal}</button>}
                  <button onMouseDown={(e) => e.preventDefault()} onClick={() => quickLook(selected.item.item_id).catch(() => {})}>{keyCap('⌘Y')} {t.search.hint.preview}</button>
                </>
              )}
            </div>
            <span>↑↓ {t.search.hint.select} · {keyCap('⌘F')} {t.timeline.filter}</span>
          </>
        )}
      </div>
    </Command>
  );
}
