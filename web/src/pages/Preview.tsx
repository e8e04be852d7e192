// Preview pane of the selected hit: header with the meta line and actions, the outline with the
// chosen section's text (or the folder listing, or why there is nothing to show), similar files
// and tags. Everything the service sends is rendered as text.
import { Check, File, Folder, Loader2, Lock, X } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { request, openItem } from '../rpc';
import { abbreviateHome } from '../lib/display';
import { errorText } from '../lib/errors';
import { keyCap } from '../lib/keys';
import { chooseSection, metaLine, sectionBody, type SectionSummary } from '../lib/preview';
import { uriPath } from '../lib/uri';
import { useLang } from '../i18n/LangContext';
import { Highlight } from '../ui/Highlight';
import { asHits, type Hit, type ReadContent } from '../ui/types';

interface Loaded {
  index: number;
  title: string;
  text: string;
}

interface TagInfo {
  name: string;
  facet?: string | null;
  confirmed: boolean;
}

interface Item {
  title: string;
  kind: string;
  source: string;
  modified_at: number;
  pages?: number | null;
  index_level: number;
  name_only: boolean;
  cloud_only: boolean;
}

interface Data {
  item: Item;
  content: ReadContent | null;
  restricted: boolean;
}

function asTags(v: unknown): TagInfo[] {
  return Array.isArray(v)
    ? v.flatMap((x) => (x && typeof x.name === 'string' ? [{ name: x.name, facet: x.facet ?? null, confirmed: x.confirmed !== false }] : []))
    : [];
}

function asItem(v: unknown, hit: Hit): Item {
  const i = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  return {
    title: typeof i.title === 'string' ? i.title : hit.title,
    kind: typeof i.kind === 'string' ? i.kind : hit.kind,
    source: typeof i.source === 'string' ? i.source : hit.source,
    modified_at: typeof i.modified_at === 'number' ? i.modified_at : hit.modified_at,
    pages: typeof i.pages === 'number' ? i.pages : null,
    index_level: typeof i.index_level === 'number' ? i.index_level : 0,
    name_only: i.name_only === true,
    cloud_only: i.cloud_only === true,
  };
}

const noFocus = (e: React.MouseEvent) => e.preventDefault();
const Hint = ({ children }: { children: ReactNode }) => <span className="ml-1 text-xs opacity-70">{children}</span>;

export function Preview({ hit, query, wide = true }: { hit: Hit | null; query: string; wide?: boolean }) {
  const { t } = useLang();
  const [data, setData] = useState<Data | null>(null);
  const [section, setSection] = useState<Loaded | null>(null);
  const [similar, setSimilar] = useState<Hit[]>([]);
  const [tags, setTags] = useState<TagInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const id = hit?.item_id ?? null;
  const waiting = hit !== null && hit.index_level === 0 && !hit.name_only;

  const loadSection = (itemId: number, s: SectionSummary, alive: () => boolean) => {
    request({ type: 'read', item_id: itemId, level: 'section', section: s.index, page: null }, 'read')
      .then((r) => {
        if (!alive()) return;
        const c = r.content as ReadContent | undefined;
        if (c?.level === 'section' && typeof c.text === 'string') {
          const title = typeof c.title === 'string' ? c.title : s.title;
          setSection({ index: s.index, title, text: sectionBody(title, c.text) });
        } else if (c?.level === 'restricted') {
          setError(t.preview.restrictedError(String(c.reason ?? '')));
        }
      })
      .catch((e) => alive() && setError(errorText(e, t)));
  };

  useEffect(() => {
    setData(null);
    setSection(null);
    setSimilar([]);
    setTags([]);
    setError(null);
    if (id === null || !hit || waiting) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const alive = () => live;
    request({ type: 'read', item_id: id, level: 'outline', section: null, page: null }, 'read')
      .then((r) => {
        if (!live) return;
        const content = (typeof r.content === 'object' && r.content !== null ? r.content : null) as ReadContent | null;
        const item = asItem(r.item, hit);
        setData({ item, content, restricted: r.restricted === true });
        setTags(asTags((r.item as { tags?: unknown } | undefined)?.tags));
        if (content?.level === 'outline' && Array.isArray(content.sections)) {
          const s = chooseSection(content.sections, hit.section, query);
          if (s) loadSection(id, s, alive);
        }
        if (item.index_level >= 2) {
          timer = setTimeout(() => {
            request({ type: 'similar', item_id: id, limit: 6 }, 'similar')
              .then((s) => live && setSimilar(asHits(s.hits)))
              .catch(() => {});
          }, 250);
        }
      })
      .catch((e) => live && setError(errorText(e, t)));
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // the pane restarts only when the selected item changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  if (!hit) {
    return <div className="flex h-full items-center justify-center text-muted-foreground" data-testid="preview-pick">{t.preview.pick}</div>;
  }

  const tagAction = (type: 'confirm_tag' | 'remove_tag', name: string) => {
    request({ type, item_id: hit.item_id, name }, 'tag').then(
      (r) => setTags(asTags(r.tags)),
      (e) => setError(errorText(e, t)),
    );
  };

  const meta = metaLine(data?.item ?? { kind: hit.kind, source: hit.source, modified_at: hit.modified_at }, t);
  const reason = t.search.matched[(hit.matched ?? 'name') as 'name'] ?? t.search.matched.name;
  const c = data?.content ?? null;
  return (
    <div className="selectable flex h-full flex-col overflow-hidden outline-none" data-testid="preview" tabIndex={-1} aria-label={t.preview.label}>
      <div className="border-b border-border px-4 py-3">
        <div className="text-[15px] font-semibold" data-testid="preview-title">{hit.title || data?.item.title}</div>
        <div className="text-muted-foreground" data-testid="preview-meta">{wide ? meta : `${meta} · ${reason}`}</div>
        {wide && (
          <div className="mt-2 flex gap-2">
            <button className="rounded bg-primary px-2 py-0.5 text-primary-foreground" onMouseDown={noFocus} onClick={() => openItem(hit.item_id, false).catch(() => {})}>
              {t.preview.open}<Hint>↵</Hint>
            </button>
            {hit.source !== 'bookmark' && (
              <button className="rounded border border-border bg-button-secondary px-2 py-0.5" onMouseDown={noFocus} onClick={() => openItem(hit.item_id, true).catch(() => {})}>
                {t.preview.reveal}<Hint>{keyCap('⌘↵')}</Hint>
              </button>
            )}
          </div>
        )}
        {hit.uris.length > 1 && (
          <div className="mt-2 text-muted-foreground" data-testid="other-copies">
            <div>{t.preview.otherCopies(hit.uris.length - 1)}</div>
            {hit.uris.slice(1).map((u) => {
              const path = uriPath(u);
              return <div key={u} title={path} className="truncate font-mono text-xs">{abbreviateHome(path)}</div>;
            })}
          </div>
        )}
      </div>
      {error !== null && <div className="px-4 py-1 text-error" role="alert">{error}</div>}
      <div className="min-h-0 flex-1 overflow-auto px-4 py-2" data-testid="preview-body">
        {waiting && (
          <div data-testid="preview-waiting">
            <p className="mb-2 text-muted-foreground">{t.search.pendingPreview}</p>
            <div className="flex items-center gap-1"><Check size={14} className="text-success" />{t.search.levelName}</div>
            <div className="flex items-center gap-1"><Loader2 size={14} className="animate-spin" />{t.search.pendingText}</div>
            <div className="pl-[18px] text-muted-foreground">{t.search.pendingMeaning}</div>
          </div>
        )}
        {data?.restricted && c?.level !== 'restricted' && (
          <div className="mb-2 rounded bg-warn-bg px-2 py-1 text-warn" data-testid="restricted-banner">{t.preview.restrictedBanner}</div>
        )}
        {c?.level === 'outline' && <Outline sections={Array.isArray(c.sections) ? c.sections : []} section={section} query={query} wide={wide} onPick={(s) => loadSection(hit.item_id, s, () => true)} />}
        {(c?.level === 'full' || c?.level === 'section') && typeof c.text === 'string' && (
          <div className="whitespace-pre-wrap"><Highlight text={c.text} query={query} /></div>
        )}
        {c?.level === 'restricted' && (
          <div className="flex items-center gap-2 text-muted-foreground"><Lock size={14} />{t.preview.restricted(String(c.reason ?? ''))}</div>
        )}
        {c?.level === 'metadata_only' && (
          <div className="text-muted-foreground">
            {data!.item.cloud_only ? t.preview.cloudOnly : data!.item.name_only ? t.preview.nameOnly : t.preview.metadataOnly}
          </div>
        )}
        {c?.level === 'listing' && <Listing content={c} />}
      </div>
      {wide && data && (similar.length > 0 || tags.length > 0) && (
        <div className="border-t border-border px-4 py-2" data-testid="preview-footer">
          {similar.length > 0 && (
            <div className="flex flex-wrap items-center gap-2" data-testid="similar">
              <span className="text-muted-foreground">{t.preview.similar}</span>
              {similar.map((s) => (
                <button key={s.item_id} className="max-w-[240px] truncate rounded bg-muted px-2" onMouseDown={noFocus} onClick={() => openItem(s.item_id, false).catch(() => {})}>
                  {s.title}
                </button>
              ))}
            </div>
          )}
          {tags.length > 0 && (
            <div className="mt-1 flex flex-wrap items-center gap-2" data-testid="tags">
              <span className="text-muted-foreground">{t.tags.label}</span>
              {tags.map((tag) => (
                <span
                  key={tag.name}
                  title={tag.confirmed ? undefined : t.tags.aiUnconfirmed}
                  className={`flex items-center gap-1 rounded px-1.5 ${tag.confirmed ? 'bg-muted' : 'border border-dashed border-border-strong text-muted-foreground'}`}
                  data-testid="tag"
                >
                  {tag.name}
                  {!tag.confirmed && <span className="rounded bg-selected px-0.5 text-[10px]">AI</span>}
                  {!tag.confirmed && (
                    <button aria-label={t.tags.confirm(tag.name)} onMouseDown={noFocus} onClick={() => tagAction('confirm_tag', tag.name)}><Check size={12} /></button>
                  )}
                  <button aria-label={t.tags.remove(tag.name)} onMouseDown={noFocus} onClick={() => tagAction('remove_tag', tag.name)}><X size={12} /></button>
                </span>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function Outline({ sections, section, query, wide, onPick }: {
  sections: SectionSummary[];
  section: Loaded | null;
  query: string;
  wide: boolean;
  onPick(s: SectionSummary): void;
}) {
  const { t } = useLang();
  if (sections.length === 0) return <div className="text-muted-foreground">{t.preview.noSections}</div>;
  const text = section && (
    <div className="whitespace-pre-wrap py-1" data-testid="section-text">
      <Highlight text={section.text} query={query} />
    </div>
  );
  const entry = (s: SectionSummary) => (
    <button
      title={s.first_line}
      className={`rounded px-1 text-left ${section?.index === s.index ? 'bg-muted font-semibold' : ''}`}
      onMouseDown={noFocus}
      onClick={() => onPick(s)}
    >
      {s.title === '正文' ? t.preview.fullText : s.title}
    </button>
  );
  if (!wide) {
    return (
      <div className="flex gap-3">
        <ul className="w-[150px] shrink-0">
          {sections.map((s) => <li key={s.index} style={{ paddingLeft: 12 * Math.max(0, s.level - 1) }}>{entry(s)}</li>)}
        </ul>
        <div className="min-w-0 flex-1">
          {section && <div className="font-semibold">{section.title}</div>}
          {text}
        </div>
      </div>
    );
  }
  return (
    <ul>
      <li className="mb-1 text-muted-foreground">{t.preview.toc}</li>
      {sections.map((s) => (
        <li key={s.index} style={{ paddingLeft: 12 * Math.max(0, s.level - 1) }}>
          {entry(s)}
          {section?.index === s.index && text}
        </li>
      ))}
    </ul>
  );
}

function Listing({ content }: { content: Extract<ReadContent, { level: 'listing' }> }) {
  const { t } = useLang();
  const entries = Array.isArray(content.entries) ? content.entries : [];
  if (entries.length === 0) return <div className="text-muted-foreground">{t.preview.emptyFolder}</div>;
  const total = typeof content.total === 'number' ? content.total : entries.length;
  return (
    <div data-testid="listing">
      <div className="mb-1 text-muted-foreground">
        {content.truncated ? t.preview.listingTruncated(entries.length, total) : t.preview.listingCount(total)}
      </div>
      {entries.map((e, i) => {
        const id = Number.isSafeInteger(e.item_id) ? (e.item_id as number) : null;
        return (
          <button
            key={`${e.name}#${i}`}
            disabled={id === null}
            onDoubleClick={() => id !== null && openItem(id, false).catch(() => {})}
            className="flex w-full items-center gap-2 py-0.5 text-left disabled:opacity-60"
          >
            {e.kind === 'folder' ? <Folder size={14} /> : <File size={14} />}
            <span className="truncate">{String(e.name)}</span>
          </button>
        );
      })}
    </div>
  );
}
