// Shapes of the service's replies as the pages use them.
export interface Hit {
  item_id: number;
  title: string;
  uris: string[];
  kind: string;
  source: string;
  modified_at: number;
  snippet: string;
  restricted: boolean;
  index_level: number;
  name_only: boolean;
  cloud_only?: boolean;
  matched?: string;
  section?: number | null;
}

export interface SectionSummary {
  index: number;
  title: string;
  level: number;
  first_line: string;
}

export type ReadContent =
  | { level: 'outline'; sections: SectionSummary[] }
  | { level: 'section'; title: string; text: string }
  | { level: 'full'; text: string }
  | { level: 'restricted'; reason: string }
  | { level: 'metadata_only' }
  | { level: 'listing'; entries: { name: string; kind?: string; item_id?: number | null }[]; total: number; truncated: boolean };

/** A hit from a reply, or null when required members are missing or of another type. */
export function asHit(v: unknown): Hit | null {
  const h = v as Hit;
  if (typeof v !== 'object' || v === null || !Number.isSafeInteger(h.item_id) || typeof h.title !== 'string') return null;
  return {
    ...h,
    uris: Array.isArray(h.uris) ? h.uris.filter((u) => typeof u === 'string') : [],
    kind: typeof h.kind === 'string' ? h.kind : '',
    source: typeof h.source === 'string' ? h.source : 'fs',
    modified_at: typeof h.modified_at === 'number' ? h.modified_at : 0,
    snippet: typeof h.snippet === 'string' ? h.snippet : '',
    index_level: typeof h.index_level === 'number' ? h.index_level : 0,
    name_only: h.name_only === true,
  };
}

export function asHits(v: unknown): Hit[] {
  return Array.isArray(v) ? (v.map(asHit).filter(Boolean) as Hit[]) : [];
}
