// The status page's bookmark box: dead links and duplicate bookmarks, each list fetched when
// its row opens. Titles, addresses and folders are the service's text, shown as text.
import { ChevronDown, ChevronRight, Link } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { browserOf, groupNumber } from '../lib/display';
import { errorText } from '../lib/errors';
import { openItem, request } from '../rpc';

type Row = 'dead' | 'dups';
interface Dead {
  item_id: number;
  title: string;
  uri: string;
}
interface Place {
  item_id: number;
  title: string;
  source: string;
  folder: string;
}
interface Group {
  url: string;
  places: Place[];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const isId = (v: unknown): v is number => Number.isSafeInteger(v);

function host(uri: string): string {
  try {
    return new URL(uri).host;
  } catch {
    return uri;
  }
}

function asDead(v: unknown): Dead[] {
  return Array.isArray(v)
    ? v.flatMap((x) => (x && isId(x.item_id) ? [{ item_id: x.item_id, title: str(x.title), uri: str(x.uri) }] : []))
    : [];
}

function asGroups(v: unknown): Group[] {
  return Array.isArray(v)
    ? v.flatMap((g) =>
        g && Array.isArray(g.places)
          ? [{
              url: str(g.url),
              places: g.places.flatMap((p: Record<string, unknown>) =>
                p && isId(p.item_id) ? [{ item_id: p.item_id, title: str(p.title), source: str(p.source), folder: str(p.folder) }] : [],
              ),
            }]
          : [],
      )
    : [];
}

const open = (id: number) => openItem(id, false).catch(() => {});

export function BookmarkBox({ deadLinks, duplicateGroups }: { deadLinks: number; duplicateGroups: number }) {
  const { t } = useLang();
  const [openRow, setOpenRow] = useState<Row | null>(null);
  const [dead, setDead] = useState<Dead[] | null>(null);
  const [groups, setGroups] = useState<Group[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    setError(null);
    if (openRow === null) return;
    let live = true;
    const fail = (e: unknown) => live && setError(errorText(e, tRef.current));
    if (openRow === 'dead') {
      setDead(null);
      request({ type: 'bookmark_dead_links' }, 'dead_links').then((r) => live && setDead(asDead(r.items)), fail);
    } else {
      setGroups(null);
      request({ type: 'bookmark_duplicates' }, 'duplicates').then((r) => live && setGroups(asGroups(r.groups)), fail);
    }
    return () => {
      live = false;
    };
  }, [openRow]);

  const row = (id: Row, label: string, count: string, n: number) => (
    <button
      className="flex w-full items-center gap-2 px-3 py-1.5 text-left disabled:opacity-50"
      disabled={n === 0}
      aria-expanded={openRow === id}
      onClick={() => setOpenRow((o) => (o === id ? null : id))}
      data-testid={`bookmarks-${id}`}
    >
      {openRow === id ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
      <span>{label}</span>
      <span className="ml-auto text-muted-foreground">{count}</span>
    </button>
  );

  const list = (id: Row) => {
    if (openRow !== id) return null;
    let body;
    if (error !== null) body = <div className="text-error" role="alert">{error}</div>;
    else if (id === 'dead') {
      body = dead === null ? t.common.loading : dead.length === 0 ? t.status.noDeadLinks : dead.map((d) => (
        <button key={d.item_id} className="flex w-full items-center gap-2 py-1 text-left" onClick={() => void open(d.item_id)}>
          <Link size={12} />
          <span className="truncate">{d.title}</span>
          <span className="ml-auto shrink-0 text-muted-foreground">{host(d.uri)}</span>
        </button>
      ));
    } else {
      body = groups === null ? t.common.loading : groups.length === 0 ? t.status.noDuplicates : (
        <div aria-label={t.status.duplicatesLabel}>
          {groups.map((g, i) => (
            <div key={`${g.url}#${i}`} className="mb-2">
              <div className="truncate font-mono text-xs text-muted-foreground">{g.url}</div>
              {g.places.map((p) => (
                <button key={p.item_id} className="flex w-full items-center gap-2 py-0.5 pl-3 text-left" onClick={() => void open(p.item_id)}>
                  <span className="truncate">{p.title}</span>
                  <span className="ml-auto shrink-0 text-muted-foreground">{browserOf(p.source)} · {p.folder === '' ? t.status.rootFolder : p.folder}</span>
                </button>
              ))}
            </div>
          ))}
        </div>
      );
    }
    return <div className="max-h-[280px] overflow-auto border-t border-border px-6 py-2" data-testid={`list-${id}`}>{body}</div>;
  };

  return (
    <div className="mt-4 rounded border border-border" data-testid="bookmark-box">
      <div className="border-b border-border px-3 py-1.5 font-semibold">{t.status.bookmarks}</div>
      {row('dead', t.status.deadLinksRow, groupNumber(deadLinks), deadLinks)}
      {list('dead')}
      {row('dups', t.status.duplicatesRow, t.status.groups(duplicateGroups), duplicateGroups)}
      {list('dups')}
    </div>
  );
}
