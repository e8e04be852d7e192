// Marks a query's terms in a text. The result is a list of plain segments that the view renders
// as text nodes: nothing here ever becomes markup.
//
// Terms are escaped before they form a pattern, and their number and length are bounded, so
// no query (brackets, backslashes, 10 000 characters) throws or makes the match stall.

export interface Segment {
  text: string;
  mark: boolean;
}

const STOP_WORDS = new Set(
  ('a an and are as at be by for from has have in is it its of on or that the this to was were ' +
    'will with').split(' '),
);

/** Longest query text looked at; the rest of a pasted page cannot change what is marked. */
const MAX_QUERY = 1000;
const MAX_TERMS = 16;
const MAX_TERM_LENGTH = 64;

const PHRASE = /"([^"]*)"|“([^”]*)”|「([^」]*)」/g;

/** The query's terms: words first, then quoted phrases (ASCII, curly or corner quotes). */
export function queryTerms(query: string): string[] {
  const q = query.slice(0, MAX_QUERY);
  const phrases: string[] = [];
  const rest = q.replace(PHRASE, (_m, a?: string, b?: string, c?: string) => {
    phrases.push((a ?? b ?? c ?? '').trim());
    return ' ';
  });
  const words = rest.split(/\s+/);
  return [...words, ...phrases].map((t) => t.trim()).filter((t) => t !== '');
}

/** The terms that mark: stop words dropped unless every term is one. */
export function markingTerms(query: string): string[] {
  const terms = queryTerms(query);
  const kept = terms.filter((t) => !STOP_WORDS.has(t.toLowerCase()));
  return kept.length > 0 ? kept : terms;
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
}

function bounded(terms: string[]): string[] {
  const unique = [...new Set(terms.map((t) => t.slice(0, MAX_TERM_LENGTH)))];
  return unique.slice(0, MAX_TERMS);
}

function phrasePattern(query: string): RegExp | null {
  const words = query
    .slice(0, MAX_QUERY)
    .replace(/["“”「」]/g, '')
    .split(/\s+/)
    .filter((w) => w !== '');
  if (words.length < 2) return null;
  return new RegExp(bounded(words).map(escape).join('\\s+'), 'giu');
}

function split(text: string, pattern: RegExp): Segment[] {
  const out: Segment[] = [];
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m[0] === '') continue;
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at), mark: false });
    out.push({ text: m[0], mark: true });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), mark: false });
  return out;
}

/** Splits text into marked and unmarked segments for the query. */
export function highlight(text: string, query: string): Segment[] {
  if (text === '') return [];
  const phrase = phrasePattern(query);
  if (phrase && phrase.test(text)) {
    phrase.lastIndex = 0;
    return split(text, phrase);
  }
  const terms = bounded(markingTerms(query)).sort((a, b) => b.length - a.length);
  if (terms.length === 0) return [{ text, mark: false }];
  return split(text, new RegExp(terms.map(escape).join('|'), 'giu'));
}
