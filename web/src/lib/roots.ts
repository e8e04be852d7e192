// Folders page model: the working choice made from a roots reply, the list it would save, how
// many changes it holds, and the small per-path facts the rows show.

export interface Candidate {
  path: string;
  name: string;
  count?: number;
}

export interface RootsReply {
  roots: string[];
  home: string;
  candidates: Candidate[];
  editable: boolean;
  reason: string | null;
}

export interface Choice {
  wholeHome: boolean;
  ticked: string[];
  /** Locations outside the candidates, in the order they were stored or added. */
  others: string[];
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** A roots reply with members of the wrong type read as empty; null when it is not one. */
export function asRootsReply(v: unknown): RootsReply | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.home !== 'string') return null;
  const candidates = Array.isArray(r.candidates)
    ? r.candidates.flatMap((c): Candidate[] => {
        const x = c as Record<string, unknown>;
        if (typeof c !== 'object' || c === null || typeof x.path !== 'string') return [];
        return [{ path: x.path, name: typeof x.name === 'string' ? x.name : x.path, count: typeof x.count === 'number' ? x.count : undefined }];
      })
    : [];
  return {
    roots: strings(r.roots),
    home: r.home,
    candidates,
    editable: r.editable !== false,
    reason: typeof r.reason === 'string' ? r.reason : null,
  };
}

export function initialChoice(r: RootsReply): Choice {
  const cands = new Set(r.candidates.map((c) => c.path));
  return {
    wholeHome: r.roots.includes(r.home),
    ticked: r.roots.filter((p) => p !== r.home),
    others: r.roots.filter((p) => p !== r.home && !cands.has(p)),
  };
}

/** The roots the choice would save. */
export function selection(r: RootsReply, c: Choice): string[] {
  const ticked = new Set(c.ticked);
  const others = c.others.filter((p) => ticked.has(p));
  if (c.wholeHome) return [r.home, ...others];
  return [...r.candidates.map((x) => x.path).filter((p) => ticked.has(p)), ...others];
}

/** Changes against what is stored, counted against the baseline of the whole-home choice. */
export function changeCount(r: RootsReply, c: Choice): number {
  const stored = r.roots;
  const storedWhole = stored.includes(r.home);
  const cands = new Set(r.candidates.map((x) => x.path));
  let baseline: Set<string>;
  if (c.wholeHome === storedWhole) baseline = new Set(stored);
  else {
    const rest = stored.filter((p) => p !== r.home && !cands.has(p));
    baseline = new Set([...(c.wholeHome ? [r.home] : [...cands]), ...rest]);
  }
  const sel = new Set(selection(r, c));
  let n = c.wholeHome === storedWhole ? 0 : 1;
  for (const p of sel) if (!baseline.has(p)) n++;
  for (const p of baseline) if (!sel.has(p)) n++;
  return n;
}

/** "Selected folders" after whole home with nothing ticked ticks every candidate. */
export function chooseSelected(r: RootsReply, c: Choice): Choice {
  const cands = r.candidates.map((x) => x.path);
  const anyTicked = cands.some((p) => c.ticked.includes(p));
  const ticked = c.wholeHome && !anyTicked ? [...c.ticked, ...cands] : c.ticked;
  return { ...c, wholeHome: false, ticked };
}

export function toggle(c: Choice, path: string): Choice {
  return { ...c, ticked: c.ticked.includes(path) ? c.ticked.filter((p) => p !== path) : [...c.ticked, path] };
}

/** A folder the chooser returned: ticked, and listed under other locations unless known. */
export function addFolder(r: RootsReply, c: Choice, path: string): Choice {
  const known = c.others.includes(path) || r.candidates.some((x) => x.path === path);
  return {
    ...c,
    others: known ? c.others : [...c.others, path],
    ticked: c.ticked.includes(path) ? c.ticked : [...c.ticked, path],
  };
}

export function removeOther(c: Choice, path: string): Choice {
  return { ...c, others: c.others.filter((p) => p !== path), ticked: c.ticked.filter((p) => p !== path) };
}

function inside(path: string, folder: string): boolean {
  const f = folder.endsWith('/') ? folder : folder + '/';
  return path === folder || path.startsWith(f);
}

/** New: ticked, not stored, and not already covered by a stored home folder. */
export function isNew(r: RootsReply, c: Choice, path: string): boolean {
  if (!c.ticked.includes(path) || r.roots.includes(path)) return false;
  return !(r.roots.includes(r.home) && inside(path, r.home));
}

const DRIVE = /^(?:\/Volumes|\/media\/[^/]+|\/run\/media\/[^/]+|\/mnt)\/[^/]+/;

/** A removable drive: /Volumes/… on macOS, /media/{user}/…, /run/media/{user}/…, /mnt/… here. */
export function isDrive(path: string): boolean {
  return DRIVE.test(path);
}

export function isCloud(path: string): boolean {
  return path.includes('/Library/CloudStorage/') || /\/Library\/Mobile Documents\/com~apple~CloudDocs(\/|$)/.test(path);
}

/** The last path component without a trailing "/"; the whole path when that is empty. */
export function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const name = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return name === '' ? path : name;
}

/** The service came back with other roots: a set that differs from the one before the save. */
export function rootsChanged(before: string[], after: string[]): boolean {
  if (after.length === 0) return false;
  const a = new Set(before);
  const b = new Set(after);
  return a.size !== b.size || [...b].some((p) => !a.has(p));
}
