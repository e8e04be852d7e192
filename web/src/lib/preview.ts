// Preview pane model: which section opens first, the section text without its repeated title,
// the meta line, and the hit a recent item stands for.
import type { Texts } from '../i18n/texts';
import { markingTerms } from './highlight';
import type { RecentItem } from './search';

export interface SectionSummary {
  index: number;
  title: string;
  level: number;
  first_line: string;
}

/** Section text without a first line that repeats the title (with or without a "#" mark). */
export function sectionBody(title: string, text: string): string {
  const nl = text.indexOf('\n');
  const first = (nl < 0 ? text : text.slice(0, nl)).replace(/^#{1,6} /, '').trim();
  const rest = first === title.trim() ? (nl < 0 ? '' : text.slice(nl + 1)) : text;
  return rest.replace(/^\s+/, '');
}

/** The hit's own section when the outline has it, else the first whose title holds a term. */
export function chooseSection(sections: SectionSummary[], hitSection: number | null | undefined, query: string) {
  if (hitSection !== null && hitSection !== undefined) {
    const s = sections.find((x) => x.index === hitSection);
    if (s) return s;
  }
  const terms = markingTerms(query).map((t) => t.toLowerCase());
  return sections.find((s) => terms.some((t) => s.title.toLowerCase().includes(t))) ?? null;
}

export function kindLabel(kind: string, source: string, t: Texts): string {
  if (source === 'bookmark') return t.preview.kinds.bookmark;
  return Object.prototype.hasOwnProperty.call(t.preview.kinds, kind) ? t.preview.kinds[kind] : kind.toUpperCase();
}

/** Kind, pages and modification date, joined by " · ". */
export function metaLine(
  item: { kind: string; source: string; pages?: number | null; modified_at: number },
  t: Texts,
): string {
  const parts = [kindLabel(item.kind, item.source, t)];
  if (typeof item.pages === 'number') parts.push(t.preview.pages(item.pages));
  parts.push(t.preview.modified(new Date(item.modified_at * 1000)));
  return parts.join(' · ');
}

/** The hit a picked recent item is previewed through. */
export function hitFromRecent(r: RecentItem) {
  const dot = r.title.lastIndexOf('.');
  return {
    item_id: r.item_id,
    title: r.title,
    uris: [r.uri],
    kind: dot < 0 ? '' : r.title.slice(dot + 1),
    source: r.source,
    modified_at: r.at,
    snippet: '',
    restricted: false,
    index_level: 2,
    name_only: false,
    matched: 'name',
    section: null,
  };
}
