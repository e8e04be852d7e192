// Preview pane of the selected hit: the outline, the chosen section's text, similar files.
import { useEffect, useState } from 'react';
import { request } from '../rpc';
import { openItem } from '../rpc';
import { errorText } from '../lib/errors';
import { markingTerms } from '../lib/highlight';
import { useLang } from '../i18n/LangContext';
import { Highlight } from '../ui/Highlight';
import { asHits, type Hit, type ReadContent, type SectionSummary } from '../ui/types';

interface Loaded {
  index: number;
  title: string;
  text: string;
}

/** Section text without a first line that repeats the title (with or without a "#" mark). */
export function sectionBody(title: string, text: string): string {
  const nl = text.indexOf('\n');
  const first = (nl < 0 ? text : text.slice(0, nl)).replace(/^#{1,6} /, '').trim();
  const rest = first === title.trim() ? (nl < 0 ? '' : text.slice(nl + 1)) : text;
  return rest.replace(/^\s+/, '');
}

export function chooseSection(sections: SectionSummary[], hitSection: number | null | undefined, query: string) {
  if (hitSection !== null && hitSection !== undefined) {
    const s = sections.find((x) => x.index === hitSection);
    if (s) return s;
  }
  const terms = markingTerms(query).map((t) => t.toLowerCase());
  return sections.find((s) => terms.some((t) => s.title.toLowerCase().includes(t))) ?? null;
}

export function Preview({ hit, query }: { hit: Hit | null; query: string }) {
  const { t } = useLang();
  const [outline, setOutline] = useState<ReadContent | null>(null);
  const [section, setSection] = useState<Loaded | null>(null);
  const [similar, setSimilar] = useState<Hit[]>([]);
  const [error, setError] = useState<string | null>(null);
  const id = hit?.item_id ?? null;
  const waiting = hit !== null && hit.index_level === 0 && !hit.name_only;

  const loadSection = (itemId: number, s: SectionSummary, alive: () => boolean) => {
    request({ type: 'read', item_id: itemId, level: 'section', section: s.index, page: null }, 'read')
      .then((r) => {
        if (!alive()) return;
        const c = r.content as ReadContent;
        if (c?.level === 'section') {
          setSection({ index: s.index, title: c.title, text: sectionBody(c.title, c.text) });
        } else if (c?.level === 'restricted') {
          setError(c.reason);
        }
      })
      .catch((e) => alive() && setError(errorText(e, t)));
  };

  useEffect(() => {
    setOutline(null);
    setSection(null);
    setSimilar([]);
    setError(null);
    if (id === null || !hit || waiting) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const alive = () => live;
    request({ type: 'read', item_id: id, level: 'outline', section: null, page: null }, 'read')
      .then((r) => {
        if (!live) return;
        const c = (r.content ?? null) as ReadContent | null;
        setOutline(c);
        if (c?.level === 'outline' && Array.isArray(c.sections)) {
          const s = chooseSection(c.sections, hit.section, query);
          if (s) loadSection(id, s, alive);
        }
        const level = (r.item as { index_level?: number } | undefined)?.index_level ?? 0;
        if (level >= 2) {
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
    return <div className="flex h-full items-center justify-center text-muted-foreground">{t.preview.pick}</div>;
  }
  return (
    <div className="selectable flex h-full flex-col overflow-hidden" data-testid="preview" tabIndex={-1}>
      <div className="border-b border-border px-4 py-3">
        <div className="text-[15px] font-semibold">{hit.title}</div>
        <div className="mt-2 flex gap-2">
          <button className="rounded bg-primary px-2 py-0.5 text-primary-foreground" onMouseDown={(e) => e.preventDefault()} onClick={() => openItem(hit.item_id, false).catch(() => {})}>
            {t.preview.open}
          </button>
          {hit.source !== 'bookmark' && (
            <button className="rounded border border-border bg-button-secondary px-2 py-0.5" onMouseDown={(e) => e.preventDefault()} onClick={() => openItem(hit.item_id, true).catch(() => {})}>
              {t.preview.reveal}
            </button>
          )}
        </div>
      </div>
      {error !== null && <div className="px-4 py-1 text-error" role="alert">{error}</div>}
      <div className="flex-1 overflow-auto px-4 py-2">
        {outline?.level === 'outline' &&
          (outline.sections.length === 0 ? (
            <div className="text-muted-foreground">{t.preview.noSections}</div>
          ) : (
            <ul>
              <li className="mb-1 text-muted-foreground">{t.preview.toc}</li>
              {outline.sections.map((s) => (
                <li key={s.index} style={{ paddingLeft: 12 * Math.max(0, s.level - 1) }}>
                  <button
                    title={s.first_line}
                    className={section?.index === s.index ? 'bg-muted font-semibold' : ''}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => loadSection(hit.item_id, s, () => true)}
                  >
                    {s.title === '正文' ? t.preview.fullText : s.title}
                  </button>
                  {section?.index === s.index && (
                    <div className="whitespace-pre-wrap py-1" data-testid="section-text">
                      <Highlight text={section.text} query={query} />
                    </div>
                  )}
                </li>
              ))}
            </ul>
          ))}
        {(outline?.level === 'full' || outline?.level === 'section') && (
          <div className="whitespace-pre-wrap"><Highlight text={outline.text} query={query} /></div>
        )}
      </div>
      {similar.length > 0 && (
        <div className="flex gap-2 border-t border-border px-4 py-2" data-testid="similar">
          {similar.map((s) => (
            <button key={s.item_id} className="max-w-[240px] truncate" onClick={() => openItem(s.item_id, false).catch(() => {})}>
              {s.title}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
